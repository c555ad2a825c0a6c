// SPDX-License-Identifier: GPL-3.0-or-later
// Receiving through a real OpenDHT network on loopback: an independent peer
// plants announcements and contents, the daemon's node reads the channel and
// fetches into a fresh store.
#include "capture.h"
#include "channel_search.h"
#include "local_dht.h"
#include "node.h"
#include "printed_lines.h"
#include "single_pass.h"
#include "crypto/sha2.h"
#include "small_tmpfs.h"
#include "temp_dir.h"
#include "test_bytes.h"
#include "test_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <random>
#include <sys/stat.h>

namespace {

using namespace bildirim_test;
using namespace std::string_literals;

const std::string kChannel = "torvek-bildirim";
const std::string kZero("\0", 1);

std::string binary_content(std::size_t tail, unsigned seed)
{
    return "\0first\r\nsecond\n\r\0\xff end\n"s + random_bytes(tail, seed);
}

// The daemon's reading node on a local network, a planting peer, and a
// fresh working directory with an empty store, current for the test.
class ChannelSearch : public testing::Test {
public:
    ChannelSearch() : in_dir(dir.path()) { EXPECT_EQ(::mkdir("mesajlar", 0755), 0); }

    void SetUp() override { node.run(0, "127.0.0.1", std::to_string(network.bootstrap_port())); }

    void plant(const std::string& key, const std::string& value)
    {
        ASSERT_TRUE(planter->put(key, value)) << "planting under " << printable(key);
    }

    LocalDht network {4};
    std::unique_ptr<DhtPeer> planter = network.new_peer();
    Kalvor::Node node;
    TempDir dir;
    ScopedChdir in_dir;
};

// One name on the channel, what its key holds and what receiving it must do.
struct Announcement {
    // Dropped: not a message name, so neither printed, listed nor fetched.
    enum Outcome { Fetched, AlreadyPresent, NotFound, Mismatch, Dropped };
    const char* label;
    std::string name;
    int times;                        // announcements of the name
    std::vector<std::string> values;  // put under the name's key, in this order
    Outcome outcome;
    std::string content;              // Fetched: stored; AlreadyPresent: in the store before
};

// The printed lines of each announcement of `a`, in the order they must
// come for that name (the first fetch makes the file present for the next).
std::vector<std::string> expected_groups(const Announcement& a)
{
    std::vector<std::string> groups;
    for (int i = 0; i < a.times && a.outcome != Announcement::Dropped; ++i) {
        const std::string head = listed(a.name);
        switch (a.outcome) {
        case Announcement::Fetched:
            groups.push_back(head + (i == 0 ? fetched(a.name, a.content) : present(a.name)));
            break;
        case Announcement::AlreadyPresent:
            groups.push_back(head + present(a.name));
            break;
        case Announcement::NotFound:
            groups.push_back(head + not_found(a.name));
            break;
        case Announcement::Mismatch:
            groups.push_back(head + fetch_mismatch(a.name));
            break;
        case Announcement::Dropped:
            break;
        }
    }
    return groups;
}

// Splits `output` into the announcements' groups. The DHT chooses the
// delivery order, so any interleaving of the names is accepted, but each
// name's own groups must come in their order and the output must be nothing
// else. Returns the names in delivery order.
std::vector<std::string> delivery_order(const std::string& output, const std::vector<Announcement>& table)
{
    std::vector<std::vector<std::string>> pending;
    for (const auto& a : table)
        pending.push_back(expected_groups(a));
    std::vector<std::size_t> next(table.size(), 0);
    std::vector<std::string> order;
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t match = table.size();
        for (std::size_t i = 0; i < table.size() && match == table.size(); ++i) {
            if (next[i] < pending[i].size() && output.compare(at, pending[i][next[i]].size(), pending[i][next[i]]) == 0)
                match = i;
        }
        if (match == table.size()) {
            ADD_FAILURE() << "unexpected output from byte " << at << ": " << printable(output.substr(at, 300));
            return order;
        }
        at += pending[match][next[match]].size();
        ++next[match];
        order.push_back(table[match].name);
    }
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(next[i], pending[i].size()) << table[i].label << ": " << pending[i].size() - next[i]
                                              << " announcement(s) never printed";
    return order;
}

// The same table through windows of several sizes: one read at a time is
// the one-by-one order itself, and every wider window must print the same.
class ChannelSearchWindow : public ChannelSearch, public testing::WithParamInterface<std::size_t> {};

// The table of announcement patterns: what each name's key holds and what
// receiving it must do.
std::vector<Announcement> announcement_table()
{
    const std::string valid = binary_content(1000, 1);
    const std::string twice = binary_content(50, 2);
    const std::string after_forgery = "the real one, put after a forged value\n";
    const std::string largest = binary_content(60000, 3);  // near the DHT's value limit
    const std::string only_forged = "never put anywhere";
    const std::string nothing_stored = "nobody stored this";
    const std::string present = "already in the store\r\n";
    const std::string twice_missing = "announced twice, stored nowhere";
    const std::string twice_forged = "announced twice, only forged";
    std::string with_line_feed = sha256("line feed");
    with_line_feed.insert(32, "\n");
    std::string with_zero = sha256("zero byte");
    with_zero.insert(10, kZero);

    return {
        {"valid name and content", sha256(valid), 1, {valid}, Announcement::Fetched, valid},
        {"announced twice", sha256(twice), 2, {twice}, Announcement::Fetched, twice},
        {"forged value first", sha256(after_forgery), 1, {"forged", after_forgery}, Announcement::Fetched,
         after_forgery},
        {"largest value", sha256(largest), 1, {largest}, Announcement::Fetched, largest},
        {"only a forged value", sha256(only_forged), 1, {"forged " + only_forged}, Announcement::Mismatch, ""},
        {"nothing stored", sha256(nothing_stored), 1, {}, Announcement::NotFound, ""},
        {"announced twice, nothing stored", sha256(twice_missing), 2, {}, Announcement::NotFound, ""},
        {"announced twice, only forged", sha256(twice_forged), 2, {"forged"}, Announcement::Mismatch, ""},
        {"announced three times", sha256(valid + "3"), 3, {valid + "3"}, Announcement::Fetched, valid + "3"},
        {"already present", sha256(present), 1, {present}, Announcement::AlreadyPresent, present},
        {"line feed in the name", with_line_feed, 1, {"line feed"}, Announcement::Dropped, ""},
        {"not hexadecimal", "ileti-adi-onaltilik-degil", 1, {"whatever it holds"}, Announcement::Dropped, ""},
        {"empty", "", 1, {"under the empty key"}, Announcement::Dropped, ""},
        {"dot", ".", 1, {"under dot"}, Announcement::Dropped, ""},
        {"dot dot", "..", 1, {"under dot dot"}, Announcement::Dropped, ""},
        {"slash", "a/b", 1, {"under a/b"}, Announcement::Dropped, ""},
        {"zero byte", with_zero, 1, {"zero byte"}, Announcement::Dropped, ""},
    };
}

TEST_P(ChannelSearchWindow, EachAnnouncementIsListedPrintedAndFetchedOnlyWhenItVerifies)
{
    const std::vector<Announcement> table = announcement_table();
    const std::string present = "already in the store\r\n";
    std::size_t dropped = 0;
    for (const auto& a : table)
        dropped += a.outcome == Announcement::Dropped ? 1 : 0;

    // The present file, dated in the past: a rewrite would show in its inode
    // or its time.
    const std::string present_path = "mesajlar/" + sha256(present);
    write_file(present_path, present);
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, present_path.c_str(), old_times, 0), 0);
    struct stat present_before {};
    ASSERT_EQ(::stat(present_path.c_str(), &present_before), 0);

    // Contents first, then the announcements, as a publisher does.
    for (const auto& a : table)
        for (const auto& value : a.values)
            plant(a.name, value);
    for (const auto& a : table)
        for (int i = 0; i < a.times; ++i)
            plant(kChannel, a.name);

    std::string key = kChannel;
    bildirim::WindowSettings window;
    window.in_flight = GetParam();
    bildirim::WindowStats stats;
    bildirim::ReceiveOptions options;
    options.window = window;
    options.stats = &stats;
    const auto [output, errors] = capture([&] { arama_once(node, key, options); });

    // Every value that is no message name here is of the wrong length.
    EXPECT_EQ(errors, "hata: dropped " + std::to_string(dropped) +
                          " values under the channel key that are not message names (" + std::to_string(dropped) +
                          " not 64 bytes long)\n");
    EXPECT_EQ(key, kChannel);
    EXPECT_LE(stats.max_in_flight, GetParam());
    EXPECT_EQ(stats.max_candidates_held, 1u) << "a fetch holds the one value that verifies, no other";
    const std::vector<std::string> order = delivery_order(output, table);
    std::string network_list;
    for (const auto& name : order)
        network_list += name + "\n";
    EXPECT_EQ(read_file("ag.liste"), network_list) << "one line per announced message name, in delivery order";

    // Nothing outside the store; in it, exactly the verified messages.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string> {"ag.liste", "mesajlar"}));
    std::vector<std::string> stored;
    for (const auto& a : table)
        if (a.outcome == Announcement::Fetched || a.outcome == Announcement::AlreadyPresent)
            stored.push_back(a.name);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(list_dir("mesajlar"), stored);
    for (const auto& name : list_dir("mesajlar"))
        EXPECT_EQ(sha256(read_file("mesajlar/" + name)), name) << "a file that does not hash to its name";
    for (const auto& a : table) {
        if (a.outcome == Announcement::Fetched) {
            EXPECT_EQ(read_file("mesajlar/" + a.name), a.content) << a.label;
        }
    }

    struct stat present_after {};
    ASSERT_EQ(::stat(present_path.c_str(), &present_after), 0);
    EXPECT_EQ(present_after.st_ino, present_before.st_ino) << "the present file was replaced";
    EXPECT_EQ(present_after.st_mtim.tv_sec, present_before.st_mtim.tv_sec) << "the present file was written";
    EXPECT_EQ(read_file(present_path), present);
}

INSTANTIATE_TEST_SUITE_P(Windows, ChannelSearchWindow, testing::Values(1, 3, bildirim::kDefaultWindow),
                         [](const testing::TestParamInfo<std::size_t>& row) {
                             return "InFlight" + std::to_string(row.param);
                         });

// Output identity: the same table, announced as our daemons announce (the
// name's id and label) and again as plain peers do, read by the view kept
// from cycle to cycle and by a whole read in pieces every cycle, prints the
// same lines in the same order, writes the same network list and the same
// warnings, cycle after cycle.
TEST_F(ChannelSearch, TheViewPrintsWhatAWholeReadPrintsCycleAfterCycle)
{
    const std::vector<Announcement> table = announcement_table();
    Kalvor::Node writer;
    writer.run(0, "127.0.0.1", std::to_string(network.bootstrap_port()));
    // The contents as holders of ours put them, under the name's own id;
    // a forgery that comes before the genuine value under another.
    for (const auto& a : table)
        for (const auto& value : a.values) {
            if (a.values.size() > 1 && value != a.values.back())
                plant(a.name, value);
            else
                ASSERT_TRUE(writer.put_with_id(a.name, Kalvor::Blob(value.begin(), value.end()),
                                               Kalvor::value_id_of(a.name), "", std::chrono::seconds(30)));
        }
    for (const auto& a : table) {
        ASSERT_TRUE(writer.put_with_id(kChannel, Kalvor::Blob(a.name.begin(), a.name.end()),
                                       Kalvor::value_id_of(a.name), Kalvor::piece_label_of(a.name),
                                       std::chrono::seconds(30)));
        for (int i = 1; i < a.times; ++i)
            plant(kChannel, a.name);
    }

    struct Side {
        const char* dir;
        bool use_view;
        bildirim::ChannelMemory memory {};
    } sides[] = {{"view", true}, {"whole", false}};
    for (Side& side : sides) {
        ASSERT_EQ(::mkdir(side.dir, 0755), 0);
        ASSERT_EQ(::mkdir((std::string(side.dir) + "/mesajlar").c_str(), 0755), 0);
        for (const auto& a : table)
            if (a.outcome == Announcement::AlreadyPresent)
                write_file(std::string(side.dir) + "/mesajlar/" + a.name, a.content);
    }
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        std::string output[2], errors[2], network_list[2];
        for (int i = 0; i < 2; ++i) {
            ScopedChdir in_side(sides[i].dir);
            bildirim::ReceiveOptions options;
            options.read.small_channel = 0;
            options.read.use_view = sides[i].use_view;
            std::string key = kChannel;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            bildirim::arama(node, key, sides[i].memory, options);
            errors[i] = testing::internal::GetCapturedStderr();
            output[i] = testing::internal::GetCapturedStdout();
            network_list[i] = read_file("ag.liste");
        }
        EXPECT_EQ(output[0], output[1]);
        EXPECT_EQ(errors[0], errors[1]);
        EXPECT_EQ(network_list[0], network_list[1]);
        EXPECT_NE(errors[0].find("dropped "), std::string::npos) << "the values that are no names, every cycle";
        if (cycle == 0)
            delivery_order(output[0], table);
        EXPECT_EQ(sides[0].memory.view().known, true);
    }
}

// A receiving stage longer than a node bears (a node that made thousands
// of searches grows slow and large): while most of its fetches find
// nothing, as a stranger's names with nothing behind them, the reading
// node is renewed between fetches; a catch-up that brings what it reads
// keeps its node (a renewal waits for the fetches in flight). Either way
// every message is fetched and every outcome printed as one by one.
TEST_F(ChannelSearch, AStageOfManyNamesWithNothingBehindThemRenewsTheNodeBetweenFetches)
{
    const struct {
        std::size_t with_content, without;
        bool renewed;
    } cases[] = {
        {20, bildirim::kRenewWithinStageAfter + 150, true},
        {bildirim::kRenewWithinStageAfter + 150, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.without);
        // A channel of the case's own.
        std::string key = kChannel + "-" + std::to_string(c.without);
        std::vector<std::pair<std::string, std::string>> contents, names;
        const auto messages = random_messages(c.with_content + c.without, 1, 64, 91 + static_cast<unsigned>(c.without));
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (i < c.with_content)
                contents.emplace_back(messages[i].name, messages[i].content);
            names.emplace_back(key, messages[i].name);
        }
        ASSERT_EQ(planter->put_many(contents), contents.size());
        ASSERT_EQ(planter->put_many(names), names.size());
        node.renew();
        const Printed printed = capture([&] { arama_once(node, key); });
        EXPECT_EQ(printed.errors, "");
        EXPECT_EQ(node.operations() < bildirim::kRenewWithinStageAfter, c.renewed) << node.operations();
        std::size_t outcomes = 0;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const Message& message = messages[i];
            if (i < c.with_content) {
                EXPECT_EQ(read_file("mesajlar/" + message.name), message.content) << message.name;
                outcomes += printed.output.find(fetched(message.name, message.content)) != std::string::npos;
            } else {
                EXPECT_FALSE(file_exists("mesajlar/" + message.name));
                outcomes += printed.output.find(not_found(message.name)) != std::string::npos;
            }
        }
        EXPECT_EQ(outcomes, messages.size());
    }
}

TEST_F(ChannelSearch, EmptyChannelPrintsOneLineAndWritesNoList)
{
    std::string key = kChannel;
    const Printed printed = capture([&] { arama_once(node, key); });
    EXPECT_EQ(printed.output, empty_channel(kChannel));
    EXPECT_EQ(printed.errors, "");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string> {"mesajlar"});
    EXPECT_TRUE(list_dir("mesajlar").empty());
}

TEST_F(ChannelSearch, FetchOfAnUnusableNameAsksAndTouchesNothing)
{
    const std::vector<std::string> names = {"", ".", "..", "a/b", "x" + kZero + "y"};
    for (const auto& name : names)
        plant(name, "content under " + name);
    for (std::string name : names) {
        SCOPED_TRACE(printable(name));
        const std::string before = name;
        const Printed printed = capture([&] { bildirim::icerik_arama(node, name); });
        EXPECT_EQ(printed.output, "");
        EXPECT_EQ(printed.errors, "");
        EXPECT_EQ(name, before);
    }
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string> {"mesajlar"});
    EXPECT_TRUE(list_dir("mesajlar").empty());
}

// A verified message whose file cannot be written, the error reported once
// and the store as it was. Where the store's room can be measured first (too
// little above the reserve, no store at all) nothing is fetched: the
// roll-call lists the name and nothing more. Where only the write fails (a
// read-only store) the content is still shown.
struct WriteFailure {
    const char* label;
    std::function<std::shared_ptr<SmallTmpfs>(const TempDir&)> arrange;
    std::vector<std::string> top_level_after;
    bool fetched;
    const char* error;   // how the one error line starts
    const char* reason;  // and what it says
};

void PrintTo(const WriteFailure& failure, std::ostream* out)
{
    *out << failure.label;
}

class ChannelSearchWriteFailure : public ChannelSearch, public testing::WithParamInterface<WriteFailure> {};

const WriteFailure kWriteFailures[] = {
    {"FullStore",
     [](const TempDir& dir) { return std::make_shared<SmallTmpfs>(dir / "mesajlar", "size=16k"); },
     {"ag.liste", "mesajlar"}, false, "hata: the store's file system has 16.0 KiB and ", ": fetching nothing\n"},
    {"StoreMissing",
     [](const TempDir& dir) {
         EXPECT_EQ(::rmdir((dir / "mesajlar").c_str()), 0);
         return std::shared_ptr<SmallTmpfs>();
     },
     {"ag.liste"}, false, "hata: cannot tell the free space of mesajlar: ", "No such file or directory: fetching nothing\n"},
    {"ReadOnlyStore",
     [](const TempDir& dir) {
         auto fs = std::make_shared<SmallTmpfs>(dir / "mesajlar", "size=1m");
         if (fs->mounted()) {
             EXPECT_EQ(::mount(nullptr, (dir / "mesajlar").c_str(), nullptr,
                               MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
                       0);
         }
         return fs;
     },
     {"ag.liste", "mesajlar"}, true, "hata: ", ": message file not written: cannot create a temporary file in the store: Read-only file system\n"},
};

TEST_P(ChannelSearchWriteFailure, ReportsOneErrorAndLeavesNoFile)
{
    const auto fs = GetParam().arrange(dir);
    if (fs)
        BILDIRIM_REQUIRE_MOUNTED(*fs);
    const std::string content = binary_content(48 * 1024, 9);  // more than the small store holds
    const std::string name = sha256(content);
    plant(name, content);
    plant(kChannel, name);

    std::string key = kChannel;
    const auto [output, errors] = capture([&] { arama_once(node, key); });

    EXPECT_EQ(output, listed(name) + (GetParam().fetched ? fetched(name, content) : ""));
    EXPECT_EQ(errors.rfind(GetParam().error, 0), 0u) << errors;
    EXPECT_NE(errors.find(GetParam().reason), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(errors.back(), '\n');
    EXPECT_EQ(read_file("ag.liste"), name + "\n");
    EXPECT_EQ(list_dir(dir.path()), GetParam().top_level_after);
    EXPECT_TRUE(list_dir("mesajlar").empty()) << "neither the message nor a temporary file may stay";
}

INSTANTIATE_TEST_SUITE_P(RealFaults, ChannelSearchWriteFailure, testing::ValuesIn(kWriteFailures),
                         [](const testing::TestParamInfo<WriteFailure>& row) { return row.param.label; });

}  // namespace
