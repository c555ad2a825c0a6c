// SPDX-License-Identifier: GPL-3.0-or-later
// Real daemons putting values under the ids of their names: however many hold
// a message, the channel and the message key keep one copy of it; plain
// peers, whose values carry random ids and no label, read ours and are read;
// and a peer that took those ids first with other data censors nothing.
#include "bildirim.h"
#include "local_network.h"
#include "node.h"
#include "private_network.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

using Names = std::vector<std::string>;

// How often each value (as text) stands under `key` for a plain reader.
std::map<std::string, std::size_t> counted(const std::vector<std::string>& values)
{
    std::map<std::string, std::size_t> counts;
    for (const std::string& value : values)
        ++counts[value];
    return counts;
}

// Waits until `done()` holds, checking about every 200 ms. False on time-out.
template <typename Done>
bool wait_until(Done&& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(200ms);
    }
}

// One of our nodes, joined to the test's network, for what a plain peer
// cannot do: see the ids and labels of values, and plant values with an id.
class Inspector {
public:
    explicit Inspector(LocalNetwork& network)
    {
        node.run(0, "127.0.0.1", std::to_string(network.dht().bootstrap_port()));
    }
    Kalvor::StoredValues values(const std::string& key)
    {
        Kalvor::StoredValues values;
        EXPECT_TRUE(node.get_values(key, values, 30s)) << key;
        return values;
    }
    Kalvor::Node node;
};

TEST(SharedValues, ThreeDaemonsWithTheSameStorePutOneCopyOfEachValueAndPlainPeersReadBothWays)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalNetwork network(6);
    const auto held = random_messages(12, 1, 3000, 71);
    // What a peer of the plain kind publishes: random ids, no label.
    const auto plain = random_messages(1, 10, 2000, 72);
    ASSERT_TRUE(network.publish(plain[0]));
    for (int i = 0; i < 3; ++i)
        network.add_daemon(held);

    Names everything = names_of(held);
    everything.push_back(plain[0].name);
    ASSERT_TRUE(network.wait_for_stores(everything, 90s)) << network.output_of(0);
    // Every name on the channel, then long enough for each daemon to have
    // published whatever its reads would make it publish.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto channel = counted(network.peer().get(bildirim::BILDIRIM_ANAHTAR));
            return std::all_of(everything.begin(), everything.end(),
                               [&](const std::string& name) { return channel.count(name) != 0; });
        },
        60s));
    for (std::size_t d = 0; d < network.daemon_count(); ++d)
        ASSERT_TRUE(network.wait_for_cycles(d, 3, 90s)) << network.daemon(d).errors();

    // A plain reader: each name once under the channel key, one copy of
    // each content under its message key, and nothing else.
    const auto channel = counted(network.peer().get(bildirim::BILDIRIM_ANAHTAR));
    EXPECT_EQ(channel.size(), everything.size());
    for (const std::string& name : everything)
        EXPECT_EQ(channel.count(name) ? channel.at(name) : 0, 1u) << name;
    for (const Message& message : held) {
        const auto copies = network.peer().get(message.name);
        EXPECT_EQ(copies, std::vector<std::string> {message.content}) << message.name;
    }

    // Ours under the name's id (announcements with their piece label);
    // the plain peer's as it put it.
    Inspector inspector(network);
    for (const Kalvor::StoredValue& value : inspector.values(bildirim::BILDIRIM_ANAHTAR)) {
        const std::string name = text(value.data);
        if (name == plain[0].name) {
            EXPECT_EQ(value.label, "") << name;
            continue;
        }
        EXPECT_EQ(value.id, Kalvor::value_id_of(name)) << name;
        EXPECT_EQ(value.label, Kalvor::piece_label_of(name)) << name;
    }
    for (const Message& message : held) {
        const auto values = inspector.values(message.name);
        ASSERT_EQ(values.size(), 1u) << message.name;
        EXPECT_EQ(values[0].id, Kalvor::value_id_of(message.name));
        EXPECT_EQ(values[0].label, "");
    }
    for (std::size_t d = 0; d < network.daemon_count(); ++d)
        EXPECT_EQ(network.daemon(d).errors(), "") << d;
}

TEST(SharedValues, IdsTakenOnBothKeysOfAMessageDoNotKeepItFromANewDaemon)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalNetwork network(6);
    const auto messages = random_messages(1, 10, 2000, 73);
    const Message& message = messages[0];
    const std::uint64_t id = Kalvor::value_id_of(message.name);
    ASSERT_NE(id, 0u);

    // Planted before any daemon starts: the ids our daemons will put, with
    // other data, so our puts of them "succeed" and store nothing.
    Inspector taker(network);
    const std::string forged_name = "not/a/name";
    const std::string forged_content = "not the content of that name";
    ASSERT_TRUE(taker.node.put_with_id(bildirim::BILDIRIM_ANAHTAR, blob(forged_name), id,
                                          Kalvor::piece_label_of(message.name), 30s));
    ASSERT_TRUE(taker.node.put_with_id(message.name, blob(forged_content), id, "", 30s));

    const std::size_t holder = network.add_daemon(messages);
    const std::size_t newcomer = network.add_daemon();
    ASSERT_TRUE(network.wait_for_stores(names_of(messages), 90s, {newcomer}))
        << network.daemon(holder).errors() << network.output_of(newcomer);
    // A few more cycles: the holder must not put the message again.
    ASSERT_TRUE(network.wait_for_cycles(holder, 3, 90s)) << network.daemon(holder).errors();

    const std::string errors = network.daemon(holder).errors();
    const std::string suffix = " is held by other data; put under a random id\n";
    EXPECT_EQ(count_occurrences(errors, "hata: the value id of " + message.name + " under key " +
                                            message.name + suffix),
              1u)
        << errors;
    EXPECT_EQ(count_occurrences(errors, "hata: the value id of " + message.name + " under key " +
                                            bildirim::BILDIRIM_ANAHTAR + suffix),
              1u)
        << errors;
    // The other value under the channel key is no message name: each
    // cycle drops it, in one line, and that is the only other line.
    const std::string dropped = "hata: dropped 1 value under the channel key that is no message name (1 not 64 bytes long)\n";
    EXPECT_EQ(count_occurrences(errors, "hata: "), 2u + count_occurrences(errors, dropped)) << errors;
    EXPECT_LE(count_occurrences(errors, dropped), cycles_in(network.output_of(holder))) << errors;
    EXPECT_EQ(count_occurrences(network.output_of(holder), "1:isim besleme\n"), 1u);

    // Ours stands under a drawn id beside the taken one. Under the
    // taken id the nodes that held it first keep the other value, those
    // that joined later may hold ours; a get keeps whichever value of an id
    // reaches it first, so a reader sees one of the two there, never more.
    const auto drawn = [&](const std::string& key, const std::string& data) {
        std::size_t ours = 0;
        for (const Kalvor::StoredValue& value : taker.values(key))
            if (text(value.data) == data && value.id != id)
                ++ours;
        return ours;
    };
    EXPECT_EQ(drawn(bildirim::BILDIRIM_ANAHTAR, message.name), 1u);
    EXPECT_EQ(drawn(message.name, message.content), 1u);
    const auto seen_by_a_plain_peer = [&](const std::string& key, const std::string& ours,
                                          const std::string& forged) {
        const auto values = counted(network.peer().get(key));
        EXPECT_GE(values.count(ours) ? values.at(ours) : 0, 1u) << key;
        std::size_t others = 0;
        for (const auto& [value, copies] : values)
            if (value != ours && value != forged)
                others += copies;
        EXPECT_EQ(others, 0u) << key;
    };
    seen_by_a_plain_peer(bildirim::BILDIRIM_ANAHTAR, message.name, forged_name);
    seen_by_a_plain_peer(message.name, message.content, forged_content);
}

}  // namespace
