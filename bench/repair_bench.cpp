// SPDX-License-Identifier: GPL-3.0-or-later
// What the repair of vanished content costs a cycle: a holder of N messages
// (10,000 by default) that the channel lists runs the repair stage once a
// cycle for one whole period (the value lifetime, 600 s), its memory's clock
// moved on by one cycle (C seconds: the 50 s pause and the cycle's own work)
// between stages; V of the messages (1 %) have no content on the DHT and are
// put again. Against it, in the same run on the same local DHT: the reads by
// id it makes, one bare blocking read after another (measured on the first S
// names and scaled to a stage's share). Optionally over a wide-area link made
// with the UDP delay line.
//
// The messages are published first by the daemon's own publishing pass (from
// another node), so their contents stand under their ids as holders leave
// them. Sizes up to 4 KiB: at 60 KiB the DHT's storage limit (64 MiB a node)
// would drop values of the 10,000.
//
// Run as root:  build/test/bench/repair_bench [N=10000] [delay_ms=0] [S=50] [C=76] [V=N/100]
#include "bench_util.h"
#include "bildirim.h"
#include "content_repair.h"
#include "list_pipeline.h"
#include "local_dht.h"
#include "node.h"
#include "private_network.h"
#include "publishing.h"
#include "recent_names.h"
#include "crypto/sha2.h"
#include "single_pass.h"
#include "temp_dir.h"
#include "udp_delay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using bildirim_bench::non_negative_argument;
using bildirim_bench::seconds_since;
using bildirim_bench::SilencedOutput;

constexpr std::size_t kMaxSize = 4 * 1024;
constexpr unsigned kWatchdogSeconds = 3600;

}  // namespace

int main(int argc, char** argv)
{
    const auto messages = static_cast<std::size_t>(std::max(1L, non_negative_argument(argc, argv, 1, 10000)));
    const long delay_ms = non_negative_argument(argc, argv, 2, 0);
    const auto sample = static_cast<std::size_t>(
        std::min<long>(static_cast<long>(messages), std::max(1L, non_negative_argument(argc, argv, 3, 50))));
    const long cycle_seconds = std::max(1L, non_negative_argument(argc, argv, 4, 76));
    const auto vanished = static_cast<std::size_t>(
        std::min<long>(static_cast<long>(messages), non_negative_argument(argc, argv, 5, static_cast<long>(messages / 100))));
    bildirim_test::rerun_with_udp_delay(argv, delay_ms);

    if (!bildirim_test::enter_private_network())
        std::cerr << "note: no private network namespace (not root?); using free loopback ports\n";
    ::alarm(kWatchdogSeconds);
    const long period_seconds = bildirim::kDefaultRepairPeriod.count();
    const long stages = (period_seconds + cycle_seconds - 1) / cycle_seconds;
    std::printf("repair_bench: %zu messages (%zu without content), one-way delay %ld ms, a cycle every %ld s: "
                "%ld stages a period of %ld s; bare reads on %zu\n",
                messages, vanished, bildirim_test::udp_delay_ms(), cycle_seconds, stages, period_seconds, sample);

    bildirim_test::LocalDht network(10);
    bildirim_test::TempDir dir;
    bildirim_test::ScopedChdir in_dir(dir.path());
    if (::mkdir("mesajlar", 0755) != 0) {
        std::cerr << "cannot create the store\n";
        return 1;
    }

    std::mt19937_64 random(20240602);
    std::vector<std::string> names;
    std::size_t total_bytes = 0;
    std::string feed;
    for (std::size_t i = 0; i < messages; ++i) {
        std::string content(random() % (kMaxSize + 1), '\0');
        for (char& c : content)
            c = static_cast<char>(random() & 0xff);
        const std::string name = sha256(content);
        bildirim_test::write_file("mesajlar/" + name, content);
        // The last V are never published: their content stands nowhere.
        if (i < messages - vanished)
            feed += name + "\n";
        total_bytes += content.size();
        names.push_back(name);
    }
    bildirim_test::write_file(bildirim::BESLEME_LISTE, feed);
    std::vector<std::string> sorted_names = names;
    std::sort(sorted_names.begin(), sorted_names.end());
    std::string list;
    for (const std::string& name : sorted_names)
        list += name + "\n";
    // Held, and listed by the channel (read or remembered).
    bildirim_test::write_file(bildirim::sorted_path(bildirim::YMESAJ_LISTE), list);
    bildirim_test::write_file(bildirim::sorted_path(bildirim::AMESAJ_LISTE), list);

    const std::string port = std::to_string(network.bootstrap_port());
    Kalvor::Node publisher;
    Kalvor::Node writer;
    Kalvor::Node reference;
    for (Kalvor::Node* node : {&publisher, &writer, &reference})
        node->run(0, "127.0.0.1", port);
    for (Kalvor::Node* node : {&publisher, &writer, &reference})
        for (int i = 0; i < 20; ++i)
            node->put("warm-up " + std::to_string(i), Kalvor::Blob(64, 0x55), {});

    const auto publish_start = std::chrono::steady_clock::now();
    {
        SilencedOutput quiet;
        bildirim_test::besleme_once(publisher);
    }
    std::printf("published %zu messages in %.1f s (content bytes %zu, mean %.0f)\n", messages - vanished,
                seconds_since(publish_start), total_bytes,
                static_cast<double>(total_bytes) / static_cast<double>(messages));

    auto now = bildirim::ChannelMemory::Clock::now();
    bildirim::ChannelMemory::Settings settings;
    settings.now = [&now] { return now; };
    bildirim::ChannelMemory memory(settings);
    // Every cycle's read lists every name.
    const auto read_all = [&] {
        memory.recent().read_begins();
        for (const std::string& name : names)
            memory.recent().seen(name);
    };
    const auto repair = [&](bildirim::RepairStats* stats) {
        bildirim::RepairOptions options;
        options.stats = stats;
        bildirim::repair_content(writer, memory, bildirim::sorted_path(bildirim::YMESAJ_LISTE),
                                 bildirim::sorted_path(bildirim::AMESAJ_LISTE), options);
    };
    read_all();
    repair(nullptr);  // the period starts

    double stage_seconds = 0;
    std::size_t checked = 0;
    std::size_t found_vanished = 0;
    std::size_t put_again = 0;
    std::size_t max_checked = 0;
    std::size_t timed_out = 0;
    for (long stage = 0; stage < stages; ++stage) {
        now += std::chrono::seconds(cycle_seconds);
        read_all();
        bildirim::RepairStats stats;
        const auto start = std::chrono::steady_clock::now();
        {
            SilencedOutput quiet;
            repair(&stats);
        }
        const double seconds = seconds_since(start);
        std::printf("stage %2ld: %5zu read by id, %3zu without content, %3zu put again: %7.3f s (%.2f ms a read), "
                    "at most %zu in flight\n",
                    stage + 1, stats.checked, stats.vanished, stats.put_again, seconds,
                    stats.checked != 0 ? seconds * 1000.0 / static_cast<double>(stats.checked) : 0.0,
                    stats.window.max_in_flight);
        stage_seconds += seconds;
        checked += stats.checked;
        found_vanished += stats.vanished;
        put_again += stats.put_again;
        timed_out += stats.window.timed_out;
        max_checked = std::max(max_checked, stats.checked);
    }

    // The reference: the same reads, one bare blocking read after another.
    std::size_t bare_failed = 0;
    const auto bare_start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < sample; ++i) {
        Kalvor::StoredValues values;
        if (!reference.get_by_id(names[i], Kalvor::value_id_of(names[i]), values, std::chrono::seconds(60)))
            ++bare_failed;
    }
    const double bare_per_read = seconds_since(bare_start) / static_cast<double>(sample);
    const double mean_checked = static_cast<double>(checked) / static_cast<double>(stages);
    const double mean_seconds = stage_seconds / static_cast<double>(stages);
    const double bare_stage = bare_per_read * mean_checked;

    // Stages cover a little more than the period: the names whose turn
    // comes first are read a second time in the last stage.
    const double covered = static_cast<double>(stages * cycle_seconds);
    std::printf("over %.0f s: %zu reads by id of %zu messages (%.0f expected at once a period), %zu without "
                "content of %zu, %zu put again, %zu timed out\n",
                covered, checked, messages,
                static_cast<double>(messages) * covered / static_cast<double>(period_seconds), found_vanished,
                vanished, put_again, timed_out);
    std::printf("(a) repair stage, window:          %7.3f s a cycle on average (%.0f reads, at most %zu)\n",
                mean_seconds, mean_checked, max_checked);
    std::printf("(b) the same reads one by one:     %7.3f s a cycle (%.2f ms a read, %zu of %zu failed)  "
                "[measured on %zu and scaled]\n",
                bare_stage, bare_per_read * 1000.0, bare_failed, sample, sample);
    std::printf("ratio (a)/(b): %.3f; (a) is %.1f %% of a %ld s cycle\n", mean_seconds / bare_stage,
                100.0 * mean_seconds / static_cast<double>(cycle_seconds), cycle_seconds);
    return 0;
}
