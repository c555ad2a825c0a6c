// SPDX-License-Identifier: GPL-3.0-or-later
// Publishing through a real OpenDHT network on loopback: what each feed-list
// line prints, and what an independent peer then finds on the DHT.
#include "bildirim.h"
#include "capture.h"
#include "daemon_process.h"
#include "local_dht.h"
#include "node.h"
#include "printed_lines.h"
#include "single_pass.h"
#include "publishing.h"
#include "temp_dir.h"
#include "test_bytes.h"
#include "test_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cctype>
#include <optional>
#include <random>
#include <sys/stat.h>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

std::vector<std::string> sorted(std::vector<std::string> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A local network, a started writer node of the daemon's kind, an
// independent peer to check the DHT with, and a fresh store as the working
// directory.
struct NetworkAndStore {
    NetworkAndStore()
    {
        writer.run(0, "127.0.0.1", std::to_string(network.bootstrap_port()));
        if (::mkdir("mesajlar", 0755) != 0)
            throw std::runtime_error("cannot create the store");
    }

    void store(const std::vector<Message>& files)
    {
        for (const auto& file : files)
            write_file("mesajlar/" + file.name, file.content);
    }

    // Runs one publishing pass, capturing both streams.
    Printed publish()
    {
        return capture([&] { besleme_once(writer); });
    }

    std::vector<std::string> channel() { return sorted(peer->get(bildirim::BILDIRIM_ANAHTAR)); }

    LocalDht network {4};
    std::unique_ptr<DhtPeer> peer = network.new_peer();
    Kalvor::Node writer;
    TempDir dir;
    ScopedChdir in_dir {dir.path()};
};

struct FeedCase {
    std::string what;
    std::vector<Message> files;         // the store; a name need not match its content
    std::optional<std::string> feed;    // besleme.liste; none: there is no such file
    std::string printed;                // standard output, byte for byte
    std::vector<Message> put;           // put under the name, then announced
    std::vector<std::string> untouched; // nothing put under these, none announced
};

std::ostream& operator<<(std::ostream& out, const FeedCase& c)
{
    return out << c.what;
}

std::vector<FeedCase> feed_cases()
{
    const Message valid = message_of("a valid message\n");
    const Message claimed = message_of("what the name promises");
    const Message forged {claimed.name, "something else"};
    const Message cased = message_of("its name is written in capitals");
    const Message cased_file {upper(cased.name), cased.content};
    const Message absent = message_of("only the channel has this one");
    const Message before_blank = message_of("before an empty line");
    const Message spaced = message_of("after leading blanks");
    const Message tabbed = message_of("after a tab");
    const Message worded = message_of("followed by a second word");
    const Message empty = message_of("");
    const Message binary = message_of(std::string("\0zero\nbytes\0and\r\nnewlines\n\0", 27));
    const Message first = message_of("the last line is complete");
    const Message unterminated = message_of("no line feed after this name");

    return {
        {"ValidMessage", {valid}, valid.name + "\n", published(valid.name), {valid}, {}},
        {"ContentDoesNotMatchItsName", {forged}, forged.name + "\n", publish_mismatch(forged.name), {},
         {forged.name}},
        {"UppercaseHexName", {cased_file}, cased_file.name + "\n", publish_mismatch(cased_file.name), {},
         {cased_file.name, cased.name}},
        {"NameOnlyTheChannelHas", {}, absent.name + "\n", publish_mismatch(absent.name), {}, {absent.name}},
        {"EmptyLineAfterAValidLine", {before_blank}, before_blank.name + "\n\n",
         published(before_blank.name) + publish_mismatch(""), {before_blank}, {}},
        {"BlanksBeforeOrAWordAfterTheName",
         {spaced, tabbed, worded},
         "   " + spaced.name + "\n\t" + tabbed.name + "\n" + worded.name + " second word\n",
         published("   " + spaced.name) + published("\t" + tabbed.name) +
             published(worded.name + " second word"),
         {spaced, tabbed, worded},
         {}},
        {"DigestOfEmptyContentWithoutFile", {}, empty.name + "\n", published(empty.name), {empty}, {}},
        {"ZeroBytesAndNewlines", {binary}, binary.name + "\n", published(binary.name), {binary}, {}},
        {"LastLineWithoutLineFeed", {first, unterminated}, first.name + "\n" + unterminated.name,
         published(first.name), {first}, {unterminated.name}},
        // Every kind of line at once, so that the lines whose puts are in
        // flight together still print one after the other, in order.
        {"EveryKindOfLineTogether",
         {valid, forged, cased_file, spaced, tabbed, worded, binary, first},
         valid.name + "\n" + forged.name + "\n\n" + "   " + spaced.name + "\n" + cased_file.name + "\n" +
             absent.name + "\n\t" + tabbed.name + "\n" + empty.name + "\n" + worded.name + " second word\n" +
             binary.name + "\n" + first.name + "\n",
         published(valid.name) + publish_mismatch(forged.name) + publish_mismatch("") +
             published("   " + spaced.name) + publish_mismatch(cased_file.name) + publish_mismatch(absent.name) +
             published("\t" + tabbed.name) +
             published(empty.name) + published(worded.name + " second word") + published(binary.name) +
             published(first.name),
         {valid, spaced, tabbed, empty, worded, binary, first},
         {forged.name, cased_file.name, cased.name, absent.name}},
        {"NoFeedList", {valid}, std::nullopt, "", {}, {valid.name}},
        {"EmptyFeedList", {valid}, std::string(), "", {}, {valid.name}},
    };
}

class FeedListLine : public testing::TestWithParam<FeedCase>, protected NetworkAndStore {};

TEST_P(FeedListLine, PrintsItsSequenceAndPublishesExactlyTheVerifiedMessages)
{
    const FeedCase& c = GetParam();
    store(c.files);
    if (c.feed)
        write_file(bildirim::BESLEME_LISTE, *c.feed);

    const auto [output, errors] = publish();
    EXPECT_EQ(output, c.printed);
    EXPECT_EQ(errors, "");

    std::vector<std::string> announced;
    for (const auto& m : c.put) {
        announced.push_back(m.name);
        EXPECT_EQ(peer->get(m.name), std::vector<std::string> {m.content}) << "content of " << m.name;
    }
    EXPECT_EQ(channel(), sorted(announced));
    for (const auto& name : c.untouched)
        EXPECT_EQ(peer->get(name), std::vector<std::string> {}) << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedListLine, testing::ValuesIn(feed_cases()),
                         [](const testing::TestParamInfo<FeedCase>& param) { return param.param.what; });

class Publishing : public testing::Test, protected NetworkAndStore {};

// OpenDHT refuses values of 65,531 bytes and more, after several seconds. A
// name whose content could not be put must not be announced: readers would
// find nothing under it. The pass goes on with the next line.
TEST_F(Publishing, NameIsNotAnnouncedWhenItsContentPutFails)
{
    const Message largest = message_of(random_bytes(65530, 1));
    const Message too_large = message_of(random_bytes(65531, 2));
    const Message after = message_of("the line after the refused one");
    store({largest, too_large, after});
    write_file(bildirim::BESLEME_LISTE, largest.name + "\n" + too_large.name + "\n" + after.name + "\n");

    const auto [output, errors] = publish();
    EXPECT_EQ(output, published(largest.name) + content_refused(too_large.name) + published(after.name));
    EXPECT_EQ(errors, std::string(Kalvor::kDhtErrorLine) + "\n");

    EXPECT_EQ(channel(), sorted({largest.name, after.name}));
    EXPECT_EQ(peer->get(largest.name), std::vector<std::string> {largest.content});
    EXPECT_EQ(peer->get(after.name), std::vector<std::string> {after.content});
}

// Through the whole cycle: a local message is announced in every cycle whose
// search did not find it on the channel, and never again once it did. The
// first cycles read from a network that does not carry the channel (a node
// cut off from the rest), the later ones from the real one, where a message
// the channel already lists is not announced either. Each cycle here has a
// memory of its own, so only the channel decides; announcing again puts the
// same value, which the channel holds once.
TEST_F(Publishing, LocalMessageIsAnnouncedEachCycleUntilTheChannelListsIt)
{
    const Message mine = message_of("only we have this one\n");
    const Message theirs = message_of("the channel has this one already\n");
    store({mine});
    ASSERT_TRUE(peer->put(theirs.name, theirs.content));
    ASSERT_TRUE(peer->put(bildirim::BILDIRIM_ANAHTAR, theirs.name));

    DhtPeer elsewhere(0);
    Kalvor::Node cut_off;
    cut_off.run(0, "127.0.0.1", std::to_string(elsewhere.port()));
    Kalvor::Node reader;
    reader.run(0, "127.0.0.1", std::to_string(network.bootstrap_port()));

    struct Cycle {
        Kalvor::Node* reads_through;
        bool store_theirs_first;
        std::size_t announced_in_cycle;
        std::size_t mine_on_channel_after;
    };
    const std::vector<Cycle> cycles = {
        {&cut_off, false, 1, 1},
        {&cut_off, false, 1, 1},
        {&reader, true, 0, 1},
        {&reader, false, 0, 1},
    };
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i + 1));
        if (cycles[i].store_theirs_first)
            store({theirs});
        const auto [output, errors] =
            capture([&] { run_single_cycle(*cycles[i].reads_through, writer); });

        EXPECT_EQ(count_occurrences(output, "1:isim besleme\n"), cycles[i].announced_in_cycle) << output;
        EXPECT_EQ(count_occurrences(output, mine.name + "\n\n"), cycles[i].announced_in_cycle) << output;
        EXPECT_EQ(errors.find("hata:"), std::string::npos) << errors;
        EXPECT_EQ(errors.find(Kalvor::kDhtErrorLine), std::string::npos) << errors;
        if (cycles[i].reads_through == &reader) {
            EXPECT_NE(output.find(present(mine.name)), std::string::npos) << output;
            EXPECT_NE(output.find(present(theirs.name)), std::string::npos) << output;
        }

        const auto announcements = peer->get(bildirim::BILDIRIM_ANAHTAR);
        EXPECT_EQ(std::count(announcements.begin(), announcements.end(), mine.name),
                  static_cast<std::ptrdiff_t>(cycles[i].mine_on_channel_after));
        EXPECT_EQ(std::count(announcements.begin(), announcements.end(), theirs.name), 1);
        EXPECT_EQ(announcements.size(), cycles[i].mine_on_channel_after + 1);
    }
}

// A writing node that made many searches (the repair alone makes one for
// every held message each value lifetime) grows slow, so the cycle renews it
// before publishing; renewed, it must publish at once, as before.
TEST_F(Publishing, AWriterHeavyWithSearchesIsRenewedAndPublishesInTheSameCycle)
{
    const Message mine = message_of("published by a renewed writer\n");
    store({mine});
    Kalvor::Node reader;
    reader.run(0, "127.0.0.1", std::to_string(network.bootstrap_port()));

    // Searches of keys that hold nothing, a window of them at a time.
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t outstanding = 0;
    for (std::size_t i = 0; i < Kalvor::kRenewAfterOperations; ++i) {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(ended.wait_for(lock, 60s, [&] { return outstanding < 64; }));
        ++outstanding;
        lock.unlock();
        writer.get_by_id("nothing here " + std::to_string(i), 1, [&](bool, Kalvor::StoredValues) {
            std::lock_guard<std::mutex> guard(mutex);
            --outstanding;
            ended.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(ended.wait_for(lock, 60s, [&] { return outstanding == 0; }));
    }
    ASSERT_GE(writer.operations(), Kalvor::kRenewAfterOperations);
    const std::uint16_t port = writer.bound_port();

    const auto [output, errors] = capture([&] { run_single_cycle(reader, writer); });
    EXPECT_LT(writer.operations(), 10u) << "the writer was not renewed";
    EXPECT_EQ(writer.bound_port(), port);
    EXPECT_EQ(count_occurrences(output, "1:isim besleme\n"), 1u) << output;
    EXPECT_EQ(errors.find("hata:"), std::string::npos) << errors;
    EXPECT_EQ(errors.find(Kalvor::kDhtErrorLine), std::string::npos) << errors;
    EXPECT_EQ(channel(), std::vector<std::string> {mine.name});
    EXPECT_EQ(peer->get(mine.name), std::vector<std::string> {mine.content});
}

}  // namespace
