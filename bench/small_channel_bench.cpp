// SPDX-License-Identifier: GPL-3.0-or-later
// A small channel: what one receiving cycle costs when the channel holds
// little, against one bare get of the channel key, on a local network in a
// private network namespace, over the UDP delay line (25 ms one way by
// default).
//
// For an empty channel, for one of N names (150 by default) that the store
// already holds (so the cycle fetches nothing), and for the same names beside
// one junk value a stranger put (a channel with junk is read by its lists):
// (a) one `arama` as the daemon runs it, on a node of the daemon's kind that
//     keeps its memory of recent names and its back-off from cycle to cycle;
// (b) one bare blocking get of the same channel key, on a node of its own.
// Each is timed on its first cycle (a node that never read the key) and on
// the next R cycles (the median; the daemon's steady state), and the ratio
// (a)/(b) printed for both.
//
// Run as root:  build/test/bench/small_channel_bench [N=150] [delay_ms=25] [R=3]
#include "bench_util.h"
#include "channel_search.h"
#include "crypto/sha2.h"
#include "fetch_backoff.h"
#include "local_dht.h"
#include "node.h"
#include "private_network.h"
#include "recent_names.h"
#include "temp_dir.h"
#include "udp_delay.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using bildirim_bench::non_negative_argument;
using bildirim_bench::seconds_since;
using bildirim_bench::SilencedOutput;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Announces every name as our daemons do (its id, its piece label), all in
// flight at once; how many succeeded within the bound.
std::size_t announce(Kalvor::Node& writer, const std::string& key, const std::vector<std::string>& names)
{
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t ended = 0, ok = 0;
    };
    auto shared = std::make_shared<Shared>();
    for (const std::string& name : names)
        writer.put_with_id(key, Kalvor::Blob(name.begin(), name.end()), Kalvor::value_id_of(name),
                           Kalvor::piece_label_of(name), [shared](bool ok) {
                               std::lock_guard<std::mutex> lock(shared->mutex);
                               ++shared->ended;
                               shared->ok += ok ? 1 : 0;
                               shared->done.notify_all();
                           });
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->done.wait_for(lock, 120s, [&] { return shared->ended == names.size(); });
    return shared->ok;
}

struct Side {
    double first = 0;
    double steady = 0;
    std::size_t listed = 0;  // names the last cycle listed (ours) or values got (bare)
    // Ours: the reading node is itself a storing node of the key, whose own
    // list is no proof of the channel (it reads with the get, if any).
    bool stores = false;
};

// Our side: cycles of `arama` in `dir`, whose store holds the channel's
// messages already.
Side ours(Kalvor::Node& node, const std::string& dir, std::string key, std::size_t rounds)
{
    bildirim_test::ScopedChdir in_dir(dir);
    bildirim::ChannelMemory memory;
    Side side;
    std::vector<double> steady;
    for (std::size_t i = 0; i <= rounds; ++i) {
        ::unlink("ag.liste");
        double took = 0;
        {
            SilencedOutput quiet;
            const auto start = Clock::now();
            bildirim::arama(node, key, memory);
            took = seconds_since(start);
        }
        if (i == 0)
            side.first = took;
        else
            steady.push_back(took);
        const std::string list = ::access("ag.liste", F_OK) == 0 ? bildirim_test::read_file("ag.liste") : "";
        side.listed = static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n'));
    }
    side.steady = median(steady);
    side.stores = node.stores_values_of(key);
    return side;
}

Side bare(Kalvor::Node& node, const std::string& key, std::size_t rounds)
{
    Side side;
    std::vector<double> steady;
    for (std::size_t i = 0; i <= rounds; ++i) {
        const auto start = Clock::now();
        side.listed = node.get(key).size();
        const double took = seconds_since(start);
        if (i == 0)
            side.first = took;
        else
            steady.push_back(took);
    }
    side.steady = median(steady);
    return side;
}

void print(const char* what, const Side& a, const Side& b)
{
    std::printf("%s\n", what);
    std::printf("  (a) arama:    first %7.3f s  steady %7.3f s  (%zu names listed%s)\n", a.first, a.steady, a.listed,
                a.stores ? "; its node stores values of the key" : "");
    std::printf("  (b) bare get: first %7.3f s  steady %7.3f s  (%zu values)\n", b.first, b.steady, b.listed);
    std::printf("  ratio (a)/(b): first %6.2f  steady %6.2f\n", a.first / b.first, a.steady / b.steady);
}

}  // namespace

int main(int argc, char** argv)
{
    const auto count = static_cast<std::size_t>(non_negative_argument(argc, argv, 1, 150));
    const long delay_ms = non_negative_argument(argc, argv, 2, 25);
    const auto rounds = static_cast<std::size_t>(std::max(1L, non_negative_argument(argc, argv, 3, 3)));
    bildirim_test::rerun_with_udp_delay(argv, delay_ms);

    // Before any thread: every later thread shares the private loopback.
    if (!bildirim_test::enter_private_network()) {
        std::fprintf(stderr, "small_channel_bench: needs root for a private network namespace\n");
        return 77;
    }
    // A wedged DHT request must not keep the run alive: SIGALRM ends it.
    ::alarm(1800);
    std::printf("small_channel_bench: %zu names, one-way delay %ld ms, first cycle and the median of %zu more\n",
                count, bildirim_test::udp_delay_ms(), rounds);

    bildirim_test::LocalDht network(10);
    const std::string port = std::to_string(network.bootstrap_port());
    Kalvor::Node writer, ours_empty, bare_empty, ours_full, bare_full, ours_junk, bare_junk;
    for (Kalvor::Node* node : {&writer, &ours_empty, &bare_empty, &ours_full, &bare_full, &ours_junk, &bare_junk})
        node->run(0, "127.0.0.1", port);
    // Let the nodes learn the network before the first put and reads.
    std::this_thread::sleep_for(3s);

    bildirim_test::TempDir dir;
    const std::string store = dir / "store";
    ::mkdir(store.c_str(), 0755);
    ::mkdir((store + "/mesajlar").c_str(), 0755);
    std::mt19937_64 engine(20261225);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        std::string content(200 + engine() % 800, '\0');
        for (char& c : content)
            c = static_cast<char>(engine() & 0xff);
        names.push_back(sha256(content));
        bildirim_test::write_file(store + "/mesajlar/" + names.back(), content);
    }
    const std::string full_key = "small-channel-full";
    const auto plant_start = Clock::now();
    const std::size_t announced = announce(writer, full_key, names);
    std::printf("announced %zu of %zu names in %.2f s\n", announced, count, seconds_since(plant_start));
    // The same names beside one byte a stranger put: the hostile side of the
    // small channel's list, which a channel holding junk does without.
    const std::string junk_key = "small-channel-junk";
    const std::size_t announced_beside_junk = announce(writer, junk_key, names);
    const bool junk_put = writer.put(junk_key, Kalvor::Blob {'x'}, {});
    std::printf("announced %zu of %zu names beside %s junk value\n", announced_beside_junk, count,
                junk_put ? "one" : "no (its put failed)");

    const std::string empty_dir = dir / "empty";
    ::mkdir(empty_dir.c_str(), 0755);
    ::mkdir((empty_dir + "/mesajlar").c_str(), 0755);
    const Side a_empty = ours(ours_empty, empty_dir, "small-channel-empty", rounds);
    const Side b_empty = bare(bare_empty, "small-channel-empty", rounds);
    const Side a_full = ours(ours_full, store, full_key, rounds);
    const Side b_full = bare(bare_full, full_key, rounds);
    const Side a_junk = ours(ours_junk, store, junk_key, rounds);
    const Side b_junk = bare(bare_junk, junk_key, rounds);

    print("empty channel:", a_empty, b_empty);
    char what[64];
    std::snprintf(what, sizeof what, "channel of %zu names the store holds:", count);
    print(what, a_full, b_full);
    std::snprintf(what, sizeof what, "the same beside one junk value a stranger put:");
    print(what, a_junk, b_junk);
    return a_full.listed == count && a_junk.listed == count ? 0 : 1;
}
