// SPDX-License-Identifier: GPL-3.0-or-later
// One daemon per store, with real daemon processes: a second daemon on a
// working directory that one already uses is refused at once, the first
// runs on undisturbed, a killed daemon leaves no stale lock, and daemons in
// different directories do not meet.
#include "daemon_process.h"
#include "instance_lock.h"
#include "local_dht.h"
#include "private_network.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

const std::string kPauseLine = " sn uyuyor....................\n";

std::string make_workdir(const TempDir& dir, const std::string& name)
{
    const std::string work = dir / name;
    EXPECT_EQ(::mkdir(work.c_str(), 0755), 0) << work;
    // The daemon names its directory as getcwd() gives it.
    char real[PATH_MAX];
    EXPECT_NE(::realpath(work.c_str(), real), nullptr) << work;
    return real;
}

// Status of a daemon that must end by itself, soon.
int exit_status_of(DaemonProcess& daemon)
{
    const auto status = daemon.wait_exit(20s);
    EXPECT_TRUE(status.has_value()) << "still running: " << daemon.output() << daemon.errors();
    if (!status)
        return -1;
    EXPECT_TRUE(WIFEXITED(*status)) << "died of a signal: " << daemon.errors();
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(InstanceLock, SecondDaemonOnTheSameStoreIsRefusedAndTheFirstGoesOn)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalDht network(4);
    TempDir dir;
    const std::string work = make_workdir(dir, "work");
    DaemonProcess first(loopback_daemon_path(), work);
    ASSERT_TRUE(first.wait_for_output(kPauseLine, 60s)) << first.output() << first.errors();

    // Start-up removes the temporaries of writes cut short, but only once the
    // store is locked: this one is the first daemon's business.
    write_file(work + "/mesajlar/.yaziliyor.in-flight", "half");
    // The same store by another path (and so with logs of its own).
    const std::string alias = dir / "alias";
    ASSERT_EQ(::symlink(work.c_str(), alias.c_str()), 0);
    DaemonProcess second(loopback_daemon_path(), alias);
    EXPECT_EQ(exit_status_of(second), bildirim::kStoreInUseExit);
    EXPECT_EQ(second.output(), "") << "no key line, no node";
    EXPECT_TRUE(file_exists(work + "/mesajlar/.yaziliyor.in-flight"));
    EXPECT_EQ(second.errors(), "hata: " + work + ": store in use by another bildirim (pid " +
                                   std::to_string(first.pid()) + "); not started\n");

    // The first neither noticed nor stopped: two more whole cycles.
    const std::size_t pauses = count_occurrences(first.output(), kPauseLine);
    ASSERT_TRUE(first.wait_for_output(kPauseLine, 60s, pauses + 2)) << first.output() << first.errors();
    EXPECT_FALSE(first.wait_exit(0ms).has_value());
    EXPECT_EQ(first.errors().find("hata:"), std::string::npos) << first.errors();
    EXPECT_EQ(count_occurrences(first.output(), "aranan="), 1u);
}

TEST(InstanceLock, KilledDaemonLeavesNoStaleLock)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalDht network(4);
    TempDir dir;
    const std::string work = make_workdir(dir, "work");
    {
        DaemonProcess first(loopback_daemon_path(), work);
        ASSERT_TRUE(first.wait_for_output(kPauseLine, 60s)) << first.output() << first.errors();
        const int status = first.kill_and_wait(SIGKILL);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    ASSERT_TRUE(file_exists(work + "/" + bildirim::kLockFile)) << "the file stays; only the lock went";

    // Started at once, with the first one's lock file still there.
    DaemonProcess next(loopback_daemon_path(), work);
    ASSERT_TRUE(next.wait_for_output(kPauseLine, 60s, 2)) << next.output() << next.errors();
    EXPECT_EQ(next.errors().find("hata:"), std::string::npos) << next.errors();
}

TEST(InstanceLock, DaemonsInDifferentDirectoriesRunSideBySide)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalDht network(4);
    TempDir dir;
    const std::string one = make_workdir(dir, "one");
    const std::string two = make_workdir(dir, "two");
    DaemonProcess first(loopback_daemon_path(), one);
    DaemonProcess second(loopback_daemon_path(), two);
    for (const DaemonProcess* daemon : {&first, &second}) {
        ASSERT_TRUE(daemon->wait_for_output(kPauseLine, 60s, 2)) << daemon->output() << daemon->errors();
        EXPECT_EQ(daemon->errors().find("hata:"), std::string::npos) << daemon->errors();
        EXPECT_TRUE(file_exists(daemon->workdir() + "/" + bildirim::kLockFile));
    }
}

// A lock file that cannot be used stops the daemon before any node, with
// the reason; it never runs unlocked.
TEST(InstanceLock, UnusableLockFileIsOneLineAndStatusOne)
{
    struct Case {
        const char* what;
        // Shapes the lock file's path; `elsewhere` is a path outside the store.
        void (*shape)(const std::string& lock_path, const std::string& elsewhere);
        const char* reason;
    };
    const Case cases[] = {
        {"a directory in the way",
         [](const std::string& path, const std::string&) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); },
         "cannot open the lock file: Is a directory"},
        {"a symbolic link in its place",
         [](const std::string& path, const std::string& elsewhere) {
             ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         "cannot open the lock file: Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string work = make_workdir(dir, "work");
        const std::string lock_path = work + "/" + bildirim::kLockFile;
        const std::string elsewhere = dir / "elsewhere";
        c.shape(lock_path, elsewhere);
        // A temporary file a write cut short: start-up removes such files,
        // but only once the store is locked.
        ASSERT_EQ(::mkdir((work + "/mesajlar").c_str(), 0755), 0);
        write_file(work + "/mesajlar/.yaziliyor.stale", "half");
        DaemonProcess daemon(loopback_daemon_path(), work);
        EXPECT_EQ(exit_status_of(daemon), bildirim::kLockErrorExit);
        EXPECT_EQ(daemon.output(), "");
        EXPECT_EQ(daemon.errors(), "hata: " + lock_path + ": " + c.reason + "\n");
        EXPECT_FALSE(file_exists(elsewhere)) << "nothing created through the link";
        EXPECT_TRUE(file_exists(work + "/mesajlar/.yaziliyor.stale"));
    }
}

}  // namespace
