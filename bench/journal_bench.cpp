// SPDX-License-Identifier: GPL-3.0-or-later
// What a steady cycle costs the journal: a real daemon on a local DHT with a
// store that already holds the N messages the channel lists, so that a cycle
// fetches and publishes nothing and prints only its roll-call. It runs with
// JOURNAL_STREAM naming its standard output, the way systemd starts it, so
// every line carries its priority prefix. For one complete steady cycle it
// compares what journald would keep:
//   reference: the lines without prefixes (what the daemon prints anywhere
//              else, and printed before it marked priorities), every one
//              stored at the stream's default priority, info;
//   ours:      the records at info or above, which is what the unit's
//              LogLevelMax=info keeps (prefix removed, as journald stores it).
// Both come from the same cycle of the same daemon: taking the prefixes off
// the stream gives the plain output byte for byte (journal_test checks that),
// so the two figures differ only by the filter. The bytes are message text:
// journald adds fields of its own to each entry, so the entry counts matter
// as much.
//
// Run as root (it makes a private network namespace of its own):
//   build/bench/journal_bench [names=1000] [dht_nodes=10] [limit_seconds=300]
#include "bench_util.h"
#include "local_network.h"
#include "private_network.h"
#include "temp_dir.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace bildirim_bench;
using namespace bildirim_test;

std::string stream_id(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return "0:0";
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

struct Kept {
    std::size_t bytes = 0;    // message text journald stores
    std::size_t entries = 0;  // journal entries
};

struct SteadyCycle {
    bool found = false;
    std::size_t listed = 0;        // announcements the cycle read (a name put twice counts twice)
    std::size_t stream_bytes = 0;  // what the daemon wrote, prefixes included
    std::size_t plain_bytes = 0;   // the same without prefixes
    Kept reference;                // every line, at info
    Kept filtered;                 // records at info or above
};

const std::string kFirstLine = "<6>aranan hash:torvek-bildirim\n";

// The last complete cycle of `output` (from one cycle's first line to the
// next's) that listed every one of `names` distinct names and fetched and
// published nothing.
SteadyCycle last_steady_cycle(const std::string& output, std::size_t names)
{
    std::vector<std::size_t> starts;
    for (std::size_t at = output.find(kFirstLine); at != std::string::npos; at = output.find(kFirstLine, at + 1))
        starts.push_back(at);
    for (std::size_t i = starts.size(); i-- > 1;) {
        const std::string cycle = output.substr(starts[i - 1], starts[i] - starts[i - 1]);
        SteadyCycle steady;
        std::set<std::string> distinct;
        bool moved = false;
        std::size_t start = 0;
        for (std::size_t end; (end = cycle.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = cycle.substr(start, end - start);
            int priority = 6;
            if (line.size() >= 3 && line[0] == '<' && line[2] == '>') {
                priority = line[1] - '0';
                line.erase(0, 3);
            }
            steady.plain_bytes += line.size() + 1;
            const std::string roll_call = "bulunan_mesaj_anahtarlar:";
            if (line.rfind(roll_call, 0) == 0) {
                ++steady.listed;
                distinct.insert(line.substr(roll_call.size()));
            }
            if (line.find("Mesaj dosyası içerik oluşturulacak.") != std::string::npos ||
                line == "içerik doğrulandı-besleme yapılıyor." || line == "içerik uyumsuz")
                moved = true;
            if (line.empty())
                continue;  // journald stores no empty message
            ++steady.reference.entries;
            steady.reference.bytes += line.size();
            if (priority <= 6) {
                ++steady.filtered.entries;
                steady.filtered.bytes += line.size();
            }
        }
        steady.stream_bytes = cycle.size();
        if (distinct.size() == names && !moved) {
            steady.found = true;
            return steady;
        }
    }
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t names = positive_argument(argc, argv, 1, 1000);
    const std::size_t dht_nodes = positive_argument(argc, argv, 2, 10);
    const std::size_t limit_seconds = positive_argument(argc, argv, 3, 300);

    // Before any thread: the namespace is per thread until one exists.
    if (!enter_private_network()) {
        std::fprintf(stderr, "journal_bench: needs root for a private network namespace\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    const auto messages = random_messages(names, 16, 512, 13);
    LocalNetwork network(dht_nodes);
    if (network.publish_all(messages) != messages.size()) {
        std::fprintf(stderr, "journal_bench: could not announce all %zu messages\n", names);
        return 1;
    }

    TempDir dir;
    const std::string work = dir / "work";
    fill_store(work + "/mesajlar", messages);
    write_file(work + ".stdout", "");
    DaemonProcess daemon({"/usr/bin/env", "JOURNAL_STREAM=" + stream_id(work + ".stdout"), loopback_daemon_path()},
                         work);

    // Until three cycles have ended and one of them was steady.
    const auto deadline = Clock::now() + std::chrono::seconds(limit_seconds);
    SteadyCycle steady;
    for (;;) {
        const std::string output = daemon.output();
        if (pauses_in(output) >= 3)
            steady = last_steady_cycle(output, names);
        if (steady.found || Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const std::size_t cycles = pauses_in(daemon.output());
    const std::size_t error_lines = count_occurrences(daemon.errors(), "\n");
    daemon.kill_and_wait();
    if (!steady.found) {
        std::fprintf(stderr, "journal_bench: no steady cycle listing all %zu names within %zu s (%zu cycles)\n",
                     names, limit_seconds, cycles);
        return 1;
    }

    std::printf("journal: one steady cycle of a daemon whose store holds the %zu names the channel lists\n"
                "  (%zu announcements read, %zu DHT nodes; %zu cycles run, %zu lines on standard error)\n",
                names, steady.listed, dht_nodes, cycles, error_lines);
    std::printf("  written to the stream: %zu bytes with prefixes, %zu without (+%.2f%%)\n", steady.stream_bytes,
                steady.plain_bytes,
                100.0 * (static_cast<double>(steady.stream_bytes) / static_cast<double>(steady.plain_bytes) - 1.0));
    std::printf("  %-42s %12s %12s\n", "kept by journald per cycle", "entries", "text bytes");
    std::printf("  %-42s %12zu %12zu\n", "reference: no prefixes, all at info", steady.reference.entries,
                steady.reference.bytes);
    std::printf("  %-42s %12zu %12zu\n", "ours: prefixes, LogLevelMax=info", steady.filtered.entries,
                steady.filtered.bytes);
    const double per_day = 86400.0 / 50.0;  // the service pauses 50 s; its stages take a moment more
    std::printf("  per day at one cycle per 50 s: reference %.0f entries (%.1f MiB), ours %.0f entries (%.1f KiB)\n",
                per_day * static_cast<double>(steady.reference.entries),
                per_day * static_cast<double>(steady.reference.bytes) / (1024.0 * 1024.0),
                per_day * static_cast<double>(steady.filtered.entries),
                per_day * static_cast<double>(steady.filtered.bytes) / 1024.0);
    std::printf("  ratio reference/ours: entries %.0fx, bytes %.0fx\n",
                static_cast<double>(steady.reference.entries) / static_cast<double>(steady.filtered.entries),
                static_cast<double>(steady.reference.bytes) / static_cast<double>(steady.filtered.bytes));
    return 0;
}
