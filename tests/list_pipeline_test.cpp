// SPDX-License-Identifier: GPL-3.0-or-later
// The list pipeline on real files with the real shell utilities, in a fresh
// working directory of its own.
#include "bildirim.h"
#include "capture.h"
#include "daemon_process.h"
#include "list_pipeline.h"
#include "local_dht.h"
#include "node.h"
#include "printed_lines.h"
#include "single_pass.h"
#include "publishing.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

// Names in sorted order under every locale (same length, digits and
// lowercase letters only), so expected lists can be written out literally.
const std::string A(64, '0');
const std::string B(64, '7');
const std::string C(64, 'a');
const std::string D(64, 'f');

std::string lines(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += name + "\n";
    return text;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "a last line without a line feed: " << text;
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

void make_store()
{
    ASSERT_EQ(::mkdir("mesajlar", 0755), 0);
}

void run_pipeline()
{
    bildirim::yerel_liste_olustur();
    bildirim::ag_mesaj_sirala();
    bildirim::besleme_liste_olustur();
}

struct PipelineCase {
    const char* what;
    std::vector<std::string> store;        // files in mesajlar/
    std::optional<std::string> network;    // ag.liste as the search writes it; none when absent
    std::string sorted_local;
    std::string sorted_network;
    std::string feed;
};

std::ostream& operator<<(std::ostream& out, const PipelineCase& c)
{
    return out << c.what;
}

class ListPipeline : public testing::TestWithParam<PipelineCase> {};

// Every case starts from the lists a previous cycle left behind, so each one
// also shows that stale lists are removed or rewritten whole.
TEST_P(ListPipeline, ListsAndFeedListAreExactlyTheComparisonOfStoreAndChannel)
{
    const PipelineCase& c = GetParam();
    TempDir dir;
    ScopedChdir in_dir(dir.path());
    make_store();
    for (const auto& name : c.store)
        write_file("mesajlar/" + name, "content of " + name);
    const std::string stale = lines({"stale-" + A, "stale-" + B, "stale-" + C, "stale-" + D});
    for (const char* list : {"ag.liste", "ag.liste.sirali", "yerel.liste", "yerel.liste.sirali",
                             "besleme.liste"})
        write_file(list, stale);

    bildirim::ag_liste_temizle();
    EXPECT_FALSE(file_exists("ag.liste"));
    EXPECT_FALSE(file_exists("ag.liste.sirali"));
    if (c.network)
        write_file("ag.liste", *c.network);
    // The utilities write to our standard error: an absent network list is
    // an empty one, not a complaint of sort's.
    EXPECT_EQ(capture(run_pipeline).errors, "");

    EXPECT_EQ(read_file("yerel.liste"), c.sorted_local) << "ls lists one name a line, sorted";
    EXPECT_EQ(read_file("yerel.liste.sirali"), c.sorted_local);
    EXPECT_EQ(read_file("ag.liste.sirali"), c.sorted_network);
    EXPECT_EQ(read_file("besleme.liste"), c.feed);
    if (c.network) {
        EXPECT_EQ(read_file("ag.liste"), *c.network) << "the network list is only read";
    }
    EXPECT_EQ(sorted(list_dir("mesajlar")), sorted(c.store)) << "the store is only read";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListPipeline,
    testing::Values(
        PipelineCase {"EmptyStoreNoNetworkList", {}, std::nullopt, "", "", ""},
        PipelineCase {"EmptyStoreEmptyNetworkList", {}, std::string(), "", "", ""},
        PipelineCase {"EmptyStoreChannelNames", {}, lines({C, A}), "", lines({A, C}), lines({A, C})},
        PipelineCase {"StoreOnlyNoNetworkList", {C, A, B}, std::nullopt, lines({A, B, C}), "",
                      lines({A, B, C})},
        PipelineCase {"SameNamesOnBothSides", {A, B}, lines({B, A}), lines({A, B}), lines({A, B}), ""},
        PipelineCase {"EachSideHasNamesTheOtherLacks", {A, C}, lines({D, B}), lines({A, C}),
                      lines({B, D}), lines({A, B, C, D})},
        PipelineCase {"SomeSharedSomeNot", {A, B, C}, lines({B, D}), lines({A, B, C}), lines({B, D}),
                      lines({A, C, D})},
        PipelineCase {"NamesAnnouncedSeveralTimes", {A}, lines({D, A, D, A, D, B, B}), lines({A}),
                      lines({A, B, D}), lines({B, D})},
        PipelineCase {"HiddenTemporaryFileIsNotListed", {A, ".yaziliyor.Xq3z1a"}, std::nullopt,
                      lines({A}), "", lines({A})}),
    [](const testing::TestParamInfo<PipelineCase>& param) { return std::string(param.param.what); });

// The feed list of each pass is the comparison of that pass alone, however
// long the previous one was.
TEST(ListPipelinePasses, FeedListIsRewrittenWholeEachPass)
{
    TempDir dir;
    ScopedChdir in_dir(dir.path());
    make_store();
    for (const auto& name : {A, B, C})
        write_file("mesajlar/" + name, name);

    struct Pass {
        std::optional<std::string> network;
        std::vector<std::string> new_files;
        std::string feed;
    };
    const std::vector<Pass> passes = {
        {std::nullopt, {}, lines({A, B, C})},
        {lines({A, B, C}), {}, ""},
        {lines({A, B, C}), {D}, lines({D})},
        {lines({B}), {}, lines({A, C, D})},
        {lines({A, B, C, D}), {}, ""},
    };
    for (std::size_t i = 0; i < passes.size(); ++i) {
        SCOPED_TRACE("pass " + std::to_string(i));
        bildirim::ag_liste_temizle();
        for (const auto& name : passes[i].new_files)
            write_file("mesajlar/" + name, name);
        if (passes[i].network)
            write_file("ag.liste", *passes[i].network);
        EXPECT_EQ(capture(run_pipeline).errors, "");
        EXPECT_EQ(read_file("besleme.liste"), passes[i].feed);
    }
}

// A sorted network list that exists but cannot be opened: the feed list is
// the sorted local list, copied byte for byte.
struct Unopenable {
    const char* what;
    void (*make)(const std::string& path);
};

std::ostream& operator<<(std::ostream& out, const Unopenable& u)
{
    return out << u.what;
}

class UnreadableNetworkList : public testing::TestWithParam<Unopenable> {};

TEST_P(UnreadableNetworkList, FeedListIsACopyOfTheSortedLocalList)
{
    TempDir dir;
    ScopedChdir in_dir(dir.path());
    GetParam().make("ag.liste.sirali");
    // As root, permissions never stop a read; make sure this one really fails.
    ASSERT_TRUE(std::ifstream("ag.liste.sirali").fail());
    // Not what sort would write: a tab that comm|sed would strip, a blank
    // line and a last line without a line feed show it is a plain copy.
    const std::string local = lines({A, "\t" + B, "", C}) + D;
    write_file("yerel.liste.sirali", local);
    write_file("besleme.liste", lines({"stale", "stale", "stale", "stale", "stale", "stale"}));

    bildirim::besleme_liste_olustur();

    EXPECT_EQ(read_file("besleme.liste"), local);
    EXPECT_EQ(read_file("yerel.liste.sirali"), local);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableNetworkList,
    testing::Values(
        Unopenable {"DanglingSymlink",
                    [](const std::string& path) { ASSERT_EQ(::symlink("nowhere", path.c_str()), 0); }},
        Unopenable {"SymlinkLoop",
                    [](const std::string& path) { ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0); }}),
    [](const testing::TestParamInfo<Unopenable>& param) { return std::string(param.param.what); });

// The sorted copies once lived at fixed paths in /tmp, shared by every
// process on the host; they belong in the working directory.
TEST(ListPipelineFiles, NothingIsWrittenToTmp)
{
    struct Snapshot {
        bool exists = false;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified {};
    };
    const std::vector<std::string> shared = {"/tmp/ag.liste", "/tmp/yerel.liste", "/tmp/besleme.liste",
                                             "/tmp/ag.liste.sirali", "/tmp/yerel.liste.sirali"};
    auto snapshot = [](const std::string& path) {
        Snapshot s;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0)
            s = {true, info.st_ino, info.st_size, info.st_mtim};
        return s;
    };
    std::vector<Snapshot> before;
    for (const auto& path : shared)
        before.push_back(snapshot(path));

    // Names no other process can have written: if any list went to /tmp,
    // they would be found there.
    std::random_device entropy;
    std::mt19937_64 random(entropy());
    auto marker = [&] {
        static const char digits[] = "0123456789abcdef";
        std::string name;
        for (int i = 0; i < 64; ++i)
            name.push_back(digits[random() % 16]);
        return name;
    };
    const std::string local_marker = marker();
    const std::string network_marker = marker();
    {
        TempDir dir;
        ScopedChdir in_dir(dir.path());
        make_store();
        write_file("mesajlar/" + local_marker, "x");
        bildirim::ag_liste_temizle();
        write_file("ag.liste", lines({network_marker}));
        run_pipeline();
        EXPECT_EQ(read_file("besleme.liste"), lines(sorted({local_marker, network_marker})));
        bildirim::ag_liste_temizle();
    }

    for (std::size_t i = 0; i < shared.size(); ++i) {
        const Snapshot after = snapshot(shared[i]);
        EXPECT_EQ(after.exists, before[i].exists) << shared[i];
        if (after.exists && before[i].exists) {
            EXPECT_EQ(after.inode, before[i].inode) << shared[i];
            EXPECT_EQ(after.size, before[i].size) << shared[i];
            EXPECT_EQ(after.modified.tv_sec, before[i].modified.tv_sec) << shared[i];
            EXPECT_EQ(after.modified.tv_nsec, before[i].modified.tv_nsec) << shared[i];
        }
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
        if (!entry.is_regular_file(ignored) || entry.path().filename().string().find("liste") == std::string::npos)
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content.find(local_marker), std::string::npos) << entry.path();
        EXPECT_EQ(content.find(network_marker), std::string::npos) << entry.path();
    }
}

// Names are data: whatever the channel announces or the store holds, the
// pipeline's commands never see it, so none of these may run anything.
const std::vector<std::string> kHostileNames = {
    "$(touch pwned)", "; touch pwned",   "`touch pwned`", "a|touch pwned", "x && touch pwned",
    "> pwned",        "it's a 'quote'", "\"touch pwned\"", "-rf", "* ?",
};

std::string found_pwned(const std::string& root)
{
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->path().filename() == "pwned")
            return it->path().string();
    }
    return "";
}

enum class Route { Channel, NetworkListFile, StoreFileNames };

std::ostream& operator<<(std::ostream& out, Route route)
{
    switch (route) {
    case Route::Channel: return out << "Channel";
    case Route::NetworkListFile: return out << "NetworkListFile";
    case Route::StoreFileNames: return out << "StoreFileNames";
    }
    return out;
}

class ShellSafety : public testing::TestWithParam<Route> {};

TEST_P(ShellSafety, HostileNamesAreOnlyListed)
{
    const Route route = GetParam();
    char previous[PATH_MAX];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    TempDir dir;
    ScopedChdir in_dir(dir.path());
    make_store();
    const auto tmp_pwned_before = file_exists("/tmp/pwned");

    Printed printed;
    if (route == Route::Channel) {
        // The search writes the network list from what the channel holds.
        LocalDht network(4);
        auto peer = network.new_peer();
        for (const auto& name : kHostileNames)
            ASSERT_TRUE(peer->put(bildirim::BILDIRIM_ANAHTAR, name));
        Kalvor::Node reader;
        Kalvor::Node writer;
        reader.run(0, "127.0.0.1", std::to_string(network.bootstrap_port()));
        writer.run(0, "127.0.0.1", std::to_string(network.bootstrap_port()));
        printed = capture([&] { run_single_cycle(reader, writer); });
    } else {
        printed = capture([&] {
            bildirim::ag_liste_temizle();
            if (route == Route::NetworkListFile)
                write_file("ag.liste", lines(kHostileNames));
            else
                for (const auto& name : kHostileNames)
                    write_file("mesajlar/" + name, "not the content of its name");
            run_pipeline();
            Kalvor::Node idle;  // never started: nothing verifies, nothing is put
            besleme_once(idle);
        });
    }
    const std::string& errors = printed.errors;
    const std::string& output = printed.output;

    EXPECT_EQ(found_pwned(dir.path()), "") << output << errors;
    EXPECT_EQ(found_pwned(previous), "");
    EXPECT_EQ(file_exists("/tmp/pwned"), tmp_pwned_before);

    EXPECT_EQ(output.find(":isim besleme"), std::string::npos) << "nothing verifies, nothing is announced";
    if (route == Route::Channel) {
        // No such value is a message name: each is dropped as it arrives,
        // never listed, printed or fetched, and counted in one line.
        EXPECT_FALSE(file_exists("ag.liste"));
        EXPECT_EQ(read_file("besleme.liste"), "");
        for (const auto& name : kHostileNames)
            EXPECT_EQ(output.find(name), std::string::npos) << name;
        EXPECT_EQ(count_occurrences(errors, "hata: dropped " + std::to_string(kHostileNames.size()) +
                                                " values under the channel key that are not message names"),
                  1u)
            << errors;
        EXPECT_EQ(list_dir("mesajlar"), std::vector<std::string> {});
        return;
    }
    // Listed, and nothing more.
    const char* const listed_in = route == Route::StoreFileNames ? "yerel.liste.sirali" : "ag.liste";
    EXPECT_EQ(sorted(split_lines(read_file(listed_in))), sorted(kHostileNames));
    EXPECT_EQ(sorted(split_lines(read_file("besleme.liste"))), sorted(kHostileNames));
    for (const auto& name : kHostileNames)
        EXPECT_NE(("\n" + output).find("\n" + name + "\n\n"), std::string::npos) << "feed line echoed: " << name;
    const auto expected_store = route == Route::StoreFileNames ? sorted(kHostileNames) : std::vector<std::string> {};
    EXPECT_EQ(list_dir("mesajlar"), expected_store);
}

INSTANTIATE_TEST_SUITE_P(Routes, ShellSafety,
                         testing::Values(Route::Channel, Route::NetworkListFile, Route::StoreFileNames),
                         testing::PrintToStringParamName());

}  // namespace
