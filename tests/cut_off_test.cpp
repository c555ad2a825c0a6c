// SPDX-License-Identifier: GPL-3.0-or-later
// A daemon cut off from the DHT says so once, and once again when it is
// connected again: real daemons whose bootstrap host does not resolve or
// does not answer, and a local DHT that appears later.
#include "bildirim.h"
#include "daemon_process.h"
#include "local_dht.h"
#include "local_network.h"
#include "network_watch.h"
#include "private_network.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

const std::string kPauseLine = " sn uyuyor....................\n";
const std::string kEmptyChannel = "torvek-bildirim anahtar arama bulunamadı!\n";

std::vector<std::string> hata_lines(const std::string& errors)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = errors.find('\n', start)) != std::string::npos; start = end + 1) {
        if (errors.compare(start, 6, "hata: ") == 0)
            lines.push_back(errors.substr(start, end - start));
    }
    return lines;
}

std::string work_dir(const TempDir& dir)
{
    const std::string work = dir / "work";
    EXPECT_EQ(::mkdir(work.c_str(), 0755), 0);
    return work;
}

// The bootstrap host's addresses, each once and each whole: one that begins
// another (10.0.0.1 and 10.0.0.10) is an address of its own, pinged too
// while cut off. The host resolves through a hosts file of the test's own,
// bound over /etc/hosts in a child with a mount namespace of its own.
TEST(CutOff, EveryAddressOfTheBootstrapHostIsKeptEvenOneThatBeginsAnother)
{
    TempDir dir;
    const std::string hosts = dir / "hosts";
    write_file(hosts, "10.0.0.10 two.bildirim-test\n10.0.0.1 two.bildirim-test\n");
    const std::string out = dir / "resolved";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        std::string addresses;
        const bool ok = bildirim::resolve_host("two.bildirim-test", "4222", addresses, 10s).ok();
        write_file(out, addresses);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace of its own to bind a hosts file in (needs root)";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the hosts file's name did not resolve";
    std::vector<std::string> addresses;
    std::stringstream text(read_file(out));
    for (std::string address; std::getline(text, address, ',');)
        addresses.push_back(address.substr(address.find_first_not_of(' ')));
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string> {"10.0.0.1", "10.0.0.10"})) << read_file(out);
}

// Regression: cut off, the daemon printed only what an empty channel prints,
// every cycle; nothing said that it had no DHT at all.
TEST(CutOff, UnresolvableBootstrapHostIsOneLineNotOneACycle)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();  // its resolver's queries stay in the namespace
    TempDir dir;
    DaemonProcess daemon(unresolvable_daemon_path(), work_dir(dir));
    ASSERT_TRUE(daemon.wait_for_output(kPauseLine, 120s, 3)) << daemon.output() << daemon.errors();

    const auto lines = hata_lines(daemon.errors());
    ASSERT_EQ(lines.size(), 1u) << daemon.errors();
    const std::string prefix = "hata: cut off from the DHT: bootstrap host bildirim-test.invalid not resolved (";
    EXPECT_EQ(lines[0].compare(0, prefix.size(), prefix), 0) << lines[0];
    const std::string suffix = "); 0 nodes known";
    ASSERT_GT(lines[0].size(), prefix.size() + suffix.size()) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix) << lines[0];
    // Standard output is what it always was.
    EXPECT_GE(count_occurrences(daemon.output(), kEmptyChannel), 3u) << daemon.output();
}

TEST(CutOff, BootstrapHostThatDoesNotAnswerIsOneLineAndSoIsTheReturn)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    TempDir dir;
    const std::string work = work_dir(dir);
    // Nothing listens on 127.0.0.1:4222 yet. Two cycles: the line comes
    // with the first.
    DaemonProcess daemon(loopback_daemon_path(), work);
    ASSERT_TRUE(daemon.wait_for_output(kPauseLine, 120s, 2)) << daemon.output() << daemon.errors();
    auto lines = hata_lines(daemon.errors());
    ASSERT_EQ(lines.size(), 1u) << daemon.errors();
    EXPECT_EQ(lines[0], "hata: cut off from the DHT: bootstrap host 127.0.0.1 (127.0.0.1) does not answer on port 4222; "
                        "0 nodes known");

    // The node appears: the daemon asks its bootstrap host again each cycle.
    LocalDht network(4);
    const auto appeared = std::chrono::steady_clock::now();
    const auto deadline = appeared + 60s;
    while (hata_lines(daemon.errors()).size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    lines = hata_lines(daemon.errors());
    ASSERT_EQ(lines.size(), 2u) << daemon.errors();
    std::cout << "connected again line "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - appeared).count()
              << " s after the bootstrap node appeared\n";
    const std::string again = "hata: DHT connected again, ";
    ASSERT_EQ(lines[1].compare(0, again.size(), again), 0) << lines[1];
    EXPECT_GE(std::stoul(lines[1].substr(again.size())), 1u) << lines[1];

    // Connected for real: a peer's message arrives, and no further line.
    auto peer = network.new_peer();
    const Message message = message_of("after the cut");
    ASSERT_TRUE(peer->put(message.name, message.content));
    ASSERT_TRUE(peer->put(bildirim::BILDIRIM_ANAHTAR, message.name));
    const auto pauses = count_occurrences(daemon.output(), kPauseLine);
    ASSERT_TRUE(daemon.wait_for_output(kPauseLine, 60s, pauses + 2)) << daemon.errors();
    EXPECT_EQ(read_file(work + "/mesajlar/" + message.name), message.content) << daemon.output();
    EXPECT_EQ(hata_lines(daemon.errors()).size(), 2u) << daemon.errors();

    // The whole network goes: the daemon's two nodes still answer each
    // other, which is no network. Said once more, with what it knew.
    peer.reset();
    network.stop();
    const auto gone = std::chrono::steady_clock::now();
    while (hata_lines(daemon.errors()).size() < 3 && std::chrono::steady_clock::now() < gone + 90s)
        std::this_thread::sleep_for(200ms);
    lines = hata_lines(daemon.errors());
    ASSERT_EQ(lines.size(), 3u) << daemon.errors();
    std::cout << "cut off line " << std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count()
              << " s after the network went: " << lines[2] << "\n";
    const std::string cut = "hata: cut off from the DHT: bootstrap host 127.0.0.1 (127.0.0.1) does not answer on port 4222; ";
    EXPECT_EQ(lines[2].compare(0, cut.size(), cut), 0) << lines[2];
    const auto after_cut = count_occurrences(daemon.output(), kPauseLine);
    ASSERT_TRUE(daemon.wait_for_output(kPauseLine, 90s, after_cut + 1)) << daemon.errors();
    EXPECT_EQ(hata_lines(daemon.errors()).size(), 3u) << daemon.errors();
}

}  // namespace
