// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the channel in pieces, against a real OpenDHT network on loopback:
// labelled and unlabelled announcements both come back, each value once, in
// a stable order.
#include "channel_read.h"
#include "local_dht.h"
#include "local_network.h"
#include "node.h"
#include "silent_network.h"
#include "temp_dir.h"
#include "test_bytes.h"
#include "two_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

using bildirim_test::blob;
using bildirim_test::texts;
using namespace std::chrono_literals;

const std::string kChannel = "torvek-bildirim";

// One node announces, the other reads, on a network of seven nodes.
class ChannelRead : public bildirim_test::TwoNodes {
protected:
    ChannelRead() : TwoNodes(6) {}

    // Announces `name` as our daemons do: its id, its piece label.
    void announce(const std::string& name)
    {
        ASSERT_TRUE(writer.put_with_id(kChannel, blob(name), Kalvor::value_id_of(name),
                                       Kalvor::piece_label_of(name), 30s));
    }

    // Announces `count` random names (drawn from `seed`); them, sorted.
    std::vector<std::string> announce_random(std::size_t count, unsigned seed)
    {
        std::vector<std::string> names;
        for (const auto& message : bildirim_test::random_messages(count, 1, 8, seed)) {
            announce(message.name);
            names.push_back(message.name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The names a read of the channel brings, in its order.
    std::vector<std::string> read_names(const bildirim::ChannelReadLimits& limits, bildirim::ChannelReadReport& report)
    {
        std::vector<std::string> read;
        for (const auto& name : bildirim::read_channel_names(reader, kChannel, limits, &report))
            read.push_back(name.name);
        return read;
    }

    Kalvor::Node& writer = first;
    Kalvor::Node& reader = second;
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

    // A channel that was small at the last read is listed whole, then read
    // with one plain get; one that has grown past the small size since, one
    // not known to be small, or one read in pieces only, is read in pieces
    // and reads the same. A plain get asks every storing node for each value
    // at once: never on a channel that the list shows large.
    const struct {
        std::size_t small_channel;
        bool known_small;  // the view says the last read found it empty
        std::size_t least_gets, most_gets;
        const char* why;
    } ways[] = {
        {512, true, 2, 2, "the whole channel's id list, then one plain get of it"},
        {100, true, 35, 1000, "an id list showing more than 100 values, then the 16 labelled pieces and their "
                              "id lists, and the two foreign pieces"},
        {512, false, 34, 1000, "not known to be small: the pieces, their id lists, the two foreign pieces"},
        {0, true, 34, 1000, "16 labelled pieces and their id lists, and the two foreign pieces"},
    };
    std::vector<std::string> read;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.why);
        bildirim::ChannelReadLimits limits;
        limits.small_channel = way.small_channel;
        limits.use_view = false;
        // One storing node's list: one that missed puts may show the
        // channel small, and then the get is right.
        std::optional<std::size_t> listed;
        limits.edit_channel_list = [&](std::vector<std::uint64_t>& ids) { listed = ids.size(); };
        bildirim::ChannelView view;
        view.known = way.known_small;
        if (way.known_small)
            view.lists_read_at = bildirim::ChannelView::Clock::now();  // a read its lists vouched for
        bildirim::ChannelReadReport report;
        read.clear();
        for (const auto& name : bildirim::read_channel_names(reader, kChannel, limits, &report, &view))
            read.insert(read.end(), name.values.size(), name.name);
        EXPECT_EQ(read, expected);
        EXPECT_TRUE(report.complete) << report.rounds << " rounds, " << report.gets << " requests, "
                                     << report.failed << " failed";
        EXPECT_EQ(report.failed, 0u);
        EXPECT_GE(report.gets, way.least_gets);
        EXPECT_LE(report.gets, way.most_gets);
        const bool small = listed && *listed <= way.small_channel;
        EXPECT_EQ(report.gets - report.id_lists - report.pieces - report.by_id, small ? 1u : 0u)
            << "plain gets, with " << (listed ? std::to_string(*listed) : "no") << " ids listed";
        EXPECT_EQ(report.dropped.total(), 2u);
        EXPECT_EQ(report.dropped.length, 1u);
        EXPECT_EQ(report.dropped.upper_case, 1u);
    }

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

// OpenDHT asks each storing node for every value of a piece at once, and a
// node answers at most 1,024 requests a second from one address: a whole
// read of a larger piece brings what the nodes answered first, and every
// whole read again the same part (at 50,000 names the read came back with
// 56 % and called itself complete). Here every value of odd id of piece "0"
// is lost on its way in every whole read. A piece whose lists name more
// than the limit is read whole once and completed by reads by id; one
// within it is read whole again while that brings anything, at most
// kMostWholeReadsOfAPiece times, and then completed the same way (before
// that cap it was read whole until the rounds ran out, never complete).
TEST_F(ChannelRead, APieceTooLargeToBeAnsweredAtOnceIsCompletedByReadsById)
{
    std::vector<std::string> names;
    std::size_t lost = 0;
    for (int i = 0; names.size() < 300 && i < 20000; ++i) {
        const std::string name = bildirim_test::message_of("large piece " + std::to_string(i)).name;
        if (Kalvor::piece_label_of(name) != "0")
            continue;
        announce(name);
        names.push_back(name);
        lost += Kalvor::value_id_of(name) % 2;
    }
    ASSERT_EQ(names.size(), 300u);
    ASSERT_GT(lost, bildirim::ChannelReadLimits {}.single_fetch_limit) << "too few lost for a whole read again";
    std::sort(names.begin(), names.end());

    const struct {
        std::size_t whole_piece_limit;
        std::size_t pieces_read_whole;
        const char* why;
    } ways[] = {
        {250, 18, "larger than the limit: read whole once, the rest by id"},
        {300, 18 + bildirim::kMostWholeReadsOfAPiece - 1,
         "within the limit: read whole as often as a piece may be, the same half each time, then the rest by id"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.why);
        // A fresh reading node, as a first read has: on the node of the row
        // before, this row's lists were seen to name only a few of the lost
        // values (OpenDHT's search cache serves listens only, so a list is
        // not answered from it; the cause is not known).
        reader.renew();
        bildirim::ChannelReadLimits limits;
        limits.whole_piece_limit = way.whole_piece_limit;
        limits.values_per_second = 4000;  // the pace is not what this is about
        limits.lose_from_piece = [](const std::string& label, std::uint64_t id) { return label == "0" && id % 2 == 1; };
        // A list is one storing node's, which may have missed a put: what
        // no list names and every whole read loses cannot be read.
        std::set<std::uint64_t> listed;
        limits.edit_list = [&](const std::string& label, std::vector<std::uint64_t>& ids) {
            if (label == "0")
                listed.insert(ids.begin(), ids.end());
        };
        bildirim::ChannelReadReport report;
        const std::vector<std::string> read = read_names(limits, report);
        EXPECT_TRUE(report.complete) << report.rounds << " rounds, " << report.failed << " failed";
        {
            std::vector<std::string> readable;
            std::size_t lost_listed = 0;
            for (const auto& name : names) {
                const std::uint64_t id = Kalvor::value_id_of(name);
                if (id % 2 == 0 || listed.count(id) != 0)
                    readable.push_back(name);
                lost_listed += id % 2 == 1 && listed.count(id) != 0 ? 1 : 0;
            }
            EXPECT_GE(lost_listed + 5, lost) << "the lists left out more than a few";
            EXPECT_EQ(read, readable) << read.size() << " of " << names.size() << " read";
            EXPECT_EQ(report.pieces, way.pieces_read_whole);
            EXPECT_EQ(report.by_id, lost_listed);
        }
    }
}

// A piece far below its siblings is read whole again, since it missed
// values, whatever its list said; but a stranger can make the siblings large
// (names of our shape in nine of the sixteen labels), and then every honest
// piece stays far below them. Each is read whole twice at most: once a
// second whole read brings nothing new it stands as read, and the read is
// complete. (Before, such pieces were read whole round after round until
// the rounds ran out and the read said it was incomplete, every cycle.)
TEST_F(ChannelRead, PiecesFarBelowTheirSiblingsSettleOnceAWholeReadBringsNothingNew)
{
    std::vector<std::string> names = announce_random(96, 41);
    std::mt19937_64 random(43);
    const char* const hex = "0123456789abcdef";
    for (unsigned label = 0; label < 9; ++label)
        for (int i = 0; i < 70; ++i) {
            std::string name(1, hex[label]);
            while (name.size() < 64)
                name += hex[random() % 16];
            announce(name);
            names.push_back(name);
        }
    std::sort(names.begin(), names.end());

    bildirim::ChannelReadLimits limits;
    limits.values_per_second = 4000;  // the pace is not what this is about
    bildirim::ChannelReadReport report;
    const std::vector<std::string> read = read_names(limits, report);
    EXPECT_TRUE(report.complete) << report.rounds << " rounds, " << report.pieces << " pieces read whole";
    EXPECT_EQ(read, names) << read.size() << " of " << names.size() << " read";
    EXPECT_LE(report.pieces, 18u + 7u * 2u) << "a small piece was read whole more than three times";
}

// OpenDHT asks each storing node for every value of a piece at once, so a
// whole read spaces its pieces by what they hold: by any start, the values
// of the pieces begun before it stay within the pace's seconds so far and
// a quarter second of credit. The read still comes back whole, within its time
// bound grown by what the pace takes, and one that takes
// longer than kProgressEvery says how far it has come, against what the id
// lists made it expect.
TEST_F(ChannelRead, AWholeReadSpacesItsPiecesByTheValuesTheyHoldAndSaysHowFarItHasCome)
{
    constexpr std::size_t kNames = 400;
    const std::vector<std::string> names = announce_random(kNames, 31);
    bildirim::ChannelReadLimits limits;
    limits.small_channel = 0;
    // 400 values at 25 a second: 16 s, so that reports come while the
    // lists lost below are still out (they are asked for again in a
    // later round), when what was read is no estimate yet.
    limits.values_per_second = 25;
    // Far shorter than the pace takes: the pace is never why a read runs
    // out of time.
    limits.total_timeout = 3s;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> starts;
    limits.before_piece = [&](const std::string&, std::size_t values) {
        starts.emplace_back(std::chrono::steady_clock::now(), values);
    };
    // What the labelled lists that came back hold, as each report is made:
    // the estimate is checked against them, not against the channel, since
    // one list is one storing node's and may itself be short.
    std::map<std::string, std::size_t> listed;
    limits.edit_list = [&](const std::string& label, std::vector<std::uint64_t>& ids) {
        if (label.size() == 1)
            listed[label] = std::max(listed[label], ids.size());
    };
    struct Told {
        bildirim::ReadProgress progress;
        std::size_t lists;
        std::size_t listed;
    };
    std::vector<Told> progress;
    limits.progress = [&](const bildirim::ReadProgress& now) {
        std::size_t sum = 0;
        for (const auto& entry : listed)
            sum += entry.second;
        progress.push_back({now, listed.size(), sum});
    };
    // Three lists in four lost the first time: what the read expects is
    // still the channel, not the quarter of it that was listed.
    std::set<std::string> lost;
    std::size_t lists_seen = 0;
    limits.lose_list = [&](const std::string& label) {
        return lists_seen++ % 4 != 0 && lost.insert(label).second;
    };
    bildirim::ChannelReadReport report;
    const std::vector<std::string> read = read_names(limits, report);
    EXPECT_EQ(read, names);
    EXPECT_TRUE(report.complete);
    ASSERT_GE(starts.size(), 18u);
    std::size_t before = 0;
    for (const auto& [at, values] : starts) {
        const double seconds = std::chrono::duration<double>(at - starts.front().first).count();
        EXPECT_LE(static_cast<double>(before),
                  limits.values_per_second * (seconds + std::chrono::duration<double>(bildirim::kWholeReadCredit).count()) +
                      1.0)
            << "a piece began " << seconds << " s into the read after pieces of " << before << " values";
        before += values;
    }
    EXPECT_GT(before, 2 * static_cast<std::size_t>(limits.values_per_second)) << "too few values to show the pace";
    ASSERT_FALSE(progress.empty()) << "a read of " << kNames << " values at 25 a second told nothing";
    EXPECT_GE(lost.size(), 10u) << "the lists were not lost as the test means";
    bool estimated = false;
    for (const auto& [told, lists, sum] : progress) {
        EXPECT_GE(told.seconds, std::chrono::duration<double>(bildirim::kProgressEvery).count());
        EXPECT_GT(told.values, 0u);
        EXPECT_LE(told.values, kNames);
        EXPECT_LE(told.expected, 2 * kNames);
        EXPECT_GE(told.expected, told.values) << "an estimate below what was read";
        if (lists == 0 || lists >= 16)
            continue;
        // Lists still out hold what the ones back hold on average: with half
        // of them back or fewer, their sum alone falls short of this.
        estimated = estimated || 2 * lists <= 16;
        EXPECT_GE(told.expected * lists, sum * 16 * 3 / 4)
            << told.expected << " expected with " << lists << " lists back holding " << sum;
    }
    EXPECT_TRUE(estimated) << "no report came while most lists were out";
}

// Each whole piece is paced by what it holds, as its own id list tells:
// a stranger who fills one label, or the values without one, makes the
// read wait for those values once, not every piece for as many.
TEST_F(ChannelRead, AWholeReadPacesEachPieceByItsOwnSize)
{
    constexpr std::size_t kNames = 16;
    constexpr std::size_t kJunkUnderZero = 100;
    constexpr std::size_t kJunkUnlabelled = 50;
    const std::vector<std::string> names = announce_random(kNames, 37);
    for (std::size_t i = 0; i < kJunkUnderZero; ++i)
        ASSERT_TRUE(writer.put_with_id(kChannel, blob("junk under 0: " + std::to_string(i)), 0, "0", 30s));
    for (std::size_t i = 0; i < kJunkUnlabelled; ++i)
        ASSERT_TRUE(writer.put_with_id(kChannel, blob("junk: " + std::to_string(i)), 0, "", 30s));
    bildirim::ChannelReadLimits limits;
    limits.small_channel = 0;
    limits.values_per_second = 1e5;  // the pace is counted, not waited for
    std::map<std::string, std::size_t> first_paced;
    std::size_t paced = 0;
    limits.before_piece = [&](const std::string& label, std::size_t values) {
        first_paced.emplace(label, values);
        paced += values;
    };
    bildirim::ChannelReadReport report;
    const std::vector<std::string> read = read_names(limits, report);
    EXPECT_EQ(read, names);
    EXPECT_TRUE(report.complete);
    const std::size_t values = kNames + kJunkUnderZero + kJunkUnlabelled;
    EXPECT_EQ(report.dropped.total(), kJunkUnderZero + kJunkUnlabelled);
    EXPECT_EQ(first_paced.size(), 18u) << "every piece read whole";
    EXPECT_GE(first_paced["0"], kJunkUnderZero) << "the full label is paced by what it holds";
    EXPECT_GE(first_paced[""], kJunkUnlabelled) << "so are the values without a label";
    EXPECT_LE(paced, 2 * values) << "the other pieces were paced as the full one";
}

TEST_F(ChannelRead, AnEmptyChannelIsOneRoundOfPiecesThenOfOneGet)
{
    // The first read, knowing nothing, goes in pieces; the view it leaves
    // says the channel is small, so the next is one plain get; without the
    // plain get, the view's reading of what changed.
    const struct {
        std::size_t small_channel;
        std::size_t gets;
        const char* why;
    } ways[] = {
        {512, 36, "the 18 pieces and their id lists"},
        {512, 1, "the whole channel's id list, naming what the view holds: nothing to get"},
        {0, 18, "not read with one get, but by the view: the id lists of the 18 pieces"},
    };
    bildirim::ChannelView view;
    for (const auto& way : ways) {
        bildirim::ChannelReadLimits limits;
        limits.small_channel = way.small_channel;
        bildirim::ChannelReadReport report;
        EXPECT_TRUE(bildirim::read_channel_names(reader, "an empty key", limits, &report, &view).empty());
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(report.rounds, 1u);
        EXPECT_EQ(report.gets, way.gets) << way.why;
        EXPECT_TRUE(view.known);
    }
}

// A get's count proves nothing: the one plain get reads a channel only while
// a read its id lists vouched for found it small and no junk outnumbers its
// names, and it must bring back every name that read found.
TEST_F(ChannelRead, AChannelIsReadWithOneGetOnlyWhileItsListsShowItSmall)
{
    const std::vector<std::string> names = announce_random(10, 41);
    bildirim::ChannelView view;
    bildirim::ChannelReadLimits limits;
    const auto read = [&](bildirim::ChannelReadReport& report) {
        std::vector<std::string> got;
        for (const auto& name : bildirim::read_channel_names(reader, kChannel, limits, &report, &view))
            got.push_back(name.name);
        EXPECT_TRUE(report.complete);
        return got;
    };
    bildirim::ChannelReadReport report;
    EXPECT_EQ(read(report), names);
    EXPECT_GT(report.id_lists, 0u) << "the first read knows nothing: in pieces";
    EXPECT_EQ(read(report), names);
    // Unchanged: the channel's id list alone, unless the list was the
    // reader's own storage's (below).
    EXPECT_EQ(report.id_lists, 1u);
    EXPECT_EQ(report.gets, reader.stores_values_of(kChannel) ? 2u : 1u) << "small by its lists";

    // A name put since: the list shows it, and one plain get reads it.
    std::vector<std::string> grown = names;
    grown.push_back(bildirim_test::message_of("put since the last read").name);
    ASSERT_TRUE(writer.put_with_id(kChannel, blob(grown.back()), Kalvor::value_id_of(grown.back()),
                                   Kalvor::piece_label_of(grown.back()), 30s));
    std::sort(grown.begin(), grown.end());
    EXPECT_EQ(read(report), grown);
    EXPECT_EQ(report.gets, 2u) << "the id list, then one plain get";

    // A get cut short misses a name the lists showed: the read goes on.
    const std::string cut = bildirim_test::message_of("missed by a get cut short").name;
    view.values[Kalvor::value_id_of(cut)] = {cut, Kalvor::piece_label_of(cut)};
    EXPECT_EQ(read(report), grown);
    EXPECT_EQ(report.id_lists, 1u + 18u) << "the get did not bring every name: read by the lists";

    // Junk: once a read has met it, the channel is never read with the
    // plain get, which would bring every byte of it each time, where the
    // lists pay for it once; a list naming just what the view holds is the
    // read all the same.
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(writer.put_with_id(kChannel, blob("junk " + std::to_string(i)), 0, "", 30s));
    EXPECT_EQ(read(report), grown);
    EXPECT_EQ(report.dropped.total(), 15u);
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_EQ(read(report), grown);
        EXPECT_EQ(report.dropped.total(), 15u) << "the junk, remembered, is still counted";
        EXPECT_EQ(report.gets - report.id_lists - report.pieces - report.by_id, 0u) << "never one plain get";
        EXPECT_EQ(report.id_lists, reader.stores_values_of(kChannel) ? 1u + 18u : 1u);
    }
    // New junk: the list shows a change, and the lists of the pieces read it.
    ASSERT_TRUE(writer.put_with_id(kChannel, blob("more junk"), 0, "", 30s));
    EXPECT_EQ(read(report), grown);
    EXPECT_EQ(report.dropped.total(), 16u);
    EXPECT_EQ(report.gets - report.id_lists - report.pieces - report.by_id, 0u) << "never one plain get";
    EXPECT_EQ(report.id_lists, 1u + 18u);
}

// On a network where the reading node stores no value of the channel key, a
// small channel whose list names just what the last read found, junk or
// not, costs that one list: one request at each storing node, where the
// plain get asked each for every value, or the 18 lists of the pieces.
TEST(SmallChannelByItsList, ANameNewInTheListIsReadAndAnUnchangedListIsTheRead)
{
    bildirim_test::LocalDht network(20);
    const std::string port = std::to_string(network.bootstrap_port());
    Kalvor::Node writer;
    writer.run(0, "127.0.0.1", port);
    std::vector<std::string> names;
    for (const auto& message : bildirim_test::random_messages(10, 1, 8, 64)) {
        names.push_back(message.name);
        ASSERT_TRUE(writer.put_with_id(kChannel, blob(message.name), Kalvor::value_id_of(message.name),
                                       Kalvor::piece_label_of(message.name), 30s));
    }
    ASSERT_TRUE(writer.put_with_id(kChannel, blob("junk"), 0, "", 30s));
    std::sort(names.begin(), names.end());
    // A reading node that is not one of the key's storing nodes (most of a
    // large network's are not; here about two in three).
    std::unique_ptr<Kalvor::Node> reader;
    for (int tries = 0; tries < 10 && !reader; ++tries) {
        auto node = std::make_unique<Kalvor::Node>();
        node->run(0, "127.0.0.1", port);
        std::this_thread::sleep_for(500ms);
        if (!node->stores_values_of(kChannel))
            reader = std::move(node);
    }
    ASSERT_TRUE(reader) << "every reading node drawn stores values of the key";

    bildirim::ChannelView view;
    bildirim::ChannelReadReport report;
    const auto read = [&] {
        std::vector<std::string> got;
        for (const auto& name : bildirim::read_channel_names(*reader, kChannel, {}, &report, &view))
            got.push_back(name.name);
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(report.gets - report.id_lists - report.pieces - report.by_id, 0u) << "no plain get, for the junk";
        return got;
    };
    EXPECT_EQ(read(), names);
    EXPECT_GE(report.id_lists, 18u) << "the first read, in pieces";
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_EQ(read(), names);
        EXPECT_EQ(report.gets, 1u) << "the list alone";
        EXPECT_EQ(report.dropped.total(), 1u) << "the junk, remembered, is still counted";
    }
    const std::string fresh = bildirim_test::message_of("put after the reads").name;
    names.push_back(fresh);
    std::sort(names.begin(), names.end());
    // A list is one storing node's, and the one that answers first can lack
    // a put that a loaded machine let reach only some of them (until its
    // putter puts it again): the name is read once a list shows it.
    bool read_fresh = false;
    for (int tries = 0; tries < 5 && !read_fresh; ++tries) {
        SCOPED_TRACE(tries);
        ASSERT_TRUE(writer.put_with_id(kChannel, blob(fresh), Kalvor::value_id_of(fresh),
                                       Kalvor::piece_label_of(fresh), 30s));
        read_fresh = read() == names;
        if (read_fresh) {
            EXPECT_GE(report.id_lists, 1u + 18u) << "the list showed a change: the lists of the pieces";
        }
    }
    EXPECT_TRUE(read_fresh) << "no list showed the name put";
}

// An id list is the first answer that names any id, and a node that stores
// values of the key gives its own first: after an outage the daemon's node
// listed what it had stored before, and a small channel taken for unchanged
// by that list hid what the network came back with.
TEST_F(ChannelRead, ASmallChannelIsNotTakenForUnchangedByTheReadersOwnStorage)
{
    // A node with no peers keeps what it puts in its own storage.
    Kalvor::Node lone;
    lone.run(0, "", "");
    const std::string stale = bildirim_test::message_of("stored by the reader alone").name;
    EXPECT_FALSE(lone.put_with_id(kChannel, blob(stale), Kalvor::value_id_of(stale), Kalvor::piece_label_of(stale), 5s));
    ASSERT_TRUE(lone.stores_values_of(kChannel));
    EXPECT_FALSE(reader.stores_values_of("a key nobody put under"));

    const std::string fresh = bildirim_test::message_of("put on the network").name;
    announce(fresh);
    lone.ping({"127.0.0.1"}, std::to_string(network.bootstrap_port()));
    for (int i = 0; i < 100 && lone.contacts().good == 0; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_GT(lone.contacts().good, 0u);

    // The view: the stale name, small and vouched for by lists just now.
    bildirim::ChannelView view;
    view.known = true;
    view.lists_read_at = bildirim::ChannelView::Clock::now();
    view.next_whole_read_at = view.lists_read_at + 1h;
    view.values[Kalvor::value_id_of(stale)] = {stale, Kalvor::piece_label_of(stale)};
    bildirim::ChannelReadReport report;
    std::vector<std::string> read;
    for (const auto& name : bildirim::read_channel_names(lone, kChannel, {}, &report, &view))
        read.push_back(name.name);
    EXPECT_TRUE(std::find(read.begin(), read.end(), fresh) != read.end())
        << "the network's name not read: " << read.size() << " read, " << report.gets << " requests";
    EXPECT_TRUE(report.complete);
}

// The view kept from one read to the next, on a channel read in pieces (the
// small channel's single get is turned off): the first read is whole, the
// next ones ask for the id lists and read by id only what changed.
class ChannelReadByView : public ChannelRead {
protected:
    ChannelReadByView()
    {
        limits.small_channel = 0;
        for (const auto& message : bildirim_test::random_messages(100, 1, 8, 21))
            names.push_back(message.name);
    }

    std::vector<std::string> read(bildirim::ChannelReadReport& report, const bildirim::KnownNames* known = nullptr)
    {
        std::vector<std::string> read;
        for (const auto& name : bildirim::read_channel_names(reader, kChannel, limits, &report, &view, known))
            read.push_back(name.name);
        return read;
    }

    std::vector<std::string> sorted(std::vector<std::string> list)
    {
        std::sort(list.begin(), list.end());
        return list;
    }

    bildirim::ChannelReadLimits limits;
    bildirim::ChannelView view;
    std::vector<std::string> names;
};

TEST_F(ChannelReadByView, NamesPutSinceAreReadByIdAndNamesGoneLeaveTheView)
{
    for (const auto& name : names)
        announce(name);
    bildirim::ChannelReadReport report;
    EXPECT_EQ(read(report), sorted(names));
    EXPECT_TRUE(report.complete);
    EXPECT_GE(report.pieces, 18u) << "the first read is whole";
    EXPECT_EQ(view.values.size(), names.size());

    // Another peer announces five more; one name the view holds is gone from
    // the network (as a value that expired: it was never stored here).
    const auto more = bildirim_test::random_messages(5, 1, 8, 22);
    for (const auto& message : more) {
        announce(message.name);
        names.push_back(message.name);
    }
    const std::string gone = bildirim_test::message_of("expired since the last read").name;
    view.values[Kalvor::value_id_of(gone)] = {gone, Kalvor::piece_label_of(gone)};

    // The ids the lists name, and the view as the read found it.
    std::set<std::uint64_t> listed;
    limits.edit_list = [&](const std::string&, std::vector<std::uint64_t>& ids) {
        listed.insert(ids.begin(), ids.end());
    };
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        listed.clear();
        const auto before = view.values;
        EXPECT_EQ(read(report), sorted(names));
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(report.id_lists, 18u) << "every piece's list, the foreign ones too";
        EXPECT_EQ(report.pieces, 0u) << "no piece is read whole";
        if (cycle == 0) {
            EXPECT_GE(report.by_id, more.size() + 1) << "the new names, and the gone one to confirm it";
        } else {
            // A list is one storing node's, which may lack some values: those
            // are confirmed by id, however many. But a name read by id once
            // is held, so no listed id is new to the view.
            for (const std::uint64_t id : listed)
                EXPECT_EQ(before.count(id), 1u) << std::hex << id << " was read by id again";
        }
        EXPECT_EQ(view.values.size(), names.size());
        EXPECT_EQ(view.values.count(Kalvor::value_id_of(gone)), 0u);
    }
}

// Junk is paid for once in its lifetime: in the foreign pieces as in the
// labelled ones, an id found to carry no name is not read again while the
// lists name it, and new junk costs one read by id each, within the cycle's
// share; the rest waits for later cycles.
TEST_F(ChannelReadByView, JunkIsReadOnceAndNewJunkWithinTheCyclesShare)
{
    for (const auto& name : names)
        announce(name);
    auto peer = network.new_peer();
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(peer->put(kChannel, std::string(1000, 'j') + std::to_string(i)));
    bildirim::ChannelReadReport report;
    ASSERT_EQ(read(report), sorted(names));
    ASSERT_EQ(report.dropped.total(), 30u);
    // A list is one storing node's: names it lacks are confirmed by id, one
    // read each, however many; the junk must not be read on top of them.
    std::set<std::uint64_t> listed;
    limits.edit_list = [&](const std::string&, std::vector<std::uint64_t>& ids) {
        listed.insert(ids.begin(), ids.end());
    };
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        listed.clear();
        const auto before = view.values;
        EXPECT_EQ(read(report), sorted(names));
        EXPECT_EQ(report.pieces, 0u) << "no piece read whole";
        EXPECT_EQ(report.dropped.total(), 30u) << "the junk still counts";
        std::size_t unlisted = 0;
        for (const auto& held : before)
            unlisted += listed.count(held.first) == 0 ? 1 : 0;
        EXPECT_LT(report.by_id, unlisted + 30u) << "the junk was read again";
    }
    limits.edit_list = nullptr;
    limits.fresh_reads = 4;
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(peer->put(kChannel, std::string(1000, 'k') + std::to_string(i)));
    std::size_t new_junk_read = 0;
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_EQ(read(report), sorted(names));
        EXPECT_EQ(report.pieces, 0u);
        new_junk_read = report.dropped.total() - 30;
        EXPECT_LE(new_junk_read, 4u * (cycle + 1)) << "more than the share";
    }
    EXPECT_GE(new_junk_read, 4u) << "the share was read";
}

// A list is one storing node's: one that leaves junk out does not make the
// view read it again later, nor forget it at once; junk that no list has
// named for a value's lifetime (it expired) is forgotten, so the memory of
// junk does not grow for ever between whole reads.
TEST_F(ChannelReadByView, JunkLeftOutByTheListsIsRememberedForALifetimeThenForgotten)
{
    for (const auto& name : names)
        announce(name);
    auto peer = network.new_peer();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(peer->put(kChannel, std::string(100, 'j') + std::to_string(i)));
    bildirim::ChannelReadReport report;
    ASSERT_EQ(read(report), sorted(names));
    ASSERT_EQ(report.dropped.total(), 20u);
    ASSERT_EQ(view.not_names.size(), 20u);

    // From now on the lists leave the junk out, as a storing node that
    // missed it would; the reader's values live 4 s.
    constexpr auto lifetime = 4s;
    reader.shorten_value_lifetime(lifetime);
    limits.edit_list = [&](const std::string&, std::vector<std::uint64_t>& ids) {
        ids.erase(std::remove_if(ids.begin(), ids.end(), [&](std::uint64_t id) { return view.not_names.count(id) != 0; }),
                  ids.end());
    };
    const auto left_out_at = std::chrono::steady_clock::now();
    EXPECT_EQ(read(report), sorted(names));
    EXPECT_EQ(report.pieces, 0u);
    EXPECT_EQ(view.not_names.size(), 20u) << "one list's silence made the view forget junk";
    EXPECT_EQ(report.dropped.total(), 20u) << "the junk the view remembers still counts";

    std::this_thread::sleep_until(left_out_at + lifetime + 1s);
    EXPECT_EQ(read(report), sorted(names));
    EXPECT_EQ(report.pieces, 0u);
    EXPECT_EQ(view.not_names.size(), 0u) << "junk no list named for a lifetime is still remembered";
    EXPECT_EQ(report.dropped.total(), 0u);
}

// Names published by the hundred (a fleet holding the same messages spreads
// their first publication over a few cycles) are more new ids than a cycle
// reads by id (limits.fresh_reads); those of names the reader holds are
// taken for them unread, so its view keeps up with the channel, where before
// it took a cycle per 64 and the names it held and did not see it published
// again.
TEST_F(ChannelReadByView, NewIdsOfNamesTheReaderHoldsAreTakenForThemUnread)
{
    for (const auto& name : names)
        announce(name);
    bildirim::ChannelReadReport report;
    ASSERT_EQ(read(report), sorted(names));

    bildirim::KnownNames held;
    const auto messages = bildirim_test::random_messages(3 * limits.fresh_reads, 1, 8, 62);
    for (const auto& message : messages) {
        announce(message.name);
        held.emplace(Kalvor::value_id_of(message.name), message.name);
    }
    // A list is one storing node's, which may have missed a put: what the
    // lists name is what the read can know of.
    std::set<std::uint64_t> listed;
    limits.edit_list = [&](const std::string&, std::vector<std::uint64_t>& ids) {
        listed.insert(ids.begin(), ids.end());
    };
    const std::vector<std::string> got = read(report, &held);
    std::vector<std::string> expected = names;
    for (const auto& [id, name] : held)
        if (listed.count(id) != 0)
            expected.emplace_back(name);
    ASSERT_GT(expected.size(), names.size() + limits.fresh_reads) << "the lists named too few new ids to tell";
    EXPECT_EQ(got, sorted(expected)) << got.size() << " of " << expected.size();
    // Reads by id only of names the view held that a list left out (are
    // they gone?), and of a sample of each piece's held names.
    std::size_t left_out = 0;
    for (const std::string& name : names)
        left_out += listed.count(Kalvor::value_id_of(name)) == 0 ? 1 : 0;
    EXPECT_LE(report.by_id, left_out + 16 * limits.gone_sample) << "a held name's id was read beyond the samples";
    EXPECT_EQ(report.pieces, 0u);
}

// A list is one storing node's, and a stranger's node can name in it the
// ids of names the reader holds where nothing stands (their values expired):
// taken unread, they would look listed, and no holder would publish them
// again. The sample read first finds nothing, and each is read by id.
TEST_F(ChannelReadByView, IdsOfHeldNamesAListNamesWhereNothingStandsAreNotListed)
{
    for (const auto& name : names)
        announce(name);
    bildirim::ChannelReadReport report;
    ASSERT_EQ(read(report), sorted(names));

    // Held, never announced, all in one piece: more than its sample.
    std::vector<std::string> phantoms;
    const auto messages = bildirim_test::random_messages(200, 1, 8, 63);
    for (const auto& message : messages)
        if (Kalvor::piece_label_of(message.name) == "a" && phantoms.size() < 3 * limits.gone_sample)
            phantoms.push_back(message.name);
    ASSERT_EQ(phantoms.size(), 3 * limits.gone_sample);
    bildirim::KnownNames held;
    for (const auto& name : phantoms)
        held.emplace(Kalvor::value_id_of(name), name);
    limits.edit_list = [&](const std::string& label, std::vector<std::uint64_t>& ids) {
        if (label == "a")
            for (const auto& name : phantoms)
                ids.push_back(Kalvor::value_id_of(name));
    };
    EXPECT_EQ(read(report, &held), sorted(names)) << "the ids where nothing stands are not taken for names";
    EXPECT_TRUE(report.complete);
    EXPECT_GE(report.by_id, phantoms.size()) << "each was read by id";
}

// More new ids of our shape (a labelled piece's hex digit on top) than a
// cycle reads by id send their piece to a whole read: a peer published many
// names at once. Junk a stranger gives that shape, put again and again, does
// it at most once a value's lifetime; in between its new ids are read by id
// within the cycle's share, as other junk is.
TEST_F(ChannelReadByView, NewIdsOfOurShapeSendAPieceToAWholeReadAtMostOnceALifetime)
{
    for (const auto& name : names)
        announce(name);
    bildirim::ChannelReadReport report;
    ASSERT_EQ(read(report), sorted(names));
    constexpr auto lifetime = 4s;
    reader.shorten_value_lifetime(lifetime);
    std::uint64_t next = 1;
    const auto junk_of_our_shape = [&] {
        for (std::size_t i = 0; i <= limits.view_settle_limit; ++i, ++next)
            ASSERT_TRUE(writer.put_with_id(kChannel, blob("junk shaped as ours " + std::to_string(next)),
                                           (std::uint64_t {3} << 60) | next, "3", 30s));
    };
    junk_of_our_shape();
    const auto first_whole_at = std::chrono::steady_clock::now();
    EXPECT_EQ(read(report), sorted(names));
    EXPECT_EQ(report.pieces, 1u) << "many new ids of our shape: their piece is read whole";
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        junk_of_our_shape();
        EXPECT_EQ(read(report), sorted(names));
        EXPECT_EQ(report.pieces, 0u) << "read whole again within a lifetime";
        EXPECT_GT(report.by_id, limits.view_settle_limit) << "the new ids were not read by id";
        EXPECT_LE(report.by_id, limits.fresh_reads + names.size());
    }
    std::this_thread::sleep_until(first_whole_at + lifetime + 1s);
    junk_of_our_shape();
    EXPECT_EQ(read(report), sorted(names));
    EXPECT_EQ(report.pieces, 1u) << "a lifetime later the piece may be read whole again";
}

TEST_F(ChannelReadByView, ANameMissingFromTheFirstListButStoredIsStillRead)
{
    for (const auto& name : names)
        announce(name);
    bildirim::ChannelReadReport report;
    ASSERT_EQ(read(report), sorted(names));
    // The storing node whose list comes back first missed one value.
    const std::string missed = names[7];
    limits.edit_list = [&](const std::string& label, std::vector<std::uint64_t>& ids) {
        if (label == Kalvor::piece_label_of(missed))
            ids.erase(std::remove(ids.begin(), ids.end(), Kalvor::value_id_of(missed)), ids.end());
    };
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_EQ(read(report), sorted(names));
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(report.pieces, 0u);
        // How many more are confirmed by id depends on which storing node
        // answers the lists first, which is not ours to choose.
        EXPECT_GE(report.by_id, 1u) << "confirmed by a read by id, every cycle the list misses it";
    }
}

TEST_F(ChannelReadByView, AGarbledListFallsBackToAWholeReadOfItsPiece)
{
    for (const auto& name : names)
        announce(name);
    bildirim::ChannelReadReport report;
    ASSERT_EQ(read(report), sorted(names));
    limits.view_settle_limit = 2;
    const std::string label = Kalvor::piece_label_of(names[0]);
    // Ids of nothing, of the shape of our ids (the label's digit on top),
    // which are read before any other.
    const std::uint64_t digit = static_cast<std::uint64_t>(std::stoi(label, nullptr, 16));
    std::size_t asked = 0;
    limits.edit_list = [&](const std::string& of, std::vector<std::uint64_t>& ids) {
        if (of == label && asked++ == 0)  // the list asked again after the whole read is the true one
            for (std::uint64_t i = 1; i <= 5; ++i)
                ids.push_back((digit << 60) | (i * 0x0101010101ull));
    };
    EXPECT_EQ(read(report), sorted(names));
    EXPECT_TRUE(report.complete);
    // Its piece was read whole, and its list asked again to check that read.
    EXPECT_GE(asked, 2u) << "the piece whose list was wrong is read whole and checked against its list";
    EXPECT_GE(report.pieces, 1u) << "the one whose list was wrong";
}

// A list that lacks many ids the view holds is one storing node's that
// missed them (it came close to the key since), or the values went: a few
// of them read by id tell which. Only values gone send the piece to a whole
// read, which costs every storing node a request a value.
TEST_F(ChannelReadByView, AListShortOfManyHeldIdsIsToldFromValuesGoneByAFewReadsById)
{
    for (const auto& name : names)
        announce(name);
    bildirim::ChannelReadReport report;
    ASSERT_EQ(read(report), sorted(names));
    limits.view_settle_limit = 2;
    limits.gone_sample = 3;
    // The piece with the most names, so that its list lacks more than the limit.
    std::map<std::string, std::vector<std::uint64_t>> ids_of;
    for (const auto& name : names)
        ids_of[Kalvor::piece_label_of(name)].push_back(Kalvor::value_id_of(name));
    const std::string label = std::max_element(ids_of.begin(), ids_of.end(), [](const auto& a, const auto& b) {
                                  return a.second.size() < b.second.size();
                              })->first;
    ASSERT_GT(ids_of[label].size(), limits.view_settle_limit);

    // The piece's lists leave out one half of its ids or the other, as the
    // storing nodes that missed them answer first, or all of them: the
    // values are still stored. The other lists are whole, so that every
    // read by id is one of this piece.
    const std::vector<std::uint64_t>& all = ids_of[label];
    ASSERT_GE(all.size(), 2 * (limits.view_settle_limit + 1));
    const std::size_t half = all.size() / 2;
    const std::vector<std::uint64_t> without_first(all.begin() + half, all.end());
    const std::vector<std::uint64_t> without_second(all.begin(), all.begin() + half);
    const std::vector<std::uint64_t>* list = nullptr;
    limits.edit_list = [&](const std::string& of, std::vector<std::uint64_t>& ids) {
        ids = of == label ? *list : ids_of[of];
    };
    constexpr auto lifetime = 4s;
    reader.shorten_value_lifetime(lifetime);
    auto tested_at = std::chrono::steady_clock::now();
    const std::vector<std::uint64_t> none;
    const struct {
        const char* what;
        const std::vector<std::uint64_t>* list;
        std::size_t by_id;
    } cycles[] = {
        {"first half left out: tested", &without_first, limits.gone_sample},
        {"the same again: not tested within a lifetime", &without_first, 0},
        {"the other half: tested", &without_second, limits.gone_sample},
        {"both halves: what the two left out", &none, 0},
        {"a lifetime later: tested again", &without_first, limits.gone_sample},
    };
    for (const auto& cycle : cycles) {
        SCOPED_TRACE(cycle.what);
        if (&cycle == &cycles[4])
            std::this_thread::sleep_until(tested_at + lifetime + 1s);
        if (cycle.by_id != 0)
            tested_at = std::chrono::steady_clock::now();
        list = cycle.list;
        EXPECT_EQ(read(report), sorted(names));
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(report.pieces, 0u) << "a short list of values still stored sent a piece to a whole read";
        EXPECT_EQ(report.by_id, cycle.by_id);
    }

    // The lists tell the truth again, and the view holds five names of the
    // piece that are stored nowhere: they went, more of them than are read
    // to tell.
    limits.edit_list = {};
    std::vector<std::string> gone;
    for (int i = 0; gone.size() < 5 && i < 1000; ++i) {
        const std::string name = bildirim_test::message_of("gone " + std::to_string(i)).name;
        if (Kalvor::piece_label_of(name) == label) {
            view.values[Kalvor::value_id_of(name)] = {name, label};
            gone.push_back(name);
        }
    }
    ASSERT_EQ(gone.size(), 5u);
    EXPECT_EQ(read(report), sorted(names)) << "a name gone is still listed";
    EXPECT_TRUE(report.complete);
    EXPECT_GE(report.pieces, 1u) << "values gone in number: their piece is read whole";
    for (const auto& name : gone)
        EXPECT_EQ(view.values.count(Kalvor::value_id_of(name)), 0u) << name;
}

// A storing node answers an id list in one datagram, about 7,280 ids at
// most: a stranger who puts more tiny values under one label makes every
// list of that label, and every get that starts with one, come back empty
// as success, and the reading node takes the storing nodes for gone, so that
// what it asks of the key next comes back empty too. The names a read knew
// stay, in every piece. On 40 nodes, read by a node that joined after the
// puts: the stored values are the other nodes' alone, as for most readers.
TEST(ChannelReadStuffedLabel, ALabelFilledPastWhatOneAnswerListsKeepsTheNamesTheViewHeld)
{
    bildirim_test::LocalDht network(39);
    const std::string port = std::to_string(network.bootstrap_port());
    Kalvor::Node writer;
    writer.run(0, "127.0.0.1", port);
    std::vector<std::string> names;
    std::size_t in_label = 0;
    for (const auto& message : bildirim_test::random_messages(48, 1, 8, 61)) {
        ASSERT_TRUE(writer.put_with_id(kChannel, blob(message.name), Kalvor::value_id_of(message.name),
                                       Kalvor::piece_label_of(message.name), 30s));
        names.push_back(message.name);
        in_label += Kalvor::piece_label_of(message.name) == "0";
    }
    std::sort(names.begin(), names.end());
    ASSERT_GE(in_label, 1u);
    bildirim::ChannelView view;
    const auto read_with = [&](Kalvor::Node& node, bildirim::ChannelReadReport& report) {
        std::vector<std::string> read;
        for (const auto& name : bildirim::read_channel_names(node, kChannel, {}, &report, &view))
            read.push_back(name.name);
        return read;
    };
    Kalvor::Node first;
    first.run(0, "127.0.0.1", port);
    {
        bildirim::ChannelReadReport report;
        ASSERT_EQ(read_with(first, report), names);
    }
    // An empty list is believed when the values it leaves out are gone: a
    // name alone under its label that went (as one expired) leaves the view.
    std::set<std::string> labels_used;
    for (const std::string& name : names)
        labels_used.insert(Kalvor::piece_label_of(name));
    std::string gone;
    for (int i = 0; gone.empty() && i < 10000; ++i) {
        const std::string name = bildirim_test::message_of("gone " + std::to_string(i)).name;
        if (labels_used.count(Kalvor::piece_label_of(name)) == 0)
            gone = name;
    }
    ASSERT_FALSE(gone.empty()) << "every label has a name";
    view.values[Kalvor::value_id_of(gone)] = {gone, Kalvor::piece_label_of(gone)};
    {
        bildirim::ChannelReadReport report;
        EXPECT_EQ(read_with(first, report), names) << "the name gone is read";
        EXPECT_EQ(report.empty_lists, 0u);
        EXPECT_EQ(view.values.count(Kalvor::value_id_of(gone)), 0u);
    }

    constexpr std::size_t kJunk = 7400;
    std::mt19937_64 random(62);
    std::atomic<std::size_t> stored {0}, ended {0};
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (std::size_t i = 0; i < kJunk && std::chrono::steady_clock::now() < until; ++i) {
        while (i - ended.load() >= 128 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        writer.put_with_id(kChannel, Kalvor::Blob(64, 'z'), random(), "0", [&](bool ok) {
            stored += ok;
            ++ended;
        });
    }
    while (ended.load() < kJunk && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(stored.load(), kJunk);

    Kalvor::Node later;
    later.run(0, "127.0.0.1", port);
    // Two reads by the changes, then the read of the whole channel that
    // comes every hour or two.
    std::size_t emptied = 0;
    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        if (cycle == 3)
            view.next_whole_read_at = {};
        bildirim::ChannelReadReport report;
        EXPECT_EQ(read_with(later, report), names)
            << "complete " << report.complete << ", " << report.gets << " requests: " << report.id_lists << " lists, "
            << report.pieces << " pieces, " << report.by_id << " by id, " << report.failed << " failed; "
            << report.empty_lists << " empty lists, " << report.dropped.total() << " dropped";
        emptied += report.empty_lists;
        // Where the shape bit, the one get of a small channel came back
        // short, and the channel was read whole.
        if (cycle == 3 && report.empty_lists > 0) {
            EXPECT_GE(report.pieces, 16u) << "not a whole read";
        }
    }
    // A storing node that missed enough of the junk (a loaded machine drops
    // puts) still answers the label's list: the shape did not bite, and the
    // reads above tested nothing of it.
    if (emptied == 0)
        GTEST_SKIP() << "every read listed the label: a storing node holds less junk than one answer lists";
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
        // Until one has been answered, requests go only as many at once as
        // the limit: each failure is one request, and the read stops there.
        EXPECT_EQ(report.gets, c.gets) << c.unanswered_limit;
        EXPECT_EQ(report.failed, c.gets) << c.unanswered_limit;
    }
}

// The read under a runner that stops answering: bootstrapped to a socket
// that never replies, so every request stays queued in OpenDHT. The read's
// waits are the window's: sliced, petting the watchdog (a notify socket of
// the test's own), and it ends at its bound, whichever comes first: the
// total deadline, or the node's bound on each request with the read's cut-off
// after requests that nothing answered.
TEST(ChannelReadOnASilentNetwork, WaitsInSlicesPetsTheWatchdogAndEndsAtItsBound)
{
    bildirim_test::TempDir dir;
    bildirim_test::TestWatchdog watchdog(dir / "notify");
    ASSERT_TRUE(watchdog.ready());
    const bildirim_test::SilentUdpPort silent;
    ASSERT_NE(silent.port(), 0);

    // OpenDHT gives up queued requests itself some 7.6 s after the node began
    // to bootstrap; every bound here ends the read before that, and each case
    // has a node of its own.
    // Until a request is answered, only as many go at once as the cut-off
    // counts, so the cut-off ends the read one wait bound in.
    const struct {
        const char* bound;
        std::chrono::milliseconds wait_bound;
        std::chrono::milliseconds total;
        std::size_t unanswered_limit;
        std::chrono::milliseconds silent_after;
        std::size_t failed;  // requests given up on
        std::chrono::milliseconds ends_after;
    } cases[] = {
        {"the total deadline", 60000ms, 2500ms, 100, 60000ms, 0, 2500ms},
        {"the bound of each request", 2500ms, 180000ms, 2, 60000ms, 2, 2500ms},
        {"nothing answered in time", 60000ms, 180000ms, 100, 2500ms, 0, 2500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        Kalvor::Node node;
        node.run(0, "127.0.0.1", std::to_string(silent.port()));
        node.set_wait_bound(c.wait_bound);
        watchdog.pets();  // only this case's count
        bildirim::ChannelReadLimits limits;
        limits.total_timeout = c.total;
        limits.unanswered_limit = c.unanswered_limit;
        limits.silent_after = c.silent_after;
        bildirim::ChannelReadReport report;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(bildirim::read_channel(node, kChannel, limits, &report).empty());
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_FALSE(report.complete);
        EXPECT_EQ(report.failed, c.failed);
        EXPECT_EQ(report.rounds, 1u);
        EXPECT_GE(took, c.ends_after);
        EXPECT_LT(took, c.ends_after + 2000ms) << "the read ends at its bound";
        const std::size_t pets = watchdog.pets();
        EXPECT_GE(pets, 2u) << "a wait of over 2 s in slices of at most a second";
    }
}

}  // namespace
