// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the channel in pieces, against a real OpenDHT network on loopback:
// labelled and unlabelled announcements both come back, each value once, in
// a stable order.
#include "channel_read.h"
#include "local_dht.h"
#include "local_network.h"
#include "node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using bildirim_test::LocalDht;
using namespace std::chrono_literals;

const std::string kChannel = "torvek-bildirim";

Kalvor::Blob blob(const std::string& text)
{
    return Kalvor::Blob(text.begin(), text.end());
}

std::vector<std::string> texts(const Kalvor::BlobList& list)
{
    std::vector<std::string> out;
    for (const auto& data : list)
        out.emplace_back(data.begin(), data.end());
    return out;
}

class ChannelRead : public testing::Test {
protected:
    void SetUp() override
    {
        writer.run(0, "127.0.0.1", std::to_string(network.bootstrap_port()));
        reader.run(0, "127.0.0.1", std::to_string(network.bootstrap_port()));
    }

    // Announces `name` as our daemons do: its id, its piece label.
    void announce(const std::string& name)
    {
        ASSERT_TRUE(writer.put_with_id(kChannel, blob(name), Kalvor::value_id_of(name),
                                       Kalvor::piece_label_of(name), 30s));
    }

    LocalDht network {6};
    Kalvor::Node writer;
    Kalvor::Node reader;
};

TEST_F(ChannelRead, LabelledAndUnlabelledAnnouncementsAreAllReadOnceInAStableOrder)
{
    const auto messages = bildirim_test::random_messages(300, 1, 8, 11);
    std::vector<std::string> expected;
    for (const auto& message : messages) {
        announce(message.name);
        expected.push_back(message.name);
    }
    announce(messages[0].name);  // again: same id, same data, one value

    // What plain peers put: random ids, no label; twice the same name from
    // two of them is two values, and a reader of the old kind lists both.
    auto peer = network.new_peer();
    const auto plain = bildirim_test::random_messages(3, 1, 8, 12);
    for (const auto& message : plain) {
        ASSERT_TRUE(peer->put(kChannel, message.name));
        expected.push_back(message.name);
    }
    ASSERT_TRUE(writer.put(kChannel, blob(plain[0].name), {}));
    expected.push_back(plain[0].name);
    // Any bytes are a value, but only a message name is read.
    ASSERT_TRUE(peer->put(kChannel, "not a name"));
    ASSERT_TRUE(peer->put(kChannel, std::string(64, 'A')));
    // What OpenDHT's dhtnode tool puts: a label of its own, "text/plain".
    const auto tool = bildirim_test::message_of("put with the dhtnode tool");
    ASSERT_TRUE(writer.put_with_id(kChannel, blob(tool.name), 0, "text/plain", 30s));
    expected.push_back(tool.name);
    std::sort(expected.begin(), expected.end());

    bildirim::ChannelReadReport report;
    const auto read = texts(bildirim::read_channel(reader, kChannel, {}, &report));
    EXPECT_EQ(read, expected);
    EXPECT_TRUE(report.complete) << report.rounds << " rounds, " << report.gets << " requests, "
                                 << report.failed << " failed";
    EXPECT_EQ(report.failed, 0u);
    EXPECT_GE(report.gets, 34u) << "16 labelled pieces and their id lists, and the two foreign pieces";
    EXPECT_EQ(report.dropped.total(), 2u);
    EXPECT_EQ(report.dropped.length, 1u);
    EXPECT_EQ(report.dropped.upper_case, 1u);

    // Each name once, with every value that carries it.
    const auto names = bildirim::read_channel_names(reader, kChannel);
    std::size_t carriers = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        carriers += names[i].values.size();
        if (i > 0) {
            EXPECT_LT(names[i - 1].name, names[i].name);
        }
    }
    EXPECT_EQ(carriers, expected.size());
    EXPECT_EQ(names.size(), expected.size() - 1) << "plain[0] stands under two ids";

    const auto again = texts(bildirim::read_channel(reader, kChannel));
    EXPECT_EQ(again, read) << "the same channel reads the same";

    const auto values = bildirim::read_channel_values(reader, kChannel);
    ASSERT_EQ(values.size(), expected.size());
    for (const auto& value : values) {
        const std::string name(value.data.begin(), value.data.end());
        if (value.label.empty() || value.label == "text/plain")
            continue;
        EXPECT_EQ(value.label, Kalvor::piece_label_of(name));
        EXPECT_EQ(value.id, Kalvor::value_id_of(name));
    }
}

TEST_F(ChannelRead, AnEmptyChannelIsOneRoundOfEmptyPiecesAndTheirIdLists)
{
    bildirim::ChannelReadReport report;
    EXPECT_TRUE(bildirim::read_channel(reader, "an empty key", {}, &report).empty());
    EXPECT_TRUE(report.complete);
    EXPECT_EQ(report.rounds, 1u);
    EXPECT_EQ(report.gets, 34u) << "16 labelled pieces, their id lists, the two foreign pieces";
}

TEST(ChannelReadOffline, ANetworkThatAnswersNothingEndsTheReadIncompleteAfterItsFirstFailures)
{
    Kalvor::Node idle;  // never run: every get fails at once
    const struct {
        std::size_t unanswered_limit;
        std::size_t gets;
    } cases[] = {{2, 2}, {5, 5}, {0, 1}};
    for (const auto& c : cases) {
        bildirim::ChannelReadLimits limits;
        limits.unanswered_limit = c.unanswered_limit;
        bildirim::ChannelReadReport report;
        EXPECT_TRUE(bildirim::read_channel(idle, kChannel, limits, &report).empty());
        EXPECT_FALSE(report.complete);
        EXPECT_EQ(report.rounds, 1u);
        // Pieces go one at a time until one has come back: each failure is
        // one request, and the read stops at the limit.
        EXPECT_EQ(report.gets, c.gets) << c.unanswered_limit;
        EXPECT_EQ(report.failed, c.gets) << c.unanswered_limit;
    }
}

}  // namespace
