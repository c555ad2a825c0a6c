// SPDX-License-Identifier: GPL-3.0-or-later
// The node cache, end to end: a real daemon on a local DHT whose bootstrap
// node goes away for good, restarted on its working directory, and a cache
// file that is not a list of nodes.
#include "bildirim.h"
#include "daemon_process.h"
#include "local_dht.h"
#include "local_network.h"
#include "node.h"
#include "node_cache.h"
#include "private_network.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

std::size_t nodes_in_cache(const std::string& work)
{
    const std::string bytes = read_file(work + "/" + bildirim::kNodeCacheFile);
    return Kalvor::count_packed_nodes(Kalvor::Blob(bytes.begin(), bytes.end()));
}

bool channel_lists(DhtPeer& peer, const std::string& name)
{
    const auto channel = peer.get(bildirim::BILDIRIM_ANAHTAR, 10s);
    return std::find(channel.begin(), channel.end(), name) != channel.end();
}

// Regression: a daemon restarted after its bootstrap node died for good
// never rejoined (12 cycles, nothing exchanged), though its peers were up.
TEST(NodeCache, RestartedDaemonRejoinsWithoutItsBootstrapNodeWithinTwoCycles)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalDht network(4);
    auto peer = network.new_peer();  // before the bootstrap node goes
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);

    std::size_t cached = 0;
    {
        DaemonProcess first(loopback_daemon_path(), work);
        ASSERT_TRUE(first.wait_for_output(" sn uyuyor", 60s)) << first.output() << first.errors();
        cached = nodes_in_cache(work);
        first.kill_and_wait(SIGKILL);
    }
    // Its bootstrap node, four others and the peer; its own nodes are left
    // out (a restart gives them new ids).
    EXPECT_GE(cached, 5u);
    network.stop_bootstrap_node();

    const std::string before = read_file(dir / "work.stdout");
    const std::string errors_before = read_file(dir / "work.stderr");
    DaemonProcess second(loopback_daemon_path(), work);
    const Message theirs = message_of("published after the restart, bootstrap node gone");
    ASSERT_TRUE(peer->put(theirs.name, theirs.content));
    ASSERT_TRUE(peer->put(bildirim::BILDIRIM_ANAHTAR, theirs.name));
    const Message ours = message_of("added to the restarted daemon's store");
    write_file(work + "/mesajlar/" + ours.name, ours.content);

    const auto since_restart = [&] { return second.output().substr(before.size()); };
    const auto restarted = std::chrono::steady_clock::now();
    const auto deadline = restarted + 60s;
    bool fetched = false;
    bool published = false;
    while (std::chrono::steady_clock::now() < deadline && !(fetched && published)) {
        fetched = fetched || file_exists(work + "/mesajlar/" + theirs.name);
        published = published || channel_lists(*peer, ours.name);
        if (!(fetched && published))
            std::this_thread::sleep_for(200ms);
    }
    const std::string output = since_restart();
    std::cout << "restarted daemon: fetched and published within "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count() << " s, "
              << cycles_in(output) << " cycle(s) begun\n";
    ASSERT_TRUE(fetched) << output << second.errors();
    ASSERT_TRUE(published) << output << second.errors();
    EXPECT_EQ(read_file(work + "/mesajlar/" + theirs.name), theirs.content);
    // Both within the first two cycles after the restart.
    EXPECT_LE(cycles_in(output), 2u) << output;
    EXPECT_EQ(count_occurrences(output, theirs.name + " Mesaj dosyası içerik oluşturulacak.\n"), 1u) << output;
    // Connected through the cache: not cut off, no failed operation.
    const std::string errors = second.errors().substr(errors_before.size());
    EXPECT_EQ(errors.find("hata:"), std::string::npos) << errors;
    EXPECT_EQ(errors.find(Kalvor::kDhtErrorLine), std::string::npos) << errors;
}

struct BadCache {
    const char* name;
    std::string bytes;
    const char* reason;
};

void PrintTo(const BadCache& bad, std::ostream* out)
{
    *out << bad.name;
}

class UnusableNodeCache : public ::testing::TestWithParam<BadCache> {};

TEST_P(UnusableNodeCache, IsOneLineAndTheDaemonJoinsThroughItsBootstrapHost)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    const BadCache& bad = GetParam();
    LocalDht network(2);
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    write_file(work + "/" + bildirim::kNodeCacheFile, bad.bytes);
    // Left by a write that a kill cut short.
    write_file(work + "/" + bildirim::kNodeCacheTempFile, "half a list");

    DaemonProcess daemon(loopback_daemon_path(), work);
    ASSERT_TRUE(daemon.wait_for_output(" sn uyuyor", 60s, 2)) << daemon.output() << daemon.errors();
    EXPECT_EQ(daemon.errors(), std::string("hata: the node cache bildirim.dugumler is not used: ") + bad.reason +
                                   "; joining through the bootstrap host alone\n");
    // It joined through its host and wrote a list of what it met.
    EXPECT_EQ(count_occurrences(daemon.output(), "torvek-bildirim anahtar arama bulunamadı!\n"), 2u)
        << daemon.output();
    EXPECT_GE(nodes_in_cache(work), 3u);
    EXPECT_FALSE(file_exists(work + "/" + bildirim::kNodeCacheTempFile));
}

INSTANTIATE_TEST_SUITE_P(
    NodeCache, UnusableNodeCache,
    ::testing::Values(BadCache {"Empty", "", "it is empty"},
                      BadCache {"Text", "not a list of nodes\n", "it is not a packed list of nodes"},
                      BadCache {"ListOfNumbers", "\x92\x01\x02", "it is not a packed list of nodes"},
                      BadCache {"EmptyList", "\x90", "it lists no node"}),
    [](const ::testing::TestParamInfo<BadCache>& param) { return std::string(param.param.name); });

}  // namespace
