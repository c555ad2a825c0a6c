// SPDX-License-Identifier: GPL-3.0-or-later
// The list of messages kept alive, across a restart: a real file in a fresh
// directory, read into a fresh schedule.
#include "capture.h"
#include "crypto/sha2.h"
#include "kept_file.h"
#include "repair_schedule.h"
#include "temp_dir.h"
#include "test_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;
using Clock = bildirim::RepairSchedule::Clock;

constexpr std::chrono::seconds kLifetime {600};

long long unix_seconds_ago(long long ago)
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() -
           ago;
}

// What a schedule with `schedule`'s kept names puts again now, among `held`.
std::vector<std::string> due_puts(bildirim::RepairSchedule& schedule, const std::vector<std::string>& held)
{
    std::stringstream held_list, listed;
    for (const auto& name : held)
        held_list << name << "\n";
    return schedule.take_due(Clock::now(), kLifetime, held_list, listed).puts;
}

TEST(KeptFile, WhatIsWrittenIsReadBackAndWhatExpiredOrIsGarbledIsLeftOut)
{
    TempDir dir;
    ScopedChdir in(dir.path());
    const auto names = names_of(random_messages(5, 1, 8, 41));
    {
        // Written by one run: two put just now, one of them moved.
        bildirim::RepairSchedule first;
        first.kept(names[0], Clock::now());
        first.kept(names[1], Clock::now() - 100s);
        first.copy_moved(names[1], 0xabcdef0123456789ull);
        bildirim::KeptFile file;
        const Printed printed = capture([&] { file.save(first); });
        EXPECT_EQ(printed.output + printed.errors, "");
        struct stat written {};
        ASSERT_EQ(::stat(bildirim::kKeptFile, &written), 0);
        // Unchanged: not written again.
        ASSERT_EQ(::unlink(bildirim::kKeptFile), 0);
        file.save(first);
        EXPECT_NE(::stat(bildirim::kKeptFile, &written), 0) << "written again though nothing changed";
        std::this_thread::sleep_for(10ms);
        first.kept(names[0], Clock::now());
        file.save(first);
        ASSERT_EQ(::stat(bildirim::kKeptFile, &written), 0);
    }
    // Lines another run (or a hand) added: expired, dated in the future, and
    // three that are no such line.
    {
        std::ofstream add(bildirim::kKeptFile, std::ios::app);
        add << names[2] << " " << unix_seconds_ago(700) << " 0\n";
        add << names[3] << " " << unix_seconds_ago(-3600) << " 0\n";
        add << names[4] << " soon 0\n";
        add << "not a name " << unix_seconds_ago(0) << " 0\n";
        add << names[4].substr(1) << " " << unix_seconds_ago(0) << " 0\n";
    }
    std::ofstream(bildirim::kKeptTempFile) << "a write cut short";

    bildirim::RepairSchedule second;
    bildirim::KeptFile file;
    const Printed printed = capture([&] { file.load(second, kLifetime); });
    EXPECT_EQ(printed.output, "");
    EXPECT_EQ(printed.errors,
              std::string("hata: the list of messages kept alive ") + bildirim::kKeptFile +
                  ": 3 lines are not <name> <seconds> <id>, left out\n");
    struct stat temp {};
    EXPECT_NE(::stat(bildirim::kKeptTempFile, &temp), 0) << "the cut write was left";
    EXPECT_TRUE(second.keeps(names[0]));
    EXPECT_TRUE(second.keeps(names[1]));
    EXPECT_EQ(second.moved_copy(names[1]), 0xabcdef0123456789ull);
    EXPECT_FALSE(second.keeps(names[2])) << "an expired put is kept";
    EXPECT_TRUE(second.keeps(names[3]));
    EXPECT_FALSE(second.keeps(names[4]));
    // Just put: not due; dated in the future: due at once.
    EXPECT_EQ(due_puts(second, {names[0], names[1], names[3]}), std::vector<std::string> {names[3]});
}

TEST(KeptFile, AMissingFileIsNothingToSayAndAFailedWriteIsOneLineUntilItsReasonChanges)
{
    TempDir dir;
    ScopedChdir in(dir.path());
    bildirim::RepairSchedule schedule;
    bildirim::KeptFile file;
    Printed printed = capture([&] { file.load(schedule, kLifetime); });
    EXPECT_EQ(printed.output + printed.errors, "");

    // A directory where the file is written first: no write can succeed,
    // even as root.
    ASSERT_EQ(::mkdir(bildirim::kKeptTempFile, 0755), 0);
    schedule.kept(names_of(random_messages(1, 1, 8, 42))[0], Clock::now());
    printed = capture([&] {
        file.save(schedule);
        file.save(schedule);
    });
    EXPECT_EQ(printed.output, "");
    EXPECT_EQ(printed.errors, std::string("hata: the list of messages kept alive ") + bildirim::kKeptFile +
                                  " was not written: cannot create " + bildirim::kKeptTempFile +
                                  ": Is a directory\n")
        << "said once, not once a save";
    struct stat kept {};
    EXPECT_NE(::stat(bildirim::kKeptFile, &kept), 0);
    ASSERT_EQ(::rmdir(bildirim::kKeptTempFile), 0);
    printed = capture([&] { file.save(schedule); });
    EXPECT_EQ(printed.output + printed.errors, "");
    EXPECT_EQ(::stat(bildirim::kKeptFile, &kept), 0) << "not written once it could be";
}

// The first repair after a start knows no interval between cycles yet, and
// the second comes a pause and more later: what we keep that could expire
// before then (put 530 s ago, say, as a restart finds it) is put again at
// the first, not taken for safe until the next cycle comes.
TEST(KeptAcrossARestart, TheFirstRepairPutsAgainWhatCouldExpireBeforeTheSecondComes)
{
    bildirim::RepairSchedule schedule;
    const std::string old_put = sha256("put 530 s ago"), young_put = sha256("put 200 s ago");
    schedule.kept(old_put, Clock::now() - 530s);
    schedule.kept(young_put, Clock::now() - 200s);
    EXPECT_EQ(due_puts(schedule, {old_put, young_put}), std::vector<std::string> {old_put});
}

}  // namespace
