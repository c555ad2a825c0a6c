// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a channel of 10,000 and more names on hosts with addresses of
// their own (tests/support/host_network.h): a bridge of H hosts, D of them
// running three dhtnode processes each (OpenDHT's default limits, 1,024
// requests a second per sending address), P planting hosts and one reading
// host with nothing else on it, whose datagrams sent are the reads' requests.
//
// For each channel size N, N names are planted as our daemons announce them
// (value id from the name, piece label = first hex digit), then, each on a
// fresh node of the reading host started a few seconds before:
//   (a) one plain get of the channel;
//   (b) the best bare read: 16 gets filtered by label, all at once, the
//       round repeated until it brings nothing new (at most 8 rounds);
//   (c) read_channel with its default limits (a window that follows the
//       piece size), with 4 MiB receive buffers on the node's sockets, and
//       with fixed windows of 1, 2 and 4 requests (`variants`: all; `default`
//       for the first alone).
// Printed per read: names read of N, seconds, datagrams sent, and (c)'s
// time and datagrams as a ratio to (b). After the default read, up to 100 of
// the names it missed are read by id, one at a time: whether what it missed
// still stands (a read that says it is complete must not have missed those).
//
// Run as root:
//   build/test/bench/channel_scale_bench [sizes=10000,20000] [dht_hosts=13] [repeats=2] [variants=all]
#include "channel_read.h"
#include "host_bench.h"
#include "host_network.h"
#include "local_network.h"
#include "node.h"
#include "private_network.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bildirim_bench;
using namespace bildirim_test;
using namespace std::chrono_literals;

constexpr std::size_t kPlanters = 4;
constexpr std::size_t kNodesPerHost = 3;

struct Figure {
    std::size_t names = 0;
    double seconds = 0;
    long long datagrams = 0;
    std::size_t gets = 0;
};

class Reader {
public:
    explicit Reader(HostNetwork& network)
    {
        node.run(0, network.bootstrap_host(), std::to_string(HostNetwork::kFirstPort));
        // Settle as a daemon's long-running node would be: a few gets of
        // another key fill its routing table.
        Kalvor::StoredValues ignored;
        for (int i = 0; i < 3; ++i)
            node.get_values("warm-up " + std::to_string(i), ignored, 10s);
        std::this_thread::sleep_for(2s);
    }
    Kalvor::Node node;
};

template <typename Read>
Figure measure(HostNetwork& network, const std::set<std::string>& planted, Read&& read)
{
    Reader reader(network);
    Figure figure;
    const long long sent = udp_datagrams_sent();
    const auto start = Clock::now();
    const Kalvor::StoredValues values = read(reader.node, figure.gets);
    figure.seconds = seconds_since(start);
    figure.datagrams = udp_datagrams_sent() - sent;
    figure.names = names_among(values, planted);
    return figure;
}

void print(const char* what, const Figure& figure, std::size_t of, const Figure* reference)
{
    std::printf("  %-46s %6zu of %zu names (%5.1f%%)  %7.2f s  %8lld datagrams  %4zu gets", what,
                figure.names, of, 100.0 * static_cast<double>(figure.names) / static_cast<double>(of),
                figure.seconds, figure.datagrams, figure.gets);
    if (reference && reference->seconds > 0 && reference->datagrams > 0)
        std::printf("  time %.2fx, datagrams %.2fx of (b)", figure.seconds / reference->seconds,
                    static_cast<double>(figure.datagrams) / static_cast<double>(reference->datagrams));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    const auto sizes = sizes_of(argc > 1 ? argv[1] : "10000,20000");
    const auto dht_hosts = static_cast<std::size_t>(non_negative_argument(argc, argv, 2, 13));
    const auto repeats = static_cast<std::size_t>(non_negative_argument(argc, argv, 3, 2));
    const bool default_only = argc > 4 && std::string(argv[4]) == "default";
    if (!enter_private_network()) {
        std::fprintf(stderr, "channel_scale_bench: needs root for network namespaces\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::size_t reader_host = dht_hosts + kPlanters;
    HostNetwork network(reader_host + 1, dht_hosts, kNodesPerHost);
    std::printf("channel scale: %zu hosts with DHT nodes, %zu DHT nodes, %zu planting hosts, 1 reading host\n",
                dht_hosts, network.dht_nodes(), kPlanters);
    std::this_thread::sleep_for(3s);

    std::vector<std::unique_ptr<Kalvor::Node>> planters;
    for (std::size_t p = 0; p < kPlanters; ++p) {
        if (!network.enter(dht_hosts + p))
            return 1;
        planters.push_back(std::make_unique<Kalvor::Node>());
        planters.back()->run(0, network.bootstrap_host(), std::to_string(HostNetwork::kFirstPort));
    }
    if (!network.enter(reader_host))
        return 1;
    std::this_thread::sleep_for(3s);

    std::uint64_t seed = 1;
    for (const std::size_t size : sizes) {
        const std::string key = "torvek-bildirim scale " + std::to_string(size);
        const auto names = names_of(random_messages(size, 1, 4, seed++));
        const std::set<std::string> planted(names.begin(), names.end());
        const auto start = Clock::now();
        std::vector<std::thread> planting;
        std::vector<std::size_t> stored(kPlanters, 0);
        for (std::size_t p = 0; p < kPlanters; ++p) {
            planting.emplace_back([&, p] {
                std::vector<std::string> part;
                for (std::size_t i = p; i < names.size(); i += kPlanters)
                    part.push_back(names[i]);
                stored[p] = plant(*planters[p], key, part, 5min);
            });
        }
        for (auto& thread : planting)
            thread.join();
        std::size_t planted_ok = 0;
        for (std::size_t count : stored)
            planted_ok += count;
        std::printf("\n%zu names: %zu puts succeeded in %.1f s; values live 10 minutes from now\n", size,
                    planted_ok, seconds_since(start));

        for (std::size_t r = 0; r < repeats; ++r) {
            std::printf(" repeat %zu\n", r + 1);
            const Figure plain = measure(network, planted, [&](Kalvor::Node& node, std::size_t& gets) {
                Kalvor::StoredValues values;
                ++gets;
                node.get_values(key, values, 120s);
                return values;
            });
            print("(a) plain get", plain, size, nullptr);
            const Figure bare = measure(network, planted, [&](Kalvor::Node& node, std::size_t& gets) {
                return bare_read(node, key, 16, gets);
            });
            print("(b) 16 filtered gets until no news", bare, size, nullptr);
            struct Variant {
                std::size_t window;  // requests in flight at most, 0: the default
                int buffer;          // receive buffer asked for, 0: the kernel's default
            };
            std::vector<Variant> variants {{0, 0}, {0, 4 << 20}, {1, 0}, {2, 0}, {4, 0}};
            if (default_only)
                variants.resize(1);
            for (const Variant variant : variants) {
                bildirim::ChannelReadLimits limits;
                if (variant.window) {
                    limits.in_flight = variant.window;
                    limits.values_in_flight = 1u << 30;  // a fixed window
                }
                bildirim::ChannelReadReport report;
                std::size_t sampled = 0;
                std::size_t standing = 0;
                double check_seconds = 0;
                long long check_datagrams = 0;
                const bool check_missed = variant.window == 0 && variant.buffer == 0;
                Figure ours = measure(network, planted, [&](Kalvor::Node& node, std::size_t& gets) {
                    if (variant.buffer)
                        node.enlarge_receive_buffers(variant.buffer);
                    auto values = bildirim::read_channel_values(node, key, limits, &report);
                    gets = report.gets;
                    if (check_missed) {
                        const auto check_start = Clock::now();
                        const long long check_sent = udp_datagrams_sent();
                        std::set<std::string> read;
                        for (const auto& value : values)
                            read.emplace(value.data.begin(), value.data.end());
                        for (const std::string& name : planted) {
                            if (sampled == 100)
                                break;
                            if (read.count(name) != 0)
                                continue;
                            ++sampled;
                            Kalvor::StoredValues found;
                            node.get_by_id(key, Kalvor::value_id_of(name), found, 10s);
                            standing += found.empty() ? 0 : 1;
                        }
                        check_seconds = seconds_since(check_start);
                        check_datagrams = udp_datagrams_sent() - check_sent;
                    }
                    return values;
                });
                // The check of what it missed is no part of the read.
                ours.seconds -= check_seconds;
                ours.datagrams -= check_datagrams;
                char what[64];
                if (variant.window)
                    std::snprintf(what, sizeof what, "(c) read_channel, fixed %zu in flight", variant.window);
                else
                    std::snprintf(what, sizeof what, "(c) read_channel (default)%s",
                                  variant.buffer ? ", 4 MiB rcvbuf" : "");
                print(what, ours, size, &bare);
                std::printf("      rounds %zu, failed requests %zu, pieces whole %zu, by id %zu, complete %s\n",
                            report.rounds, report.failed, report.pieces, report.by_id,
                            report.complete ? "yes" : "no");
                if (check_missed)
                    std::printf("      of %zu names it missed, read by id one at a time (%.2f s): %zu still stand\n",
                                sampled, check_seconds, standing);
            }
        }
        const double elapsed = seconds_since(start);
        if (elapsed > 540)
            std::printf("  (note: %.0f s since planting; values began to expire at 600 s)\n", elapsed);
    }
    return 0;
}
