// SPDX-License-Identifier: GPL-3.0-or-later
// A fresh daemon joining a channel of N messages (10,000 by default, 200 B to
// 4 KiB each), on hosts with addresses of their own (as steady_cycle_bench:
// D hosts of three dhtnode processes, four planting hosts, a reading host,
// the daemon alone on its host), over the UDP delay line (25 ms one way by
// default). The planting hosts put every message as our daemons publish it
// (the content under its message key, the announcement under the channel
// key) and keep both alive, putting everything again over each 5 minutes.
//
//   - the reference, before the daemon starts and after it stops, each on
//     fresh nodes of the reading host: the best bare read of the channel
//     (16 label-filtered gets at once, repeated until a round brings nothing
//     new) plus N bare gets of the message keys, 256 in flight; the best
//     sum of the two counts;
//   - the daemon, its store empty, for C cycles (2 by default).
// Printed per cycle: names listed, messages held (all verified at the end),
// seconds and, for cycle 1, the ratio to the reference; names published,
// datagrams sent.
//
// Run as root:
//   build/test/bench/catch_up_bench [N=10000] [cycles=2] [dht_hosts=13] [delay_ms=25]
#include "host_bench.h"
#include "local_network.h"
#include "private_network.h"
#include "crypto/sha2.h"
#include "temp_dir.h"
#include "udp_delay.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace bildirim_bench;
using namespace std::chrono_literals;

constexpr std::size_t kPlanters = 4;
constexpr std::size_t kNodesPerHost = 3;
constexpr std::size_t kBareFetchWindow = 256;
const std::string kChannel = "torvek-bildirim";

// A node of the calling thread's host, settled as a long-running node is.
std::unique_ptr<Kalvor::Node> fresh_node(HostNetwork& network)
{
    auto node = std::make_unique<Kalvor::Node>();
    start_settled(*node, network);
    return node;
}

// N gets of the message keys, `in_flight` at a time, each ended at the
// first value that hashes to its name; how many found one.
std::size_t bare_fetch(Kalvor::Node& node, const std::vector<Message>& messages, std::size_t in_flight)
{
    struct Progress {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t pending = 0;
        std::size_t found = 0;
    };
    auto progress = std::make_shared<Progress>();
    const auto deadline = Clock::now() + 10min;
    for (const auto& message : messages) {
        {
            std::unique_lock<std::mutex> lock(progress->mutex);
            if (!progress->changed.wait_until(lock, deadline, [&] { return progress->pending < in_flight; }))
                break;
            ++progress->pending;
        }
        auto found = std::make_shared<bool>(false);
        const std::string name = message.name;
        node.get(
            name,
            [found, name](const Kalvor::Blob& data, bool) {
                *found = sha256(data.data(), data.size()) == name;
                return !*found;
            },
            [progress, found](bool) {
                std::lock_guard<std::mutex> lock(progress->mutex);
                --progress->pending;
                progress->found += *found ? 1 : 0;
                progress->changed.notify_all();
            });
    }
    std::unique_lock<std::mutex> lock(progress->mutex);
    progress->changed.wait_until(lock, deadline, [&] { return progress->pending == 0; });
    return progress->found;
}

struct Reference {
    std::size_t names = 0;
    double read_seconds = 0;
    double read_needed = 0;  // without the round that only confirmed it
    std::size_t fetched = 0;
    double fetch_seconds = 0;
    double total() const { return read_seconds + fetch_seconds; }
};

Reference reference(const char* when, HostNetwork& network, const std::vector<Message>& messages,
                    const std::set<std::string>& planted)
{
    Reference r;
    {
        auto node = fresh_node(network);
        std::size_t gets = 0;
        const auto start = Clock::now();
        r.names = names_among(bare_read(*node, kChannel, 16, gets, &r.read_needed), planted);
        r.read_seconds = seconds_since(start);
    }
    {
        auto node = fresh_node(network);
        const auto start = Clock::now();
        r.fetched = bare_fetch(*node, messages, kBareFetchWindow);
        r.fetch_seconds = seconds_since(start);
    }
    std::printf("  bare, %-7s read %6zu of %zu names %7.2f s (%.2f s without the confirming round) + %zu gets "
                "(%zu in flight) found %6zu %7.2f s = %7.2f s (%.2f s)\n",
                when, r.names, messages.size(), r.read_seconds, r.read_needed, messages.size(), kBareFetchWindow,
                r.fetched, r.fetch_seconds, r.total(), r.read_needed + r.fetch_seconds);
    return r;
}

std::size_t files_in(const std::string& dir)
{
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        count += it->is_regular_file(error) ? 1 : 0;
    return count;
}

void run(std::size_t size, std::size_t cycles, std::size_t dht_hosts)
{
    const std::size_t reader_host = dht_hosts + kPlanters;
    const std::size_t daemon_host = reader_host + 1;
    HostNetwork network(daemon_host + 1, dht_hosts, kNodesPerHost);
    std::printf("\n== %zu messages: %zu hosts with DHT nodes, %zu DHT nodes, %zu planting hosts, a reading host, "
                "a daemon host; one-way delay %ld ms\n",
                size, dht_hosts, network.dht_nodes(), kPlanters, udp_delay_ms());
    std::this_thread::sleep_for(3s);

    PlantingHosts planters(network, dht_hosts, kPlanters);
    if (!network.enter(reader_host))
        throw std::runtime_error("cannot enter the reading host");
    std::this_thread::sleep_for(3s);

    const auto messages = random_messages(size, 200, 4096, 41);
    const auto names = names_of(messages);
    const std::set<std::string> planted(names.begin(), names.end());
    // Each planter's part: the contents first, then their announcements,
    // as a daemon publishes them.
    std::vector<std::vector<Planted>> parts(kPlanters);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Message& m = messages[i];
        parts[i % kPlanters].push_back(
            {m.name, Kalvor::Blob(m.content.begin(), m.content.end()), Kalvor::value_id_of(m.name), ""});
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string& name = messages[i].name;
        parts[i % kPlanters].push_back({kChannel, Kalvor::Blob(name.begin(), name.end()),
                                        Kalvor::value_id_of(name), Kalvor::piece_label_of(name)});
    }

    const auto plant_start = Clock::now();
    const std::size_t ok = planters.plant(std::move(parts), 5min);
    std::printf("  planted: %zu puts of %zu succeeded in %.1f s\n", ok, 2 * size, seconds_since(plant_start));
    // Keeps every value alive, as the peers that published them would.
    planters.keep_alive();

    std::vector<Reference> references;
    references.push_back(reference("before", network, messages, planted));

    TempDir dir;
    const std::string workdir = dir / "daemon";
    const std::string store = workdir + "/mesajlar";
    std::filesystem::create_directories(store);
    HostDaemon daemon(network, daemon_host, hosts_daemon_path(), workdir);
    if (daemon.pid < 0)
        throw std::runtime_error("cannot start the daemon");
    // Bounded: C cycles, or 10 minutes a cycle on average.
    const auto deadline = Clock::now() + std::chrono::minutes(10) * cycles;
    std::vector<std::size_t> held;
    std::size_t shown = 0;
    while (daemon.cycles->ended() < cycles && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        daemon.cycles->poll();
        const auto& all = daemon.cycles->cycles();
        for (; shown < all.size() && all[shown].ended; ++shown) {
            const Cycle& c = all[shown];
            held.push_back(files_in(store));
            std::printf("  cycle %zu: %6zu of %zu names listed, %6zu messages held  %7.2f s  %5zu names published"
                        "  %8lld datagrams  %zu error lines; its read %.2f s\n",
                        shown + 1, c.listed, size, held.back(), c.seconds, c.name_puts, c.datagrams, c.errors,
                        c.read_seconds);
            if (!c.every_thousand_fetched.empty()) {
                std::printf("    every 1,000th message written at (s):");
                for (const double at : c.every_thousand_fetched)
                    std::printf(" %.1f", at);
                std::printf("\n");
            }
        }
    }
    ::kill(daemon.pid, SIGSTOP);  // the network kills it at its end

    references.push_back(reference("after", network, messages, planted));
    planters.stop();

    const Reference* best = nullptr;
    for (const Reference& r : references)
        if (r.names == size && r.fetched == size && (!best || r.total() < best->total()))
            best = &r;
    const auto bad = mismatched_files(store);
    const auto& all = daemon.cycles->cycles();
    if (best && !all.empty() && all[0].ended)
        std::printf("  cycle 1 against the bare best: %.2f s / %.2f s = %.2fx (goal <= 1.5x); against it without "
                    "its read's confirming round: %.2f s = %.2fx\n",
                    all[0].seconds, best->total(), all[0].seconds / best->total(),
                    best->read_needed + best->fetch_seconds, all[0].seconds / (best->read_needed + best->fetch_seconds));
    else
        std::printf("  no complete bare reference, or no cycle ended: no ratio\n");
    std::printf("  summary: held after cycle 1 %zu of %zu (goal all), files not matching their name %zu; cycle 2 "
                "listed %zu of %zu (goal all), published %zu (goal 0)\n",
                held.empty() ? 0 : held[0], size, bad.size(), all.size() > 1 && all[1].ended ? all[1].listed : 0,
                size, all.size() > 1 && all[1].ended ? all[1].name_puts : 0);
    if (!network.leave())
        throw std::runtime_error("cannot leave the reading host");
}

}  // namespace

int main(int argc, char** argv)
{
    const auto size = positive_argument(argc, argv, 1, 10000);
    const auto cycles = positive_argument(argc, argv, 2, 2);
    const auto dht_hosts = positive_argument(argc, argv, 3, 13);
    rerun_with_udp_delay(argv, non_negative_argument(argc, argv, 4, 25));
    if (!enter_private_network()) {
        std::fprintf(stderr, "catch_up_bench: needs root for network namespaces\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        run(size, cycles, dht_hosts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "catch_up_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
