// SPDX-License-Identifier: GPL-3.0-or-later
// Five daemons holding the same messages for three value lifetimes, on
// hosts with addresses of their own (tests/support/host_network.h): D hosts
// of three dhtnode processes each, one host per daemon (so that each host's
// datagrams are one daemon's), one reading host.
//
// Every daemon's store holds the same M messages and the channel starts
// empty. While they run, every 5 minutes and at the end (daemons stopped
// first) the reading host reads the whole channel as our daemons do; at the
// end it also reads a sample of message keys. Printed: values under the
// channel key (goal: about M, not daemons x M) and their ratio to M, copies
// per message key (goal 1), and per daemon the announcements and contents
// it put in its first cycle and per cycle after it.
//
// The daemons pause 50 s between cycles, as users run them (pass `2` as the
// pause to run the build with the tests' pause instead).
//
// Run as root:
//   build/test/bench/shared_store_bench [messages=2000] [minutes=30] [pause=50] [daemons=5] [dht_hosts=12]
#include "channel_read.h"
#include "host_bench.h"
#include "local_network.h"
#include "private_network.h"
#include "temp_dir.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace bildirim_bench;
using namespace std::chrono_literals;

constexpr std::size_t kNodesPerHost = 3;
constexpr std::size_t kSampledKeys = 50;
const std::string kChannel = "torvek-bildirim";

// The whole channel, read on a fresh node of the calling thread's host.
void read_channel(HostNetwork& network, const std::set<std::string>& names, double minute, const char* when)
{
    Kalvor::Node node;
    node.run(0, network.bootstrap_host(), std::to_string(HostNetwork::kFirstPort));
    std::this_thread::sleep_for(3s);
    bildirim::ChannelReadReport report;
    const auto start = Clock::now();
    const auto values = bildirim::read_channel_values(node, kChannel, {}, &report);
    std::map<std::string, std::size_t> per_name;
    std::size_t unlabelled = 0;
    for (const auto& value : values) {
        ++per_name[std::string(value.data.begin(), value.data.end())];
        unlabelled += value.label.empty() ? 1 : 0;
    }
    std::size_t most = 0;
    for (const auto& entry : per_name)
        most = std::max(most, entry.second);
    std::printf("  %5.1f min %-20s channel: %5zu values = %.3fx the %zu messages; %zu of them named, at most %zu "
                "values a name, %zu unlabelled; read in %.1f s, complete %s\n",
                minute, when, values.size(),
                static_cast<double>(values.size()) / static_cast<double>(names.size()), names.size(),
                names_among(values, names), most, unlabelled, seconds_since(start), report.complete ? "yes" : "no");
}

void read_message_keys(HostNetwork& network, const std::vector<std::string>& names)
{
    Kalvor::Node node;
    node.run(0, network.bootstrap_host(), std::to_string(HostNetwork::kFirstPort));
    std::this_thread::sleep_for(3s);
    std::map<std::size_t, std::size_t> keys_with;  // copies -> keys
    std::size_t failed = 0;
    const std::size_t step = std::max<std::size_t>(1, names.size() / kSampledKeys);
    std::size_t sampled = 0;
    for (std::size_t i = 0; i < names.size() && sampled < kSampledKeys; i += step, ++sampled) {
        Kalvor::StoredValues values;
        if (!node.get_values(names[i], values, 20s))
            ++failed;
        ++keys_with[values.size()];
    }
    std::printf("  message keys sampled: %zu (every %zu-th name); copies per key:", sampled, step);
    for (const auto& entry : keys_with)
        std::printf(" %zu copies: %zu keys;", entry.first, entry.second);
    std::printf(" failed reads %zu (goal: 1 copy on every key)\n", failed);
}

}  // namespace

int main(int argc, char** argv)
{
    const auto count = static_cast<std::size_t>(non_negative_argument(argc, argv, 1, 2000));
    const auto minutes = static_cast<std::size_t>(non_negative_argument(argc, argv, 2, 30));
    const auto pause = static_cast<std::size_t>(non_negative_argument(argc, argv, 3, 50));
    const auto daemons = static_cast<std::size_t>(non_negative_argument(argc, argv, 4, 5));
    const auto dht_hosts = static_cast<std::size_t>(non_negative_argument(argc, argv, 5, 12));
    if (!enter_private_network()) {
        std::fprintf(stderr, "shared_store_bench: needs root for network namespaces\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool fast = pause == hosts_daemon_pause();
    const std::string binary = fast ? hosts_daemon_path() : hosts_daemon_slow_path();

    const std::size_t reader_host = dht_hosts + daemons;
    HostNetwork network(reader_host + 1, dht_hosts, kNodesPerHost);
    std::printf("shared store: %zu daemons (%u s pause) holding the same %zu messages for %zu minutes; %zu hosts "
                "with DHT nodes, %zu DHT nodes, a reading host\n",
                daemons, fast ? hosts_daemon_pause() : hosts_daemon_slow_pause(), count, minutes, dht_hosts,
                network.dht_nodes());
    std::this_thread::sleep_for(3s);
    if (!network.enter(reader_host)) {
        std::fprintf(stderr, "shared_store_bench: cannot enter the reading host\n");
        return 1;
    }

    const auto messages = random_messages(count, 16, 256, 2026);
    const auto names = names_of(messages);
    const std::set<std::string> name_set(names.begin(), names.end());
    TempDir dir;
    std::vector<std::unique_ptr<HostDaemon>> running;
    for (std::size_t d = 0; d < daemons; ++d) {
        const std::string workdir = dir / ("daemon" + std::to_string(d));
        fill_store(workdir + "/mesajlar", messages);
        running.push_back(std::make_unique<HostDaemon>(network, dht_hosts + d, binary, workdir));
        if (running.back()->pid < 0) {
            std::fprintf(stderr, "shared_store_bench: cannot start a daemon\n");
            return 1;
        }
    }

    const auto start = Clock::now();
    const auto end = start + std::chrono::minutes(minutes);
    auto next_read = start + 5min;
    std::vector<std::size_t> shown(daemons, 0);
    auto poll_all = [&] {
        for (std::size_t d = 0; d < daemons; ++d) {
            running[d]->cycles->poll();
            const auto& cycles = running[d]->cycles->cycles();
            for (; shown[d] < cycles.size() && cycles[shown[d]].ended; ++shown[d]) {
                const Cycle& c = cycles[shown[d]];
                // Quiet cycles are summed up at the end; the ones that put
                // something are worth a line.
                if (shown[d] == 0 || c.name_puts_ok || c.content_puts_ok || c.errors)
                    std::printf("  %5.1f min daemon %zu cycle %3zu: %4zu names listed, %4zu announcements and %4zu "
                                "contents put, %zu error lines, %.1f s, %lld datagrams\n",
                                seconds_since(start) / 60, d + 1, shown[d] + 1, c.listed, c.name_puts_ok,
                                c.content_puts_ok, c.errors, c.seconds, c.datagrams);
            }
        }
    };
    while (Clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        poll_all();
        if (Clock::now() >= next_read && Clock::now() + 1min < end) {
            read_channel(network, name_set, seconds_since(start) / 60, "(daemons running)");
            next_read += 5min;
        }
    }
    poll_all();
    for (auto& daemon : running)
        ::kill(daemon->pid, SIGSTOP);  // the network kills them at its end
    read_channel(network, name_set, seconds_since(start) / 60, "(daemons stopped)");
    read_message_keys(network, names);

    std::printf("  puts per daemon (announcements + contents; a first cycle puts up to %zu + %zu):\n", count,
                count);
    for (std::size_t d = 0; d < daemons; ++d) {
        const auto& cycles = running[d]->cycles->cycles();
        std::size_t later = 0;
        std::size_t later_puts = 0;
        std::size_t most = 0;
        std::size_t errors = 0;
        for (std::size_t i = 0; i < cycles.size(); ++i) {
            if (!cycles[i].ended)
                continue;
            errors += cycles[i].errors;
            if (i == 0)
                continue;
            const std::size_t puts = cycles[i].name_puts_ok + cycles[i].content_puts_ok;
            ++later;
            later_puts += puts;
            most = std::max(most, puts);
        }
        const Cycle first = cycles.empty() ? Cycle {} : cycles[0];
        std::printf("    daemon %zu: first cycle %zu + %zu; %zu cycles after it: %.2f puts a cycle on average, "
                    "%zu at most, %zu in all; %zu error lines\n",
                    d + 1, first.name_puts_ok, first.content_puts_ok, later,
                    later ? static_cast<double>(later_puts) / static_cast<double>(later) : 0.0, most, later_puts,
                    errors);
    }
    network.leave();
    return 0;
}
