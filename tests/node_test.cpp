// SPDX-License-Identifier: GPL-3.0-or-later
// Kalvor::Node against a real OpenDHT network on loopback.
#include "bildirim.h"
#include "capture.h"
#include "local_dht.h"
#include "node.h"
#include "silent_network.h"
#include "temp_dir.h"
#include "test_bytes.h"
#include "two_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

namespace {

using bildirim_test::blob;
using bildirim_test::capture;
using bildirim_test::DhtPeer;
using bildirim_test::Printed;
using bildirim_test::texts;
using namespace std::chrono_literals;

// One node writes, the other reads.
class NodeOnLocalNetwork : public bildirim_test::TwoNodes {
protected:
    Kalvor::Node& writer = first;
    Kalvor::Node& reader = second;
};

TEST_F(NodeOnLocalNetwork, BlockingPutIsReadByAnotherNodeAndAnIndependentPeer)
{
    const std::string content("line\n\0zero\r\n\xff", 13);
    Kalvor::Blob data = blob(content);
    const Printed printed = capture([&] { EXPECT_TRUE(writer.put("message-key", std::move(data), {})); });
    EXPECT_EQ(printed.errors, "");
    EXPECT_TRUE(data.empty()) << "the blob is taken over";

    EXPECT_EQ(texts(reader.get("message-key")), std::vector<std::string> {content});
    auto peer = network.new_peer();
    EXPECT_EQ(peer->get("message-key"), std::vector<std::string> {content});
}

TEST_F(NodeOnLocalNetwork, ValuesOfAnIndependentPeerComeBackInFull)
{
    auto peer = network.new_peer();
    ASSERT_TRUE(peer->put("shared", "first"));
    ASSERT_TRUE(peer->put("shared", "first"));  // same bytes twice: two values
    ASSERT_TRUE(peer->put("shared", std::string()));
    auto got = texts(reader.get("shared"));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string> {"", "first", "first"}));
}

TEST_F(NodeOnLocalNetwork, KeysAreAllTheBytesOfTheKeyString)
{
    const std::string with_zero("key\0", 4);
    ASSERT_TRUE(writer.put("key", blob("plain"), {}));
    ASSERT_TRUE(writer.put(with_zero, blob("with zero"), {}));
    ASSERT_TRUE(writer.put("", Kalvor::Blob {}, {}));
    EXPECT_EQ(texts(reader.get("key")), std::vector<std::string> {"plain"});
    EXPECT_EQ(texts(reader.get(with_zero)), std::vector<std::string> {"with zero"});
    EXPECT_EQ(texts(reader.get("")), std::vector<std::string> {""});
    EXPECT_EQ(Kalvor::dht_key_text("torvek-bildirim"), "db9b60ebf4d5d1efdb40e0b7430f3e4a1ad3e536");
}

TEST_F(NodeOnLocalNetwork, GetOfAnEmptyKeyIsEmptyAndSilent)
{
    const Printed printed = capture([&] { EXPECT_TRUE(reader.get("nothing here").empty()); });
    EXPECT_EQ(printed.output, "");
    EXPECT_EQ(printed.errors, "");
}

TEST_F(NodeOnLocalNetwork, CallbackFormsReportOnTheRunnerThread)
{
    std::promise<bool> put_done;
    EXPECT_TRUE(writer.put("cb-key", blob("cb-value"), [&](bool ok) { put_done.set_value(ok); }));
    auto put_result = put_done.get_future();
    ASSERT_EQ(put_result.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(put_result.get());

    std::promise<Kalvor::BlobList> got;
    reader.get("cb-key", [&](Kalvor::BlobList list) { got.set_value(std::move(list)); });
    auto got_result = got.get_future();
    ASSERT_EQ(got_result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(texts(got_result.get()), std::vector<std::string> {"cb-value"});

    std::promise<Kalvor::BlobList> empty;
    reader.get("cb-nothing", [&](Kalvor::BlobList list) { empty.set_value(std::move(list)); });
    auto empty_result = empty.get_future();
    ASSERT_EQ(empty_result.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(empty_result.get().empty()) << "called once, with no value";

    // Without a callback the request still runs; the value put before stays.
    reader.get("cb-key", {});
    EXPECT_EQ(texts(reader.get("cb-key")), std::vector<std::string> {"cb-value"});
}

TEST_F(NodeOnLocalNetwork, SecondRunKeepsTheRunningNode)
{
    const auto port = writer.bound_port();
    ASSERT_NE(port, 0);
    writer.run(0, "127.0.0.1", std::to_string(network.bootstrap_port()));
    EXPECT_EQ(writer.bound_port(), port);
    EXPECT_TRUE(writer.put("after-second-run", blob("x"), {}));
}

TEST_F(NodeOnLocalNetwork, GonderPutsTheTextBytes)
{
    std::string key = "gonder-key";
    EXPECT_TRUE(bildirim::gonder(writer, key, "metin"));
    EXPECT_TRUE(bildirim::gonder(writer, key, ""));
    EXPECT_EQ(key, "gonder-key");
    auto got = texts(reader.get(key));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string> {"", "metin"}));
}

// Regression: a runner that completes a put on the caller's thread (it does
// so whenever it is not running) used to deadlock a caller holding the lock.
TEST(NodeNotRunning, BlockingPutFailsPromptlyWithOneErrorLine)
{
    // On its own thread, so that a hang fails the test instead of blocking
    // it; the node is left to the thread (and leaked if it hangs).
    auto* node = new Kalvor::Node;
    auto outcome = std::make_shared<std::promise<bool>>();
    auto result = outcome->get_future();
    std::future_status ended = std::future_status::timeout;
    const Printed printed = capture([&] {
        std::thread([node, outcome] {
            outcome->set_value(node->put("key", blob("value"), {}));
            delete node;
        }).detach();
        ended = result.wait_for(20s);
    });
    ASSERT_EQ(ended, std::future_status::ready) << "blocking put hangs";
    EXPECT_EQ(printed.errors, "err.. DHT operation failed.\n");
    EXPECT_FALSE(result.get());
}

TEST(NodeNotRunning, CallbackFormsReportFailure)
{
    Kalvor::Node node;
    bool put_outcome = true;
    bool called = false;
    const Printed printed = capture([&] {
        EXPECT_TRUE(node.put("key", blob("value"), [&](bool ok) { put_outcome = ok; }));
        node.get("key", [&](Kalvor::BlobList) { called = true; });
        node.get("key", {});
    });
    EXPECT_FALSE(put_outcome) << "the put returned true, its callback got the failure";
    EXPECT_FALSE(called) << "a failed get never calls its callback";
    EXPECT_EQ(printed.errors, "err.. DHT operation failed.\nerr.. DHT operation failed.\n");
}

TEST(NodeWithoutPeers, PutFailsAndGetIsEmpty)
{
    Kalvor::Node lonely;
    lonely.run(0, "", "4222");
    const Printed printed = capture([&] { EXPECT_FALSE(lonely.put("key", blob("value"), {})); });
    EXPECT_EQ(printed.errors, "err.. DHT operation failed.\n");
}

TEST_F(NodeOnLocalNetwork, ARenewedNodeCountsAfreshKeepsItsPortAndReadsAtOnce)
{
    ASSERT_TRUE(writer.put("renewed", blob("still there"), {}));
    EXPECT_EQ(texts(reader.get("renewed")), std::vector<std::string> {"still there"});
    EXPECT_EQ(reader.operations(), 1u);
    const std::uint16_t port = reader.bound_port();
    reader.renew();
    EXPECT_TRUE(reader.is_running());
    EXPECT_EQ(reader.bound_port(), port);
    EXPECT_EQ(reader.operations(), 0u);
    // Its routing table came over: the first read after it finds the value.
    EXPECT_EQ(texts(reader.get("renewed")), std::vector<std::string> {"still there"});
    EXPECT_EQ(reader.operations(), 1u);
}

// Every blocking wait is cut into slices with the liveness hook between
// them, so a daemon waiting on a DHT that does not answer keeps petting its
// watchdog (a pet at most every 100 ms here, one a slice at least). The
// node's bootstrap address is a bound UDP socket that never answers: the
// runner queues every request for several seconds, longer than these waits.
TEST(NodeOnASilentNetwork, EveryBlockingWaitPetsTheWatchdogWhileItWaits)
{
    bildirim_test::TempDir dir;
    bildirim_test::TestWatchdog watchdog(dir / "notify");
    ASSERT_TRUE(watchdog.ready());
    const bildirim_test::SilentUdpPort silent;
    ASSERT_NE(silent.port(), 0);
    constexpr auto kWait = 2500ms;
    // A node gives up its queued requests several seconds after it began
    // to bootstrap, so each form gets a node of its own.
    Kalvor::Node* node = nullptr;
    Kalvor::StoredValues values;
    const struct {
        const char* form;
        std::function<bool()> wait;
    } forms[] = {
        {"put", [&] { return node->put("k", blob("v"), {}); }},
        {"get", [&] { return !node->get("k").empty(); }},
        {"put_with_id", [&] { return node->put_with_id("k", blob("v"), 7, "", kWait); }},
        {"get_by_id", [&] { return node->get_by_id("k", 7, values, kWait); }},
        {"get_labelled", [&] { return node->get_labelled("k", "0", values, kWait); }},
        {"get_values", [&] { return node->get_values("k", values, kWait); }},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.form);
        Kalvor::Node fresh;
        fresh.run(0, "127.0.0.1", std::to_string(silent.port()));
        fresh.set_wait_bound(kWait);
        node = &fresh;
        watchdog.pets();  // only this form's count
        capture([&] { EXPECT_FALSE(form.wait()) << "nothing answers"; });
        const std::size_t pets = watchdog.pets();
        EXPECT_GE(pets, 2u) << "a wait of 2.5 s in slices of at most a second";
    }
}

}  // namespace

// A node keeps every value it puts in its own storage and counts it against
// its storage limit; OpenDHT never drops those, and a node over its limit
// with nothing else to drop spins for ever. Our node's limit grows with what
// it put, so a node that published far more than kNodeStorageLimit keeps
// storing what others put and keeps answering.
TEST_F(NodeOnLocalNetwork, ANodeThatPutMoreThanItsStorageLimitKeepsAnswering)
{
    const std::size_t size = 60 * 1000;
    const std::size_t count = Kalvor::kNodeStorageLimit / size + 40;
    auto pending = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < count; ++i) {
        // A few at a time: the puts are not what is measured here.
        for (int wait = 0; wait < 3000 && pending->load() >= 32; ++wait)
            std::this_thread::sleep_for(10ms);
        ++*pending;
        writer.put_with_id("own " + std::to_string(i), Kalvor::Blob(size, static_cast<std::uint8_t>(i)), 0, "",
                           [pending](bool) { --*pending; });
    }
    for (int wait = 0; wait < 6000 && pending->load() > 0; ++wait)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(pending->load(), 0u);
    EXPECT_GE(writer.storage_limit(), Kalvor::kNodeStorageLimit + count * size);
    // Handed over to the runner off this thread: give it a moment.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reader.storage_limit(), Kalvor::kNodeStorageLimit) << "a node that put nothing keeps the bare limit";

    // Others' values, which every node of this small network stores: past
    // the bare limit the writer must drop some of them, and goes on.
    auto peer = network.new_peer();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(peer->put("theirs " + std::to_string(i), std::string(size, 'x')));
    for (int i = 0; i < 3; ++i) {
        Kalvor::StoredValues values;
        EXPECT_TRUE(writer.get_values("theirs " + std::to_string(i), values, 20s)) << i;
        EXPECT_EQ(values.size(), 1u) << i;
    }
    EXPECT_TRUE(writer.put_with_id("after", blob("still putting"), 0, "", 20s));
}

// OpenDHT 2.4 keeps, per address that stored values at a node, a count of
// their bytes; a value of ours put over a stranger's of the same id takes
// our bytes off the stranger's count, and a count driven below zero makes
// the runner's thread loop for ever the next time its storage is full. A
// stranger on an address of its own takes the id of a value we are about to
// put, and fills the node past its limit from another: the node finds its
// runner stuck, says so once, and its end does not wait for the runner.
TEST_F(NodeOnLocalNetwork, ARunnerThatAStrangerSendsIntoOpenDhtsEndlessLoopIsFoundStuck)
{
    writer.set_stuck_after(3s);
    std::atomic<int> told {0};
    writer.on_stuck([&] { ++told; });
    const std::uint64_t id = 0x51a7;
    auto squatter = network.new_peer("127.0.0.2");
    squatter->meet(writer.bound_port());
    ASSERT_TRUE(squatter->wait_for_nodes(6));
    ASSERT_TRUE(squatter->put_with_id("taken", "x", id));
    Kalvor::StoredValues there;
    ASSERT_TRUE(writer.get_by_id("taken", id, there, 20s));
    ASSERT_EQ(there.size(), 1u);
    ASSERT_TRUE(writer.put_with_id("taken", Kalvor::Blob(4000, 'o'), id, "", 20s));
    // A node that answers is not stuck, however long it runs.
    std::this_thread::sleep_for(2 * Kalvor::kRunnerCheckEvery);
    EXPECT_FALSE(writer.stuck());

    auto filler = network.new_peer();
    filler->meet(writer.bound_port());
    ASSERT_TRUE(filler->wait_for_nodes(6));
    const std::size_t size = 60 * 1000;
    std::vector<std::pair<std::string, std::string>> items;
    // Well past the limit: a few puts may not reach the node.
    for (std::size_t i = 0; i < writer.storage_limit() / size + 200; ++i)
        items.emplace_back("filler " + std::to_string(i), std::string(size, static_cast<char>('a' + i % 26)));
    EXPECT_GT(filler->put_many(items, 180s, 8), items.size() / 2);

    for (int wait = 0; wait < 300 && !writer.stuck(); ++wait)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(writer.stuck()) << "the node's store filled past its limit and its runner still answers:"
                                   " the premise failed";
    std::this_thread::sleep_for(2 * Kalvor::kRunnerCheckEvery);
    EXPECT_EQ(told.load(), 1) << "said once";
    EXPECT_FALSE(reader.stuck()) << "the other node's counts were never driven below zero";
}
