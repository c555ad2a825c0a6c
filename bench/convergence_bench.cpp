// SPDX-License-Identifier: GPL-3.0-or-later
// How fast a group of real daemons converges: D daemons whose stores start
// with disjoint sets of N messages in all (0 bytes to 60 KiB, fixed seed),
// on a local DHT, until every store holds every message. Prints the cycles
// and seconds that took, the messages lost, files whose content does not
// hash to their name, and each daemon's peak memory. Gives up after the
// time limit and reports what it reached.
//
// With delay_ms > 0 every process of the network (DHT nodes, daemons) runs
// over the UDP delay line: each datagram arrives that much later, as over a
// wide-area link.
//
// The daemons pause 2 s between cycles, as the tests' build does; with
// pause=50 they run the build with the pause users get, so the cycles it
// counts are the cycles users see (each starts after the others finished
// publishing).
//
// Run as root (it makes a private network namespace of its own):
//   build/test/bench/convergence_bench [daemons=10] [messages=1000] [dht_nodes=20] [limit_seconds=600] [delay_ms=0] [pause=2]
#include "bench_util.h"
#include "local_network.h"
#include "private_network.h"
#include "udp_delay.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bildirim_bench;
using namespace bildirim_test;

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t daemons = positive_argument(argc, argv, 1, 10);
    const std::size_t count = positive_argument(argc, argv, 2, 1000);
    const std::size_t dht_nodes = std::max<std::size_t>(positive_argument(argc, argv, 3, 20), 20);
    const std::size_t limit_seconds = positive_argument(argc, argv, 4, 600);
    const bool users_pause =
        positive_argument(argc, argv, 6, BILDIRIM_TEST_PAUSE) == BILDIRIM_LOOPBACK_SLOW_PAUSE;
    bildirim_test::rerun_with_udp_delay(argv, non_negative_argument(argc, argv, 5, 0));

    // Before any thread: the namespace is per thread until one exists.
    if (!enter_private_network()) {
        std::fprintf(stderr, "convergence_bench: needs root for a private network namespace\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    const auto messages = random_messages(count, 0, 60 * 1024, 1);
    std::size_t bytes = 0;
    for (const Message& message : messages)
        bytes += message.content.size();
    const int pause = users_pause ? BILDIRIM_LOOPBACK_SLOW_PAUSE : BILDIRIM_TEST_PAUSE;
    std::printf("convergence: %zu daemons, %zu messages (%.1f MiB), %zu DHT nodes, limit %zu s, one-way delay %ld ms, "
                "%d s pause\n",
                daemons, messages.size(), static_cast<double>(bytes) / (1024.0 * 1024.0), dht_nodes, limit_seconds,
                udp_delay_ms(), pause);

    LocalNetwork network(dht_nodes);
    if (users_pause)
        network.set_daemon_binary(BILDIRIM_LOOPBACK_SLOW_PATH);
    std::vector<std::vector<Message>> shares(daemons);
    for (std::size_t i = 0; i < messages.size(); ++i)
        shares[i % daemons].push_back(messages[i]);
    for (std::size_t d = 0; d < daemons; ++d)
        network.prepare_daemon(shares[d]);

    const std::vector<std::string> all = names_of(messages);
    const auto start = Clock::now();
    for (std::size_t d = 0; d < daemons; ++d)
        network.start_daemon(d);

    // Per daemon: when its store first held everything, and its cycles then.
    std::vector<double> complete_at(daemons, -1.0);
    std::vector<std::size_t> cycles_then(daemons, 0);
    std::vector<std::size_t> held(daemons, 0);
    double next_report = 10.0;
    const double limit = static_cast<double>(limit_seconds);
    for (;;) {
        std::size_t done = 0;
        for (std::size_t d = 0; d < daemons; ++d) {
            if (complete_at[d] >= 0) {
                ++done;
                continue;
            }
            const std::size_t missing = missing_names(network.store(d), all).size();
            held[d] = all.size() - missing;
            if (missing == 0) {
                complete_at[d] = seconds_since(start);
                cycles_then[d] = cycles_in(network.daemon(d).output());
                ++done;
            }
        }
        const double now = seconds_since(start);
        if (done == daemons || now >= limit)
            break;
        if (now >= next_report) {
            const std::size_t least = *std::min_element(held.begin(), held.end());
            std::printf("  %6.1f s: %zu of %zu stores complete, the emptiest holds %zu of %zu\n", now, done,
                        daemons, least, all.size());
            std::fflush(stdout);
            next_report += 10.0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const double elapsed = seconds_since(start);

    // Figures, read while the daemons still run (peak memory needs them).
    std::printf("\n%-8s %10s %8s %12s %12s %8s %8s\n", "daemon", "complete_s", "cycles", "held", "VmHWM_KiB",
                "err..", "hata:");
    std::set<std::string> anywhere;
    std::size_t mismatched = 0;
    std::size_t temporaries = 0;
    std::size_t lost_at_origin = 0;
    std::size_t converged = 0;
    long peak_max = 0;
    for (std::size_t d = 0; d < daemons; ++d) {
        DaemonProcess& daemon = network.daemon(d);
        const long peak = daemon.peak_memory_kib();
        peak_max = std::max(peak_max, peak);
        const std::string errors = daemon.errors();
        const auto names = stored_names(network.store(d));
        anywhere.insert(names.begin(), names.end());
        mismatched += mismatched_files(network.store(d)).size();
        temporaries += temp_files(network.store(d)).size();
        lost_at_origin += missing_names(network.store(d), names_of(shares[d])).size();
        const std::size_t held_now = all.size() - missing_names(network.store(d), all).size();
        if (complete_at[d] >= 0)
            ++converged;
        const std::size_t cycles = complete_at[d] >= 0 ? cycles_then[d] : cycles_in(daemon.output());
        char complete[32];
        if (complete_at[d] >= 0)
            std::snprintf(complete, sizeof complete, "%.1f", complete_at[d]);
        else
            std::snprintf(complete, sizeof complete, "never");
        std::printf("%-8zu %10s %8zu %7zu/%-4zu %12ld %8zu %8zu\n", d, complete, cycles, held_now, all.size(), peak,
                    count_occurrences(errors, "err.."), count_occurrences(errors, "hata:"));
    }
    std::size_t lost = 0;
    for (const std::string& name : all)
        lost += anywhere.count(name) == 0 ? 1 : 0;

    std::printf("\nconverged: %zu of %zu daemons hold all %zu messages%s\n", converged, daemons, all.size(),
                converged == daemons ? "" : " (gave up at the time limit)");
    if (converged == daemons)
        std::printf("seconds until every store held every message: %.1f\n", elapsed);
    else
        std::printf("seconds run: %.1f\n", elapsed);
    std::printf("messages lost (in no store): %zu\n", lost);
    std::printf("messages lost by their first holder: %zu\n", lost_at_origin);
    std::printf("files whose content does not match their name: %zu\n", mismatched);
    std::printf("temporary files left: %zu\n", temporaries);
    std::printf("largest daemon peak memory (VmHWM): %ld KiB\n", peak_max);
    const bool ok = converged == daemons && lost == 0 && lost_at_origin == 0 && mismatched == 0;
    return ok ? 0 : 2;
}
