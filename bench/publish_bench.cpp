// SPDX-License-Identifier: GPL-3.0-or-later
// Publishing N messages (1,000 by default) in one pass, against the bare
// puts it cannot avoid (each content, then each announcement), on the same
// local DHT in the same run, optionally over a wide-area link made with the
// UDP delay line.
//
// (a)  one besleme_yap pass over a feed list of N messages, as the daemon
//      runs it: the puts in a window;
// (a1) the same pass one put at a time (a window of one): the stage as it
//      was before the window;
// (b)  2N bare blocking puts of the same values through another node, once
//      before and once after (a): their mean cancels the drift of a DHT
//      that fills up as the run goes on.
// Over the delay line the one-at-a-time sides would take many minutes, so
// they may be measured on the first S messages and scaled to N (said so in
// the output); (a1) then is skipped unless S = N. Stray DHT failures show on
// standard error as "err.. DHT operation failed.".
//
// Run as root:  build/test/bench/publish_bench [N=1000] [delay_ms=0] [S=N] [window=64]
#include "bench_util.h"
#include "bildirim.h"
#include "local_dht.h"
#include "node.h"
#include "private_network.h"
#include "publishing.h"
#include "crypto/sha2.h"
#include "single_pass.h"
#include "temp_dir.h"
#include "udp_delay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace bildirim_bench;

constexpr std::size_t kMaxSize = 60 * 1024;
// Everything here is bounded by the node's own wait bound; this is the last
// resort should the run itself wedge.
constexpr unsigned kWatchdogSeconds = 3600;

}  // namespace

int main(int argc, char** argv)
{
    bildirim::WindowSettings window;
    const StageArguments arguments = stage_arguments(argc, argv, window.in_flight);
    const std::size_t messages = arguments.messages;
    const std::size_t sample = arguments.sample;
    window.in_flight = arguments.in_flight;
    bildirim_test::rerun_with_udp_delay(argv, arguments.delay_ms);

    // Before any thread: the namespace is inherited only by later threads.
    if (!bildirim_test::enter_private_network())
        std::cerr << "note: no private network namespace (not root?); using free loopback ports\n";
    ::alarm(kWatchdogSeconds);
    std::printf("publish_bench: %zu messages, one-way delay %ld ms, window %zu, one-at-a-time sides on %zu\n",
                messages, bildirim_test::udp_delay_ms(), window.in_flight, sample);

    bildirim_test::LocalDht network(10);
    bildirim_test::TempDir dir;
    bildirim_test::ScopedChdir in_dir(dir.path());
    if (::mkdir("mesajlar", 0755) != 0) {
        std::cerr << "cannot create the store\n";
        return 1;
    }

    std::mt19937_64 random(20240601);
    std::vector<std::string> names;
    std::vector<std::string> contents;
    std::size_t total_bytes = 0;
    std::string feed;
    for (std::size_t i = 0; i < messages; ++i) {
        std::string content(random() % (kMaxSize + 1), '\0');
        for (char& c : content)
            c = static_cast<char>(random() & 0xff);
        const std::string name = sha256(content);
        bildirim_test::write_file("mesajlar/" + name, content);
        feed += name + "\n";
        total_bytes += content.size();
        names.push_back(name);
        contents.push_back(std::move(content));
    }
    bildirim_test::write_file(bildirim::BESLEME_LISTE, feed);

    const std::string port = std::to_string(network.bootstrap_port());
    Kalvor::Node writer;
    Kalvor::Node one_by_one;
    Kalvor::Node reference;
    for (Kalvor::Node* node : {&writer, &one_by_one, &reference})
        node->run(0, "127.0.0.1", port);
    // Joined now and kept to the end: a peer that comes and goes in between
    // makes every search that meets it wait for seconds.
    const auto checker = network.new_peer();
    for (Kalvor::Node* node : {&writer, &one_by_one, &reference})
        for (int i = 0; i < 20; ++i)
            node->put("warm-up " + std::to_string(i), Kalvor::Blob(64, 0x55), {});

    std::size_t failed = 0;
    auto bare_puts = [&] {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < sample; ++i) {
            if (!reference.put(names[i], Kalvor::Blob(contents[i].begin(), contents[i].end()), {}))
                ++failed;
            if (!reference.put(bildirim::BILDIRIM_ANAHTAR, Kalvor::Blob(names[i].begin(), names[i].end()), {}))
                ++failed;
        }
        return seconds_since(start) * static_cast<double>(messages) / static_cast<double>(sample);
    };

    const double before_seconds = bare_puts();
    bildirim::WindowStats stats;
    const auto start = Clock::now();
    {
        SilencedOutput quiet;
        bildirim::PublishOptions options;
        options.window = window;
        options.stats = &stats;
        bildirim_test::besleme_once(writer, options);
    }
    const double pass_seconds = seconds_since(start);
    const double after_seconds = bare_puts();
    const double reference_seconds = (before_seconds + after_seconds) / 2;
    double one_seconds = 0;
    if (sample == messages) {
        bildirim::PublishOptions one;
        one.window.in_flight = 1;
        const auto one_start = Clock::now();
        {
            SilencedOutput quiet;
            bildirim_test::besleme_once(one_by_one, one);
        }
        one_seconds = seconds_since(one_start);
    }

    // Whether everything really reached the DHT.
    const std::size_t announced = checker->get(bildirim::BILDIRIM_ANAHTAR, std::chrono::seconds(120)).size();
    const std::size_t expected = messages + 2 * sample + (sample == messages ? messages : 0);

    std::printf("messages: %zu, content bytes: %zu (mean %.0f), DHT nodes: 11 + 4\n", messages, total_bytes,
                static_cast<double>(total_bytes) / static_cast<double>(messages));
    std::printf("(a)  besleme_yap pass, window:     %9.3f s (%.2f ms per message; %zu puts started, at most %zu in "
                "flight, %zu timed out, at most %zu content bytes held)\n",
                pass_seconds, pass_seconds * 1000.0 / static_cast<double>(messages), stats.started,
                stats.max_in_flight, stats.timed_out, stats.max_held_bytes);
    if (sample == messages)
        std::printf("(a1) besleme_yap pass, one by one: %9.3f s\n", one_seconds);
    else
        std::printf("(a1) besleme_yap pass, one by one: skipped (would take about (b))\n");
    std::printf("(b)  %zu bare blocking puts:       %9.3f s before (a), %.3f s after, mean %.3f s (%.2f ms per "
                "put)%s\n",
                2 * messages, before_seconds, after_seconds, reference_seconds,
                reference_seconds * 1000.0 / static_cast<double>(2 * messages),
                sample == messages ? "" : "  [measured on the first messages and scaled]");
    std::printf("failed bare puts: %zu of %zu; announcements on the channel: %zu of %zu\n", failed, 4 * sample,
                announced, expected);
    std::printf("ratio (a)/(b):  %.3f\n", pass_seconds / reference_seconds);
    if (sample == messages)
        std::printf("ratio (a)/(a1): %.3f\n", pass_seconds / one_seconds);
    return 0;
}
