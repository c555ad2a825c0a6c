// SPDX-License-Identifier: GPL-3.0-or-later
// The daemon's steady cycle on a channel of 10,000 and more names, on hosts
// with addresses of their own (tests/support/host_network.h): D hosts of
// three dhtnode processes each (OpenDHT's default limits), four planting
// hosts, one host for the bare reads and one for the daemon alone, so that
// the datagrams its host sends are the daemon's requests.
//
// For each channel size N, on a fresh network: N names are planted as our
// daemons announce them (value id from the name, piece label) and kept
// alive by the planting hosts, which put every name again over each 5
// minutes (the same id and data only refresh the stored value), as the
// peers that announced them would. Then:
//   - the reference, before the daemon starts and after it stops: the best
//     bare read of the channel (16 gets filtered by label, all at once and
//     one at a time, each round repeated until it brings nothing new), each
//     on a fresh node started a few seconds before; the fastest complete
//     read of these is the reference (the most complete one when none is);
//   - the daemon (2 s pause) whose store holds every name, for C cycles.
// Printed per cycle: names read of N, seconds and their ratio to the
// reference, names published (announcements put again), datagrams sent;
// then the summary against the goals (all names in every cycle, time within
// 1.2x of the reference, nothing published).
//
// Run as root:
//   build/test/bench/steady_cycle_bench [sizes=10000,20000] [cycles=10] [dht_hosts=13] [delay_ms=0]
// With delay_ms, every process sends over the UDP delay line (that many
// milliseconds one way).
#include "channel_read.h"
#include "host_bench.h"
#include "local_network.h"
#include "udp_delay.h"
#include "private_network.h"
#include "temp_dir.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace bildirim_bench;
using namespace std::chrono_literals;

constexpr std::size_t kPlanters = 4;
constexpr std::size_t kNodesPerHost = 3;
const std::string kChannel = "torvek-bildirim";

struct Read {
    const char* what;
    std::size_t names = 0;
    double seconds = 0;
    double needed = 0;  // without the last round, which only confirmed it
    long long datagrams = 0;
    std::size_t gets = 0;
};

// A bare read on a fresh node of the reading host, settled.
Read bare(const char* what, HostNetwork& network, const std::set<std::string>& planted, std::size_t in_flight)
{
    Kalvor::Node node;
    start_settled(node, network);
    Read read {what};
    const long long sent = udp_datagrams_sent();
    const auto start = Clock::now();
    const auto values = bare_read(node, kChannel, in_flight, read.gets, &read.needed);
    read.seconds = seconds_since(start);
    read.datagrams = udp_datagrams_sent() - sent;
    read.names = names_among(values, planted);
    return read;
}

void print_read(const Read& read, std::size_t of)
{
    std::printf("  bare read, %-28s %6zu of %zu names  %7.2f s (%.2f s without the confirming round)  %8lld "
                "datagrams  %3zu gets\n",
                read.what, read.names, of, read.seconds, read.needed, read.datagrams, read.gets);
}

// The daemon's own read of the channel, on a fresh node of the reading host,
// `cycles` times with a view kept from one to the next (the first reads
// whole), each with what it cost: where a cycle's time and datagrams go.
void view_reads(HostNetwork& network, const std::set<std::string>& planted, std::size_t cycles)
{
    Kalvor::Node node;
    start_settled(node, network);
    bildirim::ChannelView view;
    for (std::size_t cycle = 1; cycle <= cycles; ++cycle) {
        bildirim::ChannelReadReport cost;
        const long long sent = udp_datagrams_sent();
        const auto start = Clock::now();
        const auto names = bildirim::read_channel_names(node, kChannel, {}, &cost, &view);
        const double seconds = seconds_since(start);
        std::size_t found = 0;
        for (const auto& name : names)
            found += planted.count(name.name);
        std::printf("  view read %zu: %6zu of %zu names  %6.2f s  %7lld datagrams  requests %zu: %zu id lists, "
                    "%zu pieces whole, %zu by id, %zu failed; %zu rounds%s\n",
                    cycle, found, planted.size(), seconds, udp_datagrams_sent() - sent, cost.gets, cost.id_lists,
                    cost.pieces, cost.by_id, cost.failed, cost.rounds, cost.complete ? "" : ", incomplete");
        std::this_thread::sleep_for(2s);
    }
}

void run_size(std::size_t size, std::size_t cycles, std::size_t dht_hosts, std::uint64_t seed)
{
    const std::size_t reader_host = dht_hosts + kPlanters;
    const std::size_t daemon_host = reader_host + 1;
    HostNetwork network(daemon_host + 1, dht_hosts, kNodesPerHost);
    std::printf("\n== %zu names: %zu hosts with DHT nodes, %zu DHT nodes, %zu planting hosts, a reading host, "
                "a daemon host; one-way delay %ld ms\n",
                size, dht_hosts, network.dht_nodes(), kPlanters, bildirim_test::udp_delay_ms());
    std::this_thread::sleep_for(3s);

    PlantingHosts planters(network, dht_hosts, kPlanters);
    if (!network.enter(reader_host))
        throw std::runtime_error("cannot enter the reading host");
    std::this_thread::sleep_for(3s);

    const auto messages = random_messages(size, 16, 64, seed);
    const auto names = names_of(messages);
    const std::set<std::string> planted(names.begin(), names.end());
    std::vector<std::vector<std::string>> shares(kPlanters);
    for (std::size_t i = 0; i < names.size(); ++i)
        shares[i % kPlanters].push_back(names[i]);
    std::vector<std::vector<Planted>> parts;
    for (const auto& share : shares)
        parts.push_back(announcements_of(kChannel, share));

    const auto plant_start = Clock::now();
    const std::size_t ok = planters.plant(std::move(parts), 5min);
    std::printf("  planted: %zu puts of %zu succeeded in %.1f s\n", ok, size, seconds_since(plant_start));
    // Keeps every name alive, as the peers that announced them would.
    planters.keep_alive();

    std::vector<Read> reads;
    reads.push_back(bare("16 at once, before", network, planted, 16));
    print_read(reads.back(), size);
    reads.push_back(bare("one at a time, before", network, planted, 1));
    print_read(reads.back(), size);
    view_reads(network, planted, 4);

    TempDir dir;
    const std::string workdir = dir / "daemon";
    fill_store(workdir + "/mesajlar", messages);
    HostDaemon daemon(network, daemon_host, hosts_daemon_path(), workdir);
    if (daemon.pid < 0)
        throw std::runtime_error("cannot start the daemon");
    // Bounded: C cycles, or 5 minutes a cycle on average.
    const auto daemon_start = Clock::now();
    const auto deadline = daemon_start + std::chrono::minutes(5) * cycles;
    std::size_t shown = 0;
    while (daemon.cycles->ended() < cycles && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        daemon.cycles->poll();
        const auto& all = daemon.cycles->cycles();
        for (; shown < all.size() && all[shown].ended; ++shown) {
            const Cycle& c = all[shown];
            std::printf("  cycle %2zu: %6zu of %zu names listed  %7.2f s  %5zu names published  %8lld datagrams"
                        "  %zu error lines; its read %.2f s, %lld datagrams\n",
                        shown + 1, c.listed, size, c.seconds, c.name_puts, c.datagrams, c.errors, c.read_seconds,
                        c.read_datagrams);
        }
    }
    ::kill(daemon.pid, SIGSTOP);  // the network kills it at its end
    const double daemon_seconds = seconds_since(daemon_start);

    reads.push_back(bare("16 at once, after", network, planted, 16));
    print_read(reads.back(), size);
    reads.push_back(bare("one at a time, after", network, planted, 1));
    print_read(reads.back(), size);
    planters.stop();

    // The reference: the fastest complete bare read, else the most complete.
    const Read* reference = &reads[0];
    for (const Read& read : reads) {
        const bool complete = read.names == size;
        const bool reference_complete = reference->names == size;
        if ((complete && (!reference_complete || read.seconds < reference->seconds)) ||
            (!complete && !reference_complete && read.names > reference->names))
            reference = &read;
    }

    std::vector<double> times;
    std::vector<double> datagrams;
    std::size_t whole = 0;
    std::size_t published = 0;
    std::size_t within = 0;
    std::size_t counted = 0;
    for (const Cycle& c : daemon.cycles->cycles()) {
        if (!c.ended || counted == cycles)
            continue;
        ++counted;
        times.push_back(c.seconds);
        datagrams.push_back(static_cast<double>(c.datagrams));
        whole += c.listed >= size ? 1 : 0;
        published += c.name_puts;
        within += c.seconds <= 1.2 * reference->seconds ? 1 : 0;
    }
    std::printf("  reference: bare read %s, %zu of %zu names, %.2f s (%.2f s without its confirming round), "
                "%lld datagrams\n",
                reference->what, reference->names, size, reference->seconds, reference->needed,
                reference->datagrams);
    std::printf("  summary at %zu names: %zu cycles in %.0f s (%zu asked for); all names read in %zu of %zu; "
                "median cycle %.2f s = %.2fx the reference (goal <= 1.2x; %zu of %zu cycles within; %.2fx its time "
                "without the confirming round); "
                "names published %zu in all (goal 0); median datagrams a cycle %.0f = %.2fx the reference's\n",
                size, counted, daemon_seconds, cycles, whole, counted, median(times),
                reference->seconds > 0 ? median(times) / reference->seconds : 0.0, within, counted,
                reference->needed > 0 ? median(times) / reference->needed : 0.0, published,
                median(datagrams),
                reference->datagrams > 0 ? median(datagrams) / static_cast<double>(reference->datagrams) : 0.0);
    if (!network.leave())
        throw std::runtime_error("cannot leave the reading host");
}

}  // namespace

int main(int argc, char** argv)
{
    const auto sizes = sizes_of(argc > 1 ? argv[1] : "10000,20000");
    const auto cycles = static_cast<std::size_t>(non_negative_argument(argc, argv, 2, 10));
    const auto dht_hosts = static_cast<std::size_t>(non_negative_argument(argc, argv, 3, 13));
    bildirim_test::rerun_with_udp_delay(argv, non_negative_argument(argc, argv, 4, 0));
    if (!enter_private_network()) {
        std::fprintf(stderr, "steady_cycle_bench: needs root for network namespaces\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::uint64_t seed = 11;
    try {
        for (const std::size_t size : sizes)
            run_size(size, cycles, dht_hosts, seed++);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "steady_cycle_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
