// SPDX-License-Identifier: GPL-3.0-or-later
// Values with ids and labels of their own, against a real OpenDHT network on
// loopback: what the storing nodes keep, and what a filtered read returns.
#include "local_dht.h"
#include "node.h"
#include "test_bytes.h"
#include "two_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace {

using bildirim_test::blob;
using bildirim_test::text;
using namespace std::chrono_literals;

// "label:data" of each value, sorted, for comparing whole reads.
std::vector<std::string> described(const Kalvor::StoredValues& values)
{
    std::vector<std::string> out;
    for (const auto& value : values)
        out.push_back(value.label + ":" + text(value.data));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ValueIdOfAName, IsTheFirstSixteenHexDigitsBigEndian)
{
    const struct {
        std::string name;
        std::uint64_t id;
    } cases[] = {
        {"0123456789abcdef" + std::string(48, '0'), 0x0123456789abcdefull},
        {"ffffffffffffffff", 0xffffffffffffffffull},
        {"FEDCBA9876543210tail", 0xfedcba9876543210ull},
        {"0000000000000001", 1},
        {"0123456789abcde", 0},             // too short
        {"0123456789abcdeg0000", 0},        // not hex within the sixteen
        {"", 0},
        {std::string("01234567\0" "9abcdef", 16), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Kalvor::value_id_of(c.name), c.id) << c.name;
}

TEST(PieceLabelOfAName, IsItsFirstLowerCaseHexDigit)
{
    EXPECT_EQ(Kalvor::piece_label_of("0abc"), "0");
    EXPECT_EQ(Kalvor::piece_label_of("f"), "f");
    EXPECT_EQ(Kalvor::piece_label_of("9"), "9");
    EXPECT_EQ(Kalvor::piece_label_of("A123"), "");
    EXPECT_EQ(Kalvor::piece_label_of("g"), "");
    EXPECT_EQ(Kalvor::piece_label_of(""), "");
}

class IdentifiedValues : public bildirim_test::TwoNodes {};

TEST_F(IdentifiedValues, SameIdAndDataFromTwoNodesIsStoredOnce)
{
    const std::uint64_t id = 0x1122334455667788ull;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(first.put_with_id("shared-id", blob("payload"), id, "1", 30s));
        ASSERT_TRUE(second.put_with_id("shared-id", blob("payload"), id, "1", 30s));
    }
    Kalvor::StoredValues values;
    auto peer = network.new_peer();
    EXPECT_EQ(peer->get("shared-id"), std::vector<std::string> {"payload"})
        << "a plain peer sees the one copy";
    ASSERT_TRUE(first.get_values("shared-id", values, 30s));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].id, id);
    EXPECT_EQ(values[0].label, "1");
}

TEST_F(IdentifiedValues, AReadByIdReturnsTheValueThatTookTheIdFirst)
{
    const std::uint64_t id = 0x0badc0ffee000001ull;
    ASSERT_TRUE(first.put_with_id("contested", blob("first taker"), id, "", 30s));
    // Our put of the same id reports success, yet changes nothing.
    EXPECT_TRUE(second.put_with_id("contested", blob("ours"), id, "", 30s));
    ASSERT_TRUE(second.put_with_id("contested", blob("other id"), id + 1, "", 30s));

    // The writer's own node may keep its copy (it is a storing node too on
    // a small network), but the nodes that had the first taker keep it, so a
    // read by id shows it: that is how a publisher learns it lost the id.
    Kalvor::StoredValues values;
    ASSERT_TRUE(second.get_by_id("contested", id, values, 30s));
    const auto seen = described(values);
    EXPECT_NE(std::find(seen.begin(), seen.end(), ":first taker"), seen.end());
    for (const auto& value : values)
        EXPECT_EQ(value.id, id);
    auto peer = network.new_peer();
    const auto plain = peer->get("contested");
    EXPECT_NE(std::find(plain.begin(), plain.end(), "first taker"), plain.end());
    ASSERT_TRUE(second.get_by_id("contested", id + 1, values, 30s));
    EXPECT_EQ(described(values), std::vector<std::string> {":other id"});
    ASSERT_TRUE(second.get_by_id("contested", id + 2, values, 30s));
    EXPECT_TRUE(values.empty());
}

TEST_F(IdentifiedValues, ALabelledReadReturnsOnlyItsPiece)
{
    ASSERT_TRUE(first.put_with_id("pieces", blob("a0"), 10, "0", 30s));
    ASSERT_TRUE(first.put_with_id("pieces", blob("b0"), 11, "0", 30s));
    ASSERT_TRUE(first.put_with_id("pieces", blob("a1"), 12, "1", 30s));
    ASSERT_TRUE(first.put_with_id("pieces", blob("labelless"), 13, "", 30s));
    // Values as plain peers put them: random ids, no label.
    ASSERT_TRUE(first.put("pieces", blob("plain node"), {}));
    auto peer = network.new_peer();
    ASSERT_TRUE(peer->put("pieces", "plain peer"));

    const struct {
        std::string label;
        std::vector<std::string> expected;
    } cases[] = {
        {"0", {"0:a0", "0:b0"}},
        {"1", {"1:a1"}},
        {"2", {}},
        {"", {":labelless", ":plain node", ":plain peer"}},
    };
    for (const auto& c : cases) {
        Kalvor::StoredValues values;
        ASSERT_TRUE(second.get_labelled("pieces", c.label, values, 30s)) << c.label;
        EXPECT_EQ(described(values), c.expected) << "label \"" << c.label << "\"";
    }
    Kalvor::StoredValues all;
    ASSERT_TRUE(second.get_values("pieces", all, 30s));
    EXPECT_EQ(all.size(), 6u);

    // The ids alone, per label: the list of the first node that answered
    // (OpenDHT 2.4 drops every later answer of a query of ids), so a node
    // that missed a put may leave an id out, but no id of another piece
    // comes.
    std::promise<std::vector<std::uint64_t>> ids;
    auto got = ids.get_future();
    second.get_ids("pieces", "0", [&ids](bool ok, std::vector<std::uint64_t> found) {
        ids.set_value(ok ? found : std::vector<std::uint64_t> {999});
    });
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    const auto listed = got.get();
    EXPECT_FALSE(listed.empty());
    for (const std::uint64_t id : listed)
        EXPECT_TRUE(id == 10 || id == 11) << id;
}

TEST_F(IdentifiedValues, ReceiveBuffersOfTheRunnersSocketsGrow)
{
    // The runner binds IPv4 and, where there is one, IPv6.
    const int adjusted = first.enlarge_receive_buffers(1 << 20);
    EXPECT_GE(adjusted, 1);
    EXPECT_LE(adjusted, 2);
    Kalvor::StoredValues values;
    ASSERT_TRUE(first.put_with_id("after", blob("x"), 1, "0", 30s));
    EXPECT_TRUE(second.get_labelled("after", "0", values, 30s));
    EXPECT_EQ(values.size(), 1u) << "the node works as before";
    Kalvor::Node idle;
    EXPECT_EQ(idle.enlarge_receive_buffers(1 << 20), 0);
}

TEST(IdentifiedValuesOffline, CallbacksReportFailureWhenTheNodeIsNotRunning)
{
    Kalvor::Node idle;
    EXPECT_FALSE(idle.put_with_id("k", blob("x"), 1, "0", 5s));
    Kalvor::StoredValues values;
    EXPECT_FALSE(idle.get_labelled("k", "0", values, 5s));
    EXPECT_FALSE(idle.get_by_id("k", 1, values, 5s));
}

}  // namespace
