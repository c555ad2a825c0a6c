// SPDX-License-Identifier: GPL-3.0-or-later
// Real daemons over a wide-area link made on this machine: the UDP delay
// line is preloaded into them, so every datagram they send arrives 25 ms
// late, and with it the many operations each keeps in flight. They must
// still exchange every message, whole and verified.
#include "local_network.h"
#include "private_network.h"
#include "temp_dir.h"
#include "udp_delay.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

bool delay_line_loaded(pid_t pid)
{
    return read_file("/proc/" + std::to_string(pid) + "/maps").find("libbildirim_udp_delay") != std::string::npos;
}

TEST(WideArea, DaemonsOverADelayedLinkExchangeEveryMessage)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    // Inherited by every daemon this test starts (and the utilities they run).
    ::setenv("LD_PRELOAD", udp_delay_library().c_str(), 1);
    ::setenv("BILDIRIM_UDP_DELAY_MS", "25", 1);
#ifdef BILDIRIM_SANITIZED
    // The delay line comes before the sanitizer's runtime in the daemon.
    const char* options = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":verify_asan_link_order=0").c_str(), 1);
#endif

    LocalNetwork network(6);
    const auto remote = random_messages(30, 0, 20000, 61);
    const auto first = random_messages(30, 0, 20000, 62);
    const auto second = random_messages(30, 0, 20000, 63);
    ASSERT_EQ(network.publish_all(remote), remote.size());
    const std::size_t a = network.add_daemon(first);
    const std::size_t b = network.add_daemon(second);
    for (const std::size_t d : {a, b}) {
        // Its first line comes after the exec, so its maps are its own by then.
        ASSERT_TRUE(network.daemon(d).wait_for_output("aranan=", 30s)) << network.daemon(d).errors();
        ASSERT_TRUE(delay_line_loaded(network.daemon(d).pid())) << "daemon " << d << " runs without the delay";
    }

    std::vector<std::string> all = names_of(remote);
    for (const auto* share : {&first, &second})
        for (const auto& name : names_of(*share))
            all.push_back(name);
    EXPECT_TRUE(network.wait_for_stores(all, 180s)) << network.daemon(a).errors() << network.daemon(b).errors();
    for (const std::size_t d : {a, b}) {
        EXPECT_EQ(mismatched_files(network.store(d)), std::vector<std::string> {});
        EXPECT_EQ(network.daemon(d).errors().find("hata:"), std::string::npos) << network.daemon(d).errors();
        EXPECT_TRUE(network.daemon_alive(d));
    }
}

}  // namespace
