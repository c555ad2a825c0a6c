// SPDX-License-Identifier: GPL-3.0-or-later
// The node cache, end to end: a real daemon on a local DHT whose bootstrap
// node goes away for good, restarted on its working directory; a cache
// file that is not a list of nodes; one of thousands of dead nodes; and
// the order and bound of what the nodes write.
#include "bildirim.h"
#include "daemon_process.h"
#include "local_dht.h"
#include "local_network.h"
#include "node.h"
#include "node_cache.h"
#include "capture.h"
#include "private_network.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <msgpack.hpp>
#include <opendht/infohash.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <set>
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

// The entries of a cache file, in their order.
std::vector<dht::NodeExport> cache_entries(const std::string& path)
{
    const std::string bytes = read_file(path);
    return msgpack::unpack(bytes.data(), bytes.size()).get().as<std::vector<dht::NodeExport>>();
}

std::vector<dht::NodeExport> entries_of(const Kalvor::Blob& packed)
{
    return msgpack::unpack(reinterpret_cast<const char*>(packed.data()), packed.size())
        .get()
        .as<std::vector<dht::NodeExport>>();
}

std::uint16_t port_of(const dht::NodeExport& node)
{
    return ntohs(reinterpret_cast<const sockaddr_in&>(node.ss).sin_port);
}

// An IPv4 node at 127.0.0.2 and up, ports 20000 to 29999: below the ports
// the kernel hands out, so none of the test's runners listens there.
dht::NodeExport dead_node(std::size_t i, std::mt19937_64& random)
{
    dht::NodeExport node {};
    node.id = dht::InfoHash::getRandom(random);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(20000 + i % 10000));
    address.sin_addr.s_addr = htonl(0x7f000002u + static_cast<std::uint32_t>(i / 10000));
    std::memcpy(&node.ss, &address, sizeof address);
    node.sslen = sizeof address;
    return node;
}

// Waits (`timeout` at most) until `node` has `count` good contacts.
bool wait_for_contacts(const Kalvor::Node& node, std::size_t count,
                       std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (node.contacts().good < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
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
    std::size_t cycles_to_fetch = 0;
    while (std::chrono::steady_clock::now() < deadline && !(fetched && published)) {
        if (!fetched && file_exists(work + "/mesajlar/" + theirs.name)) {
            fetched = true;
            cycles_to_fetch = cycles_in(since_restart());
        }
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
    // Fetched within the first two cycles after the restart; ours, when the
    // store held it at start, is held back by a drawn share of a few pauses.
    EXPECT_LE(cycles_to_fetch, 2u) << output;
    EXPECT_LE(cycles_in(output), 2u + bildirim::kStartSpreadPauses) << output;
    EXPECT_EQ(count_occurrences(output, theirs.name + " Mesaj dosyası içerik oluşturulacak.\n"), 1u) << output;
    // Connected through the cache: not cut off, no failed operation.
    const std::string errors = second.errors().substr(errors_before.size());
    EXPECT_EQ(errors.find("hata:"), std::string::npos) << errors;
    EXPECT_EQ(errors.find(Kalvor::kDhtErrorLine), std::string::npos) << errors;
}

// Regression: a cache of 19,000 dead addresses ahead of the live ones
// kept a restarted daemon whose bootstrap host was gone from rejoining for
// over a minute: every entry went into its routing table, and the dead ones
// held the buckets. The cache is the daemon's own, with dead nodes put
// ahead of its live ones and thousands more after them.
TEST(NodeCache, ThousandsOfDeadNodesCannotKeepANodeFromRejoining)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalDht network(4);
    TempDir dir;
    ScopedChdir in_dir(dir.path());
    const std::string service = std::to_string(network.bootstrap_port());
    std::set<std::uint16_t> live;
    {
        Kalvor::Node scout;
        scout.run(0, "127.0.0.1", service);
        ASSERT_TRUE(wait_for_contacts(scout, 5));
        bildirim::NodeCache written;
        written.save({&scout});
        for (const dht::NodeExport& node : cache_entries(bildirim::kNodeCacheFile))
            live.insert(port_of(node));
    }
    network.stop_bootstrap_node();
    live.erase(network.bootstrap_port());
    ASSERT_EQ(live.size(), 4u);

    std::mt19937_64 random(1);
    const std::vector<dht::NodeExport> known = cache_entries(bildirim::kNodeCacheFile);
    std::vector<dht::NodeExport> poisoned;
    const std::size_t before = bildirim::kMostCachedNodes - known.size();
    for (std::size_t i = 0; i < before; ++i)
        poisoned.push_back(dead_node(i, random));
    poisoned.insert(poisoned.end(), known.begin(), known.end());
    for (std::size_t i = before; i < before + 5000; ++i)
        poisoned.push_back(dead_node(i, random));
    msgpack::sbuffer packed;
    msgpack::pack(packed, poisoned);
    write_file(bildirim::kNodeCacheFile, std::string(packed.data(), packed.size()));

    // Only the first kMostCachedNodes are read, the rest left without a word.
    bildirim::NodeCache cache;
    const Printed printed = capture([&] { cache.load(); });
    EXPECT_EQ(printed.errors, "");
    EXPECT_EQ(cache.loaded(), bildirim::kMostCachedNodes);

    // Its bootstrap host is gone: it meets the live nodes through the cache,
    // within the grace the daemon's first cycle gives joining.
    Kalvor::Node node;
    node.run(0, "127.0.0.1", service);
    const auto started = std::chrono::steady_clock::now();
    cache.bootstrap(node);
    const bool joined = wait_for_contacts(node, live.size(), bildirim::kJoinGrace);
    std::cout << "good contacts " << node.contacts().good << " after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
    ASSERT_TRUE(joined);

    // What it writes next lists live nodes only.
    cache.save({&node});
    const std::vector<dht::NodeExport> rewritten = cache_entries(bildirim::kNodeCacheFile);
    EXPECT_GE(rewritten.size(), 1u);
    for (const dht::NodeExport& entry : rewritten)
        EXPECT_EQ(live.count(port_of(entry)), 1u) << port_of(entry);
}

// The nodes heard from most recently come first, and only `most` of them
// are written: two nodes that OpenDHT lists last keep pinging the scout
// until they are the two it writes.
TEST(NodeCache, WritesTheNodesHeardFromMostRecentlyFirst)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    std::vector<std::unique_ptr<DhtPeer>> peers;
    peers.push_back(std::make_unique<DhtPeer>(0));
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<DhtPeer>(peers.front()->port()));
        peers.front()->meet(peers.back()->port());
    }
    ASSERT_TRUE(peers.front()->wait_for_nodes(peers.size() - 1));
    Kalvor::Node scout;
    scout.run(0, "127.0.0.1", std::to_string(peers.front()->port()));
    ASSERT_TRUE(wait_for_contacts(scout, peers.size()));

    std::size_t count = 0;
    const std::vector<dht::NodeExport> all = entries_of(Kalvor::pack_known_nodes({&scout}, count));
    ASSERT_EQ(count, peers.size());
    std::set<std::uint16_t> recent;
    std::vector<DhtPeer*> pinging;
    for (std::size_t i = all.size() - 2; i < all.size(); ++i) {
        recent.insert(port_of(all[i]));
        for (const auto& peer : peers) {
            if (peer->port() == port_of(all[i]))
                pinging.push_back(peer.get());
        }
    }
    ASSERT_EQ(pinging.size(), 2u);

    std::set<std::uint16_t> written;
    std::set<std::uint16_t> first_two;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && (written != recent || first_two != recent)) {
        for (DhtPeer* peer : pinging)
            peer->meet(scout.bound_port());
        std::this_thread::sleep_for(50ms);
        written.clear();
        for (const dht::NodeExport& node : entries_of(Kalvor::pack_known_nodes({&scout}, count, 2)))
            written.insert(port_of(node));
        const std::vector<dht::NodeExport> ordered = entries_of(Kalvor::pack_known_nodes({&scout}, count));
        first_two = {port_of(ordered[0]), port_of(ordered[1])};
    }
    EXPECT_EQ(written, recent);
    EXPECT_EQ(first_two, recent);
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
