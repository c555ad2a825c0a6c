// SPDX-License-Identifier: GPL-3.0-or-later
// stuffed_label_bench: honest names under one label beside K junk values of
// a stranger under the same label, read by fresh readers: ours (the whole
// channel read) and a bare OpenDHT node (the label's id list and its whole
// get), side by side.
//
// A storing node answers an id list in one UDP datagram, and a whole get
// starts with one (OpenDHT pages it). At 9 bytes an id, past about 7,280
// values the answer no longer fits in the 65,507 bytes a datagram carries:
// it is never sent, and the get completes, successfully, with nothing. So
// this measures whether honest names stay visible when a stranger fills
// their label past that, for the cost of a few hundred kilobytes.
//
// Each K gets a fresh local DHT of `dht_nodes` nodes; 64 honest names are
// announced as the daemon announces them (own id, own label) and read once,
// then the junk is put; then two first reads, each on a fresh node, and two
// reads with what the read before the junk found, on the node that read it
// (a daemon's steady state). A reader that happens to be one of the key's
// storing nodes answers itself from its own store: hence two first reads,
// and a DHT of many nodes.
//
// Run as root (it makes a private network namespace):
//   build/bench/stuffed_label_bench [K,K,...=2000,7000,7300,8000] [dht_nodes=40]
#include "channel_read.h"
#include "channel_view.h"
#include "local_dht.h"
#include "node.h"
#include "private_network.h"
#include "test_messages.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Outcome {
    std::size_t ours_found = 0;  // honest names under label 0 our read found
    std::size_t ours_all = 0;    // names our read found in all
    bool ours_complete = false;
    double ours_seconds = 0;
    std::size_t bare_ids = 0;  // ids the bare node's list of label 0 named
    std::size_t bare_values = 0;
    bool bare_ok = false;
};

// `view`: what an earlier read found, and `daemon` the node that read it (a
// daemon keeps its reading node from cycle to cycle); none: a first read, on
// a fresh node.
Outcome read_once(std::uint16_t bootstrap_port, const std::string& key, bildirim::ChannelView* view = nullptr,
                  Kalvor::Node* daemon = nullptr)
{
    Outcome outcome;
    {
        Kalvor::Node fresh;
        Kalvor::Node& reader = daemon ? *daemon : fresh;
        if (!daemon) {
            reader.run(0, "127.0.0.1", std::to_string(bootstrap_port));
            std::this_thread::sleep_for(2s);
        }
        bildirim::ChannelReadReport report;
        bildirim::ChannelView own;
        const auto start = Clock::now();
        const auto names = bildirim::read_channel_names(reader, key, {}, &report, view ? view : &own);
        outcome.ours_seconds = since(start);
        outcome.ours_complete = report.complete;
        outcome.ours_all = names.size();
        for (const auto& entry : names)
            outcome.ours_found += Kalvor::piece_label_of(entry.name) == "0";
    }
    Kalvor::Node bare;
    bare.run(0, "127.0.0.1", std::to_string(bootstrap_port));
    std::this_thread::sleep_for(2s);
    auto listed = std::make_shared<std::promise<std::pair<bool, std::size_t>>>();
    bare.get_ids(key, "0", [listed](bool ok, std::vector<std::uint64_t> ids) { listed->set_value({ok, ids.size()}); });
    auto list = listed->get_future();
    if (list.wait_for(120s) == std::future_status::ready) {
        const auto got = list.get();
        outcome.bare_ok = got.first;
        outcome.bare_ids = got.second;
    }
    Kalvor::StoredValues values;
    outcome.bare_ok = bare.get_labelled(key, "0", values, 120s) && outcome.bare_ok;
    outcome.bare_values = values.size();
    bare.stop();
    return outcome;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::size_t> sizes;
    {
        std::istringstream list(argc > 1 ? argv[1] : "2000,7000,7300,8000");
        for (std::string item; std::getline(list, item, ',');)
            sizes.push_back(std::stoul(item));
    }
    const std::size_t dht_nodes = argc > 2 ? std::stoul(argv[2]) : 40;
    if (!bildirim_test::enter_private_network()) {
        std::fprintf(stderr, "stuffed_label_bench: needs root for a private network namespace\n");
        return 77;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("stuffed_label_bench: 64 honest names beside K junk values of 64 bytes under label 0; %zu DHT nodes\n",
                dht_nodes);
    bool all_found = true;  // by first reads
    bool kept = true;       // by reads after one before the junk
    for (const std::size_t junk : sizes) {
        bildirim_test::LocalDht dht(dht_nodes - 1);
        Kalvor::Node planter;
        planter.run(0, "127.0.0.1", std::to_string(dht.bootstrap_port()));
        std::this_thread::sleep_for(2s);
        const std::string key = "stuffed-label-" + std::to_string(junk);
        std::mt19937_64 random(junk);
        std::atomic<std::size_t> succeeded {0}, ended {0};
        std::size_t sent = 0;
        const auto put = [&](Kalvor::Blob data, std::uint64_t id, const std::string& label) {
            // At most 128 in flight, for 10 minutes in all.
            const auto until = Clock::now() + 10min;
            while (sent - ended.load() >= 128 && Clock::now() < until)
                std::this_thread::sleep_for(1ms);
            ++sent;
            planter.put_with_id(key, std::move(data), id, label, [&](bool ok) {
                succeeded += ok;
                ++ended;
            });
        };
        std::size_t honest_in_label = 0;
        for (int i = 0; i < 64; ++i) {
            const std::string name = bildirim_test::message_of(key + " honest " + std::to_string(i)).name;
            honest_in_label += Kalvor::piece_label_of(name) == "0";
            put(Kalvor::Blob(name.begin(), name.end()), Kalvor::value_id_of(name), Kalvor::piece_label_of(name));
        }
        const auto wait_for_puts = [&] {
            for (int wait = 0; wait < 1200 && ended.load() < sent; ++wait)
                std::this_thread::sleep_for(100ms);
        };
        // A daemon that read the channel before the junk came.
        wait_for_puts();
        bildirim::ChannelView view;
        Kalvor::Node daemon;
        daemon.run(0, "127.0.0.1", std::to_string(dht.bootstrap_port()));
        std::this_thread::sleep_for(2s);
        const Outcome before = read_once(dht.bootstrap_port(), key, &view, &daemon);
        for (std::size_t i = 0; i < junk; ++i)
            put(Kalvor::Blob(64, 'z'), random(), "0");
        wait_for_puts();
        planter.stop();
        std::printf("\nK=%zu: %zu of %zu puts stored; %zu honest names under label 0\n", junk, succeeded.load(), sent,
                    honest_in_label);
        for (int reader = 1; reader <= 2; ++reader) {
            const Outcome got = read_once(dht.bootstrap_port(), key);
            std::printf("  reader %d  ours: %zu of %zu found, complete %s, %.2f s   bare: list %zu ids, whole get %zu "
                        "values, ok %s\n",
                        reader, got.ours_found, honest_in_label, got.ours_complete ? "yes" : "no", got.ours_seconds,
                        got.bare_ids, got.bare_values, got.bare_ok ? "yes" : "no");
            all_found = all_found && got.ours_found == honest_in_label;
        }
        std::printf("  before the junk, a reader found %zu of %zu; read again after it with what it knew:\n",
                    before.ours_found, honest_in_label);
        for (int again = 1; again <= 2; ++again) {
            const Outcome got = read_once(dht.bootstrap_port(), key, &view, &daemon);
            std::printf("  read %d  ours: %zu of %zu found, %zu of 64 names in all, complete %s, %.2f s\n", again,
                        got.ours_found, honest_in_label, got.ours_all, got.ours_complete ? "yes" : "no",
                        got.ours_seconds);
            kept = kept && got.ours_found == honest_in_label && got.ours_all == 64;
        }
    }
    std::printf("\ngoal: every honest name under the stuffed label kept by a reader that knew it: %s\n",
                kept ? "PASS" : "FAIL");
    std::printf("goal: every honest name under the stuffed label found by a first read: %s\n",
                all_found ? "PASS" : "FAIL");
    return kept && all_found ? 0 : 2;
}
