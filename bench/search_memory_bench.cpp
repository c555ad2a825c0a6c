// SPDX-License-Identifier: GPL-3.0-or-later
// search_memory_bench: what a reading node holds after many reads of keys
// where nothing stands (a stranger's names with nothing behind them: one
// read of the name's own id each), so that the daemon's memory under such a
// flood can be told apart: OpenDHT's searches, or our own state.
//
// One node of ours on a local DHT in a child process (so that this process
// measures only the node), N reads by id of fresh keys, 64 at a time, on
// two nodes one after the other:
//   (a) renewed after every kRenewAfterOperations operations, as the daemon
//       renews its reading node between cycles;
//   (b) never renewed while the N reads run, as the daemon's reading node
//       is within one cycle; then renewed once.
// Printed: the resident memory after each 10 % of the reads, each side's
// growth per read, and the ratio of (b)'s growth to (a)'s; after (b)'s one
// renewal, what that gave back (malloc_trim lets the allocator return it).
//
// Run as root (it makes a private network namespace):
//   build/bench/search_memory_bench [reads=20000] [dht_nodes=24]
#include "bench_util.h"
#include "local_network.h"
#include "node.h"
#include "private_network.h"
#include "tunables.h"

#include <malloc.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace {

using namespace bildirim_bench;

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

std::string random_name(std::mt19937_64& random)
{
    static const char digits[] = "0123456789abcdef";
    std::string name(64, '0');
    for (char& c : name)
        c = digits[random() % 16];
    return name;
}

struct Side {
    long before_kib = 0;
    long after_kib = 0;
    std::size_t failed = 0;
    double seconds = 0;
};

// `reads` reads by id of fresh keys, at most 64 at a time; `renew_every`
// operations the node is renewed (0: never).
Side run_side(Kalvor::Node& node, std::size_t reads, std::size_t renew_every, const char* label)
{
    Side side;
    std::mt19937_64 random(renew_every + 17);
    side.before_kib = resident_kib();
    const auto start = Clock::now();
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t in_flight = 0;
    std::size_t done = 0;
    std::size_t since_renewal = 0;
    for (std::size_t i = 0; i < reads; ++i) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // 120 s at most for a slot; a read that never ends is counted
            // as failed by the node's own wait bound before that.
            changed.wait_for(lock, std::chrono::seconds(120), [&] { return in_flight < 64; });
            if (in_flight >= 64)
                break;
            ++in_flight;
        }
        if (renew_every > 0 && since_renewal >= renew_every) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(120), [&] { return in_flight == 1; });
            lock.unlock();
            node.renew();
            since_renewal = 0;
        }
        ++since_renewal;
        const std::string name = random_name(random);
        node.get_by_id(name, Kalvor::value_id_of(name), [&](bool ok, Kalvor::StoredValues) {
            std::lock_guard<std::mutex> lock(mutex);
            --in_flight;
            ++done;
            side.failed += ok ? 0 : 1;
            changed.notify_all();
        });
        if ((i + 1) % (reads / 10 == 0 ? 1 : reads / 10) == 0)
            std::printf("  %s: %6zu reads started, resident %7ld KiB\n", label, i + 1, resident_kib());
    }
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(120), [&] { return in_flight == 0; });
    side.seconds = seconds_since(start);
    side.after_kib = resident_kib();
    return side;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t reads = positive_argument(argc, argv, 1, 20000);
    const std::size_t dht_nodes = positive_argument(argc, argv, 2, 24);
    if (!bildirim_test::enter_private_network()) {
        std::fprintf(stderr, "search_memory_bench: needs root for a private network namespace\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bildirim_test::ForkedNetwork network(dht_nodes);
    if (!network.started()) {
        std::fprintf(stderr, "search_memory_bench: the local network did not start\n");
        return 1;
    }
    std::printf("search memory: %zu reads by id of keys where nothing stands, %zu DHT nodes\n", reads, dht_nodes);

    Side sides[2];
    for (int s = 0; s < 2; ++s) {
        const bool renewing = s == 0;
        Kalvor::Node node;
        node.run(0, "127.0.0.1", std::to_string(network.bootstrap_port()));
        Kalvor::StoredValues ignored;
        node.get_values("warm-up", ignored, std::chrono::seconds(10));
        malloc_trim(0);
        sides[s] = run_side(node, reads, renewing ? Kalvor::kRenewAfterOperations : 0,
                            renewing ? "(a) renewed" : "(b) not renewed");
        std::printf("(%c) %s: %.1f s, %zu failed, resident %ld -> %ld KiB, %.2f KiB a read\n", renewing ? 'a' : 'b',
                    renewing ? "renewed every 1,000 operations" : "never renewed", sides[s].seconds, sides[s].failed,
                    sides[s].before_kib, sides[s].after_kib,
                    static_cast<double>(sides[s].after_kib - sides[s].before_kib) / static_cast<double>(reads));
        if (!renewing) {
            node.renew();
            malloc_trim(0);
            std::printf("    after one renewal and malloc_trim: resident %ld KiB\n", resident_kib());
        }
    }
    const double grown_a = static_cast<double>(sides[0].after_kib - sides[0].before_kib);
    const double grown_b = static_cast<double>(sides[1].after_kib - sides[1].before_kib);
    std::printf("growth (b) / (a): %.2fx\n", grown_a > 0 ? grown_b / grown_a : 0.0);
    return 0;
}
