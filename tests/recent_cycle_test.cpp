// SPDX-License-Identifier: GPL-3.0-or-later
// The cycle's memory of recent names against reads that really miss them: a
// name this daemon announced or saw is not published again because one read
// did not bring it, and is published again once its window is over. The
// channel is a real OpenDHT network on loopback; the reads that miss go
// through a node joined to another network, which does not carry the
// channel. Only the memory's clock is moved by hand, past windows of minutes.
#include "bildirim.h"
#include "capture.h"
#include "daemon_process.h"
#include "local_dht.h"
#include "node.h"
#include "printed_lines.h"
#include "recent_names.h"
#include "crypto/sha2.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;
using bildirim::RecentNames;

using Names = std::vector<std::string>;

Names lines_of(const std::string& text)
{
    Names lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::size_t count_of(const Names& values, const std::string& value)
{
    return static_cast<std::size_t>(std::count(values.begin(), values.end(), value));
}

TEST(RecentNamesInTheCycle, AReadThatMissesNamesRepublishesOnlyThoseWhoseWindowIsOver)
{
    LocalDht network(4);
    auto peer = network.new_peer();
    TempDir dir;
    ScopedChdir in_dir(dir.path());
    ASSERT_EQ(::mkdir("mesajlar", 0755), 0);

    // Ours alone, and one a plain peer published that we hold as well.
    const std::string mine_content = "only we have this one\n";
    const std::string theirs_content = "a plain peer published this one\n";
    const std::string mine = sha256(mine_content);
    const std::string theirs = sha256(theirs_content);
    write_file("mesajlar/" + mine, mine_content);
    write_file("mesajlar/" + theirs, theirs_content);
    ASSERT_TRUE(peer->put(theirs, theirs_content));
    ASSERT_TRUE(peer->put(bildirim::BILDIRIM_ANAHTAR, theirs));

    const std::string bootstrap = std::to_string(network.bootstrap_port());
    Kalvor::Node reader;
    Kalvor::Node writer;
    reader.run(0, "127.0.0.1", bootstrap);
    writer.run(0, "127.0.0.1", bootstrap);
    DhtPeer elsewhere(0);
    Kalvor::Node cut_off;
    cut_off.run(0, "127.0.0.1", std::to_string(elsewhere.port()));

    const auto start = RecentNames::Clock::time_point {} + 1000h;
    auto now = start;
    bildirim::ChannelMemory::Settings settings;
    settings.now = [&] { return now; };
    bildirim::ChannelMemory memory(settings);
    // The repair would read back what the moved clock makes due.
    bildirim::CycleOptions no_repair;
    no_repair.repair = false;

    const struct Cycle {
        const char* what;
        Kalvor::Node* reads_through;
        RecentNames::Clock::duration at;
        Names network_list;  // sorted
        Names announced;
    } cycles[] = {
        {"the channel lists theirs; mine is announced", &reader, 0s, {theirs}, {mine}},
        {"a read that misses both", &cut_off, 1s, lines_of(mine + "\n" + theirs + "\n"), {}},
        {"theirs seen longer ago than its seconds, but only two reads ago", &cut_off, bildirim::kSeenWindow + 1s,
         lines_of(mine + "\n" + theirs + "\n"), {}},
        {"theirs seen too long ago and three reads ago", &cut_off, bildirim::kSeenWindow + 2s, {mine}, {theirs}},
        {"ours announced too long ago", &cut_off, bildirim::kAnnouncedWindow + 1s, {theirs}, {mine}},
    };
    for (const Cycle& cycle : cycles) {
        SCOPED_TRACE(cycle.what);
        now = start + cycle.at;
        const auto [output, errors] =
            capture([&] { bildirim::run_cycle(*cycle.reads_through, writer, memory, no_repair); });

        EXPECT_EQ(errors, "");
        EXPECT_EQ(lines_of(read_file(bildirim::AMESAJ_LISTE)), cycle.network_list);
        EXPECT_EQ(count_occurrences(output, "1:isim besleme\n"), cycle.announced.size()) << output;
        for (const std::string& name : {mine, theirs}) {
            const std::size_t published = count_of(cycle.announced, name);
            EXPECT_EQ(count_occurrences(output, name + "\n\n"), published) << name << "\n" << output;
        }
        if (cycle.reads_through == &cut_off) {
            EXPECT_NE(output.find(empty_channel(bildirim::BILDIRIM_ANAHTAR)), std::string::npos)
                << output;
        }
    }

    // Announcing again refreshed our one value; theirs carries a random id,
    // so ours stands beside it.
    const Names channel = peer->get(bildirim::BILDIRIM_ANAHTAR);
    EXPECT_EQ(count_of(channel, mine), 1u);
    EXPECT_EQ(count_of(channel, theirs), 2u);
    EXPECT_EQ(channel.size(), 3u);
}

}  // namespace
