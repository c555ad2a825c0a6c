// SPDX-License-Identifier: GPL-3.0-or-later
// Receiving N messages (1,000 by default) in one cycle, against the bare DHT
// reads that cycle is made of, on a local network in a private network
// namespace, optionally over a wide-area link made with the UDP delay line.
//
// (a)  one `arama` over a channel of N announcements into an empty store,
//      as the daemon runs it: the content reads in a window;
// (a1) the same cycle one read at a time (a window of one), into another
//      empty store: the stage as it was before the window;
// (b)  N bare blocking gets of the same message keys, one after the other,
//      through a fresh node.
// Each side reads through a node of its own, started at the same time.
// Over the delay line the one-at-a-time sides would take many minutes, so
// they may be measured on the first S reads and scaled to N (said so in the
// output); (a1) then is skipped unless S = N.
//
// Run as root:  build/test/bench/fetch_bench [N=1000] [delay_ms=0] [S=N]
#include "bench_util.h"
#include "channel_search.h"
#include "local_dht.h"
#include "node.h"
#include "private_network.h"
#include "crypto/sha2.h"
#include "single_pass.h"
#include "temp_dir.h"
#include "udp_delay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace bildirim_bench;

struct Cycle {
    double seconds = 0;
    std::size_t listed = 0;
    std::size_t stored = 0;
    std::size_t verified = 0;
    bildirim::WindowStats stats;
};

// One receiving cycle into a fresh store in directory `dir`.
Cycle receive(Kalvor::Node& node, const std::string& dir, const bildirim::WindowSettings& window)
{
    Cycle cycle;
    ::mkdir(dir.c_str(), 0755);
    bildirim_test::ScopedChdir in_dir(dir);
    ::mkdir("mesajlar", 0755);
    std::string key = "torvek-bildirim";
    {
        SilencedOutput quiet;
        const auto start = Clock::now();
        bildirim::ReceiveOptions options;
        options.window = window;
        options.stats = &cycle.stats;
        bildirim_test::arama_once(node, key, options);
        cycle.seconds = seconds_since(start);
    }
    const std::string network_list = bildirim_test::read_file("ag.liste");
    cycle.listed = static_cast<std::size_t>(std::count(network_list.begin(), network_list.end(), '\n'));
    for (const auto& name : bildirim_test::list_dir("mesajlar")) {
        ++cycle.stored;
        cycle.verified += sha256(bildirim_test::read_file("mesajlar/" + name)) == name;
    }
    return cycle;
}

void print_cycle(const char* what, const Cycle& c, std::size_t messages)
{
    std::printf("%s %8.3f s  (%zu announcements read, %zu of %zu stored, %zu verified; window: %zu started, "
                "at most %zu in flight, %zu timed out, at most %zu content bytes held)\n",
                what, c.seconds, c.listed, c.stored, messages, c.verified, c.stats.started, c.stats.max_in_flight,
                c.stats.timed_out, c.stats.max_held_bytes);
}

}  // namespace

int main(int argc, char** argv)
{
    bildirim::WindowSettings window;
    const StageArguments arguments = stage_arguments(argc, argv, window.in_flight);
    const auto largest = static_cast<std::size_t>(non_negative_argument(argc, argv, 5, 60 * 1024));
    const std::size_t messages = arguments.messages;
    const std::size_t sample = arguments.sample;
    window.in_flight = arguments.in_flight;
    bildirim_test::rerun_with_udp_delay(argv, arguments.delay_ms);

    // Before any thread: every later thread shares the private loopback.
    if (!bildirim_test::enter_private_network()) {
        std::fprintf(stderr, "fetch_bench: needs root for a private network namespace\n");
        return 77;
    }
    // A wedged DHT request must not keep the run alive: SIGALRM ends it.
    ::alarm(3600);
    std::printf("fetch_bench: %zu messages, one-way delay %ld ms, window %zu, one-at-a-time sides on %zu reads\n",
                messages, bildirim_test::udp_delay_ms(), window.in_flight, sample);

    bildirim_test::LocalDht network(10);
    const std::string port = std::to_string(network.bootstrap_port());
    auto planter = network.new_peer();

    std::mt19937_64 engine(20240601);
    std::uniform_int_distribution<std::size_t> size_of(0, largest);
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> contents, announcements;
    std::size_t planted_bytes = 0;
    for (std::size_t i = 0; i < messages; ++i) {
        std::string content(size_of(engine), '\0');
        for (char& c : content)
            c = static_cast<char>(engine() & 0xff);
        const std::string name = sha256(content);
        planted_bytes += content.size();
        names.push_back(name);
        announcements.emplace_back("torvek-bildirim", name);
        contents.emplace_back(name, std::move(content));
    }
    const auto plant_start = Clock::now();
    const std::size_t planted = planter->put_many(contents, std::chrono::minutes(20), 32);
    const std::size_t announced = planter->put_many(announcements, std::chrono::minutes(20), 32);
    std::printf("planted %zu of %zu messages (%zu bytes) and %zu announcements in %.2f s\n", planted, messages,
                planted_bytes, announced, seconds_since(plant_start));

    bildirim_test::TempDir dir;
    Kalvor::Node windowed, one_by_one, bare;
    for (Kalvor::Node* node : {&windowed, &one_by_one, &bare})
        node->run(0, "127.0.0.1", port);

    // (a) and (a1): the cycle with its window, and with a window of one.
    const Cycle a = receive(windowed, dir / "a", window);
    Cycle a1;
    if (sample == messages) {
        bildirim::WindowSettings one;
        one.in_flight = 1;
        a1 = receive(one_by_one, dir / "a1", one);
    }

    // (b) the same message keys, read bare, one after the other.
    std::size_t got_values = 0, got_bytes = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < sample; ++i) {
        for (const auto& value : bare.get(names[i])) {
            ++got_values;
            got_bytes += value.size();
        }
    }
    const double b_measured = seconds_since(start);
    const double b = b_measured * static_cast<double>(messages) / static_cast<double>(sample);

    print_cycle("(a)  one arama cycle, window:    ", a, messages);
    if (sample == messages)
        print_cycle("(a1) one arama cycle, one by one:", a1, messages);
    else
        std::printf("(a1) one arama cycle, one by one:  skipped (would take about (b))\n");
    std::printf("(b)  %zu bare blocking gets:      %8.3f s  (%zu values, %zu bytes)%s\n", messages, b, got_values,
                got_bytes, sample == messages ? "" : "  [measured on the first reads and scaled]");
    if (sample != messages)
        std::printf("     measured: %zu gets in %.3f s, %.1f ms each\n", sample, b_measured,
                    1000.0 * b_measured / static_cast<double>(sample));
    std::printf("ratio (a)/(b):                    %8.3f\n", a.seconds / b);
    if (sample == messages)
        std::printf("ratio (a)/(a1):                   %8.3f\n", a.seconds / a1.seconds);
    // A missing message is the DHT's loss (the next cycle fetches it); a
    // stored file that does not hash to its name is a fault.
    return a.stored == a.verified && a1.stored == a1.verified ? 0 : 1;
}
