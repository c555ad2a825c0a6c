// SPDX-License-Identifier: GPL-3.0-or-later
// What one synchronisation cycle costs next to the bare DHT work it cannot
// avoid, measured on the same local network in the same run:
//   (a) a steady cycle: the channel lists S messages, the store holds them
//       all; reference: one blocking get of the channel;
//   (b) a publishing cycle: a store of P messages, an empty channel;
//       reference: 2*P blocking puts of the same values;
//   (c) a fetching cycle: the channel lists P planted messages, the store is
//       empty; reference: one get of the channel and P gets.
// Each figure is the median of R rounds, the cycle and its reference taking
// turns to go first; in (b) and (c) each runs on fresh nodes (see Nodes). Messages of (b) and (c) have random sizes up to M
// bytes: 16 KiB by default, as above about 30 KiB a value's parts from its
// eight holders overflow the loopback receive buffer and every transfer
// crawls (about 1 s per 60 KiB get), which would bury the cycle's own
// costs under the DHT's; pass 61440 to measure that case too. The cycle's nodes are Kalvor::Node with OpenDHT's
// default limits, as in the daemon; the network's own nodes (in a child
// process, so that this process measures only itself) lift the per-address
// request limit that loopback peers would otherwise share.
//
// Run as root (it makes a private network namespace of its own):
//   build/bench/cycle_cost_bench [steady=10000] [moving=1000] [rounds=4] [dht_nodes=20] [max_size=16384]
#include "bench_util.h"
#include "bildirim.h"
#include "channel_search.h"
#include "list_pipeline.h"
#include "local_network.h"
#include "message_store.h"
#include "node.h"
#include "private_network.h"
#include "publishing.h"
#include "crypto/sha2.h"
#include "single_pass.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bildirim_bench;
using namespace bildirim_test;
using Items = std::vector<std::pair<std::string, std::string>>;

double seconds_of(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return seconds_since(start);
}

double total(const std::vector<double>& values)
{
    double sum = 0;
    for (double value : values)
        sum += value;
    return sum;
}

long status_kib(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return 0;
}

// Peak resident memory from now on: resets VmHWM to the current RSS.
long reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kib("VmRSS");
}

// The failed DHT operations among the lines standard error received.
std::size_t dht_failures(const std::string& errors)
{
    std::istringstream in(errors);
    std::size_t failures = 0;
    for (std::string line; std::getline(in, line);)
        failures += line.rfind(Kalvor::kDhtErrorLine, 0) == 0 ? 1 : 0;
    return failures;
}

std::size_t total_of(const std::vector<std::size_t>& counts)
{
    std::size_t sum = 0;
    for (std::size_t count : counts)
        sum += count;
    return sum;
}

std::size_t line_count(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::size_t lines = 0;
    std::string line;
    while (std::getline(in, line))
        ++lines;
    return lines;
}

void empty_store()
{
    std::error_code ignored;
    std::filesystem::remove_all(bildirim::kStoreDir, ignored);
    std::filesystem::create_directory(bildirim::kStoreDir, ignored);
}

struct Figure {
    std::vector<double> cycle;
    std::vector<double> reference;
    std::size_t failures = 0;
    void print(const char* what, const char* reference_name) const
    {
        const double c = median(cycle);
        const double r = median(reference);
        // With the turns, the totals weigh going first and second equally.
        const double all_c = total(cycle);
        const double all_r = total(reference);
        std::printf("%s: cycle %.3f s, %s %.3f s, ratio %.3fx (medians of %zu); ratio of totals %.3fx; "
                    "DHT failures %zu\n",
                    what, c, reference_name, r, r > 0 ? c / r : 0.0, cycle.size(), all_r > 0 ? all_c / all_r : 0.0,
                    failures);
        std::printf("    rounds, cycle:");
        for (double v : cycle)
            std::printf(" %.3f", v);
        std::printf("   reference:");
        for (double v : reference)
            std::printf(" %.3f", v);
        std::printf("\n");
        std::fflush(stdout);
    }
};

// The daemon's two nodes, started fresh and warmed up: a node keeps a search
// per key it touched for minutes, so an operation that follows another on
// the same keys skips the searches (ten times faster or more), and every
// thousand searches slow all a node does next (each new contact is offered
// to every search). Fresh nodes give the cycle and its reference the same
// start, the one a daemon has when new messages come.
struct Nodes {
    explicit Nodes(std::uint16_t bootstrap_port)
    {
        const std::string port = std::to_string(bootstrap_port);
        reader.run(0, "127.0.0.1", port);
        writer.run(0, "127.0.0.1", port);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Fills the routing tables, which the first searches would otherwise do.
        for (int i = 0; i < 16; ++i) {
            reader.get("warm-up-" + std::to_string(i));
            writer.get("warm-up-" + std::to_string(i));
        }
    }
    Kalvor::Node reader;
    Kalvor::Node writer;
};

// Every pair stays up until the end of the run: a node that leaves makes the
// gets and puts that touch it take seconds for the next 10-15 s, which would
// land on whatever is measured next.
class NodePool {
public:
    explicit NodePool(std::uint16_t bootstrap_port) : port_(bootstrap_port) {}
    Nodes& fresh()
    {
        pairs_.push_back(std::make_unique<Nodes>(port_));
        return *pairs_.back();
    }

private:
    std::uint16_t port_;
    std::vector<std::unique_ptr<Nodes>> pairs_;
};

struct Settings {
    NodePool* pool = nullptr;
    std::size_t steady;
    std::size_t moving;
    std::size_t rounds;
    std::size_t max_size;
    std::string errors;  // where standard error goes while measuring
};

// Where a cycle's time goes: a bare get of the channel, then the cycle's
// stages one by one on `nodes`, in the order run_cycle runs them.
void print_stages(Nodes& nodes, const Settings& settings, const std::string& channel)
{
    double get_alone = 0;
    double stages[6] = {};
    {
        SilencedOutput quiet(settings.errors);
        get_alone = seconds_of([&] { nodes.reader.get(channel); });
        bildirim::BILDIRIM_ANAHTAR = channel;
        stages[0] = seconds_of([] { bildirim::ag_liste_temizle(); });
        stages[1] = seconds_of([&] { bildirim_test::arama_once(nodes.reader, bildirim::BILDIRIM_ANAHTAR); });
        stages[2] = seconds_of([] { bildirim::yerel_liste_olustur(); });
        stages[3] = seconds_of([] { bildirim::ag_mesaj_sirala(); });
        stages[4] = seconds_of([] { bildirim::besleme_liste_olustur(); });
        stages[5] = seconds_of([&] { bildirim_test::besleme_once(nodes.writer); });
    }
    std::printf("    stages of one more cycle: channel get alone first %.3f; ag_liste_temizle %.3f, arama %.3f, "
                "yerel_liste_olustur %.3f, ag_mesaj_sirala %.3f, besleme_liste_olustur %.3f, besleme_yap %.3f s\n",
                get_alone, stages[0], stages[1], stages[2], stages[3], stages[4], stages[5]);
}

// (a) steady: the channel lists every message, the store holds them all.
void steady_cycle(ForkedNetwork& network, const Settings& settings)
{
    const auto messages = random_messages(settings.steady, 16, 256, 100);
    const std::string channel = "bench-steady";
    Items announcements;
    for (const Message& message : messages)
        announcements.emplace_back(channel, message.name);
    const auto plant_start = Clock::now();
    const std::size_t planted = network.plant(announcements);
    std::printf("(a) planted %zu of %zu announcements in %.1f s\n", planted, announcements.size(),
                seconds_since(plant_start));
    empty_store();
    fill_store(bildirim::kStoreDir, messages);
    bildirim::BILDIRIM_ANAHTAR = channel;
    Nodes& nodes = settings.pool->fresh();

    Figure figure;
    std::vector<double> growth_cycle;
    std::vector<double> growth_reference;
    std::vector<std::size_t> listed_by_reference;
    std::vector<std::size_t> listed_by_cycle;
    std::vector<std::size_t> republished;
    auto reference = [&] {
        const long before = reset_peak();
        SilencedOutput quiet(settings.errors);
        std::size_t listed = 0;
        figure.reference.push_back(seconds_of([&] { listed = nodes.reader.get(channel).size(); }));
        figure.failures += dht_failures(quiet.restore());
        growth_reference.push_back(static_cast<double>(status_kib("VmHWM") - before));
        listed_by_reference.push_back(listed);
    };
    auto cycle = [&] {
        const long before = reset_peak();
        SilencedOutput quiet(settings.errors);
        figure.cycle.push_back(seconds_of([&] { bildirim_test::run_single_cycle(nodes.reader, nodes.writer); }));
        figure.failures += dht_failures(quiet.restore());
        growth_cycle.push_back(static_cast<double>(status_kib("VmHWM") - before));
        // What the cycle read, and the names it then published again
        // because its read missed them.
        listed_by_cycle.push_back(line_count(bildirim::AMESAJ_LISTE));
        republished.push_back(line_count(bildirim::BESLEME_LISTE));
    };
    for (std::size_t round = 0; round < settings.rounds; ++round) {
        if (round % 2 == 0) {
            reference();
            cycle();
        } else {
            cycle();
            reference();
        }
        // A read that missed names makes the cycle announce them again, so
        // the channel grows; past a tenth, later rounds would measure a
        // different (and far slower) state.
        if (republished.back() * 10 > settings.steady)
            break;
    }
    std::printf("(a) store of %zu; values each read listed, bare get:", stored_names(bildirim::kStoreDir).size());
    for (std::size_t n : listed_by_reference)
        std::printf(" %zu", n);
    std::printf("; cycle:");
    for (std::size_t n : listed_by_cycle)
        std::printf(" %zu", n);
    std::printf("; names the cycle published again:");
    for (std::size_t n : republished)
        std::printf(" %zu", n);
    std::printf("\n");
    const std::size_t again = total_of(republished);
    if (again > 0)
        std::printf("(a) NOT STEADY: channel reads came back incomplete, the cycles published %zu names again%s\n",
                    again, republished.back() * 10 > settings.steady ? "; rounds stopped" : "");
    figure.print("(a) steady cycle", "one channel get");
    std::printf("    peak RSS growth: cycle %.0f KiB, bare get %.0f KiB (median); the %zu names themselves "
                "are %zu KiB\n",
                median(growth_cycle), median(growth_reference), settings.steady, settings.steady * 64 / 1024);
    if (republished.back() * 10 > settings.steady)
        return;

    print_stages(nodes, settings, channel);

    // Whether the daemon nodes' default request limit shapes the figure:
    // the same get from a node without limits.
    DhtPeer unlimited(network.bootstrap_port());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::size_t unlimited_listed = 0;
    const double unlimited_get =
        seconds_of([&] { unlimited_listed = unlimited.get(channel, std::chrono::seconds(120)).size(); });
    std::printf("    channel get from a node without request limits: %.3f s (%zu values)\n", unlimited_get,
                unlimited_listed);
}

// (b) publishing: the store holds what the channel lacks.
void publishing_cycle(const Settings& settings)
{
    Figure figure;
    std::vector<double> hash_seconds;
    std::size_t announced = 0;
    for (std::size_t round = 0; round < settings.rounds; ++round) {
        const auto messages = random_messages(settings.moving, 0, settings.max_size, 200 + round);
        empty_store();
        fill_store(bildirim::kStoreDir, messages);
        const std::string cycle_channel = "bench-publish-cycle-" + std::to_string(round);
        const std::string reference_channel = "bench-publish-reference-" + std::to_string(round);
        // On nodes of the daemon's kind, as fresh as the cycle's.
        auto reference = [&] {
            Nodes& nodes = settings.pool->fresh();
            SilencedOutput quiet(settings.errors);
            figure.reference.push_back(seconds_of([&] {
                for (const Message& message : messages) {
                    nodes.writer.put(message.name, Kalvor::Blob(message.content.begin(), message.content.end()), {});
                    nodes.writer.put(reference_channel, Kalvor::Blob(message.name.begin(), message.name.end()), {});
                }
            }));
            figure.failures += dht_failures(quiet.restore());
        };
        auto cycle = [&] {
            Nodes& nodes = settings.pool->fresh();
            bildirim::BILDIRIM_ANAHTAR = cycle_channel;
            SilencedOutput quiet(settings.errors);
            figure.cycle.push_back(seconds_of([&] { bildirim_test::run_single_cycle(nodes.reader, nodes.writer); }));
            figure.failures += dht_failures(quiet.restore());
            if (round == 0)
                announced = nodes.reader.get(cycle_channel).size();
        };
        if (round % 2 == 0) {
            reference();
            cycle();
        } else {
            cycle();
            reference();
        }
        hash_seconds.push_back(seconds_of([&] {
            for (const Message& message : messages)
                sha256(bildirim::dosya_icerik_al(message.name));
        }));
    }
    figure.print("(b) publishing cycle", "2x blocking puts");
    empty_store();
    fill_store(bildirim::kStoreDir, random_messages(settings.moving, 0, settings.max_size, 299));
    print_stages(settings.pool->fresh(), settings, "bench-publish-stages");
    std::printf("    of which reading and hashing the %zu files: %.3f s (median); the cycle's channel lists %zu "
                "names after round 0\n",
                settings.moving, median(hash_seconds), announced);
}

// (c) fetching: the channel lists what the store lacks.
void fetching_cycle(ForkedNetwork& network, const Settings& settings)
{
    Figure figure;
    std::vector<double> write_seconds;
    std::vector<double> hash_seconds;
    for (std::size_t round = 0; round < settings.rounds; ++round) {
        const auto messages = random_messages(settings.moving, 0, settings.max_size, 300 + round);
        const std::string channel = "bench-fetch-" + std::to_string(round);
        Items items;
        for (const Message& message : messages)
            items.emplace_back(message.name, message.content);
        for (const Message& message : messages)
            items.emplace_back(channel, message.name);
        const std::size_t planted = network.plant(items);
        if (planted != items.size())
            std::printf("(c) round %zu: planted only %zu of %zu values\n", round, planted, items.size());
        bildirim::BILDIRIM_ANAHTAR = channel;
        empty_store();
        // On fresh nodes, as the cycle (see (b)).
        auto reference = [&] {
            Nodes& nodes = settings.pool->fresh();
            SilencedOutput quiet(settings.errors);
            figure.reference.push_back(seconds_of([&] {
                const auto names = nodes.reader.get(channel);
                for (const auto& name : names)
                    nodes.reader.get(std::string(name.begin(), name.end()));
            }));
            figure.failures += dht_failures(quiet.restore());
        };
        std::size_t fetched = 0;
        auto cycle = [&] {
            Nodes& nodes = settings.pool->fresh();
            SilencedOutput quiet(settings.errors);
            figure.cycle.push_back(seconds_of([&] { bildirim_test::run_single_cycle(nodes.reader, nodes.writer); }));
            figure.failures += dht_failures(quiet.restore());
            fetched = stored_names(bildirim::kStoreDir).size();
        };
        if (round % 2 == 0) {
            reference();
            cycle();
        } else {
            cycle();
            reference();
        }
        if (fetched != messages.size())
            std::printf("(c) round %zu: the cycle stored %zu of %zu\n", round, fetched, messages.size());
        // The local parts of a fetch alone: verifying, and the atomic synced
        // write into a fresh store.
        hash_seconds.push_back(seconds_of([&] {
            for (const Message& message : messages)
                sha256(message.content);
        }));
        empty_store();
        write_seconds.push_back(seconds_of([&] {
            for (const Message& message : messages)
                static_cast<void>(bildirim::write_message_file(message.name, message.content));
        }));
        empty_store();
    }
    figure.print("(c) fetching cycle", "channel get + gets");
    {
        Items items;
        const std::string channel = "bench-fetch-stages";
        const auto messages = random_messages(settings.moving, 0, settings.max_size, 399);
        for (const Message& message : messages)
            items.emplace_back(message.name, message.content);
        for (const Message& message : messages)
            items.emplace_back(channel, message.name);
        network.plant(items);
        empty_store();
        print_stages(settings.pool->fresh(), settings, channel);
        empty_store();
    }
    std::printf("    of which hashing %zu contents: %.3f s, writing them atomically (synced): %.3f s (median)\n",
                settings.moving, median(hash_seconds), median(write_seconds));
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    settings.steady = positive_argument(argc, argv, 1, 10000);
    settings.moving = positive_argument(argc, argv, 2, 1000);
    settings.rounds = positive_argument(argc, argv, 3, 4);
    const std::size_t dht_nodes = positive_argument(argc, argv, 4, 20);
    settings.max_size = std::min<std::size_t>(positive_argument(argc, argv, 5, 16 * 1024), 65530);

    if (!enter_private_network()) {
        std::fprintf(stderr, "cycle_cost_bench: needs root for a private network namespace\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The network forks before this process starts any thread.
    ForkedNetwork network(dht_nodes);
    if (!network.started()) {
        std::fprintf(stderr, "cycle_cost_bench: the local network did not start\n");
        return 1;
    }

    const char* base = std::getenv("TMPDIR");
    std::string work = std::string(base && *base ? base : "/tmp") + "/bildirim-cycle-cost.XXXXXX";
    if (::mkdtemp(work.data()) == nullptr || ::chdir(work.c_str()) != 0) {
        std::fprintf(stderr, "cycle_cost_bench: no work directory\n");
        return 1;
    }
    settings.errors = work + ".stderr";
    std::printf("cycle cost: work dir %s, %zu DHT nodes, %zu rounds, (b) and (c) messages of 0 to %zu bytes\n",
                work.c_str(), dht_nodes, settings.rounds, settings.max_size);
    std::fflush(stdout);

    NodePool pool(network.bootstrap_port());
    settings.pool = &pool;
    steady_cycle(network, settings);
    publishing_cycle(settings);
    fetching_cycle(network, settings);

    std::printf("peak RSS of this process: %ld KiB\n", status_kib("VmHWM"));
    std::error_code ignored;
    [[maybe_unused]] const int back = ::chdir("/");
    std::filesystem::remove_all(work, ignored);
    ::unlink(settings.errors.c_str());
    return 0;
}
