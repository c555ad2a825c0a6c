// SPDX-License-Identifier: GPL-3.0-or-later
// The real daemon binary, end to end, on a local DHT in the test's own
// network namespace.
#include "daemon_process.h"
#include "local_dht.h"
#include "private_network.h"
#include "small_tmpfs.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <thread>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

const std::string kKeyLine = "aranan=torvek-bildirim: db9b60ebf4d5d1efdb40e0b7430f3e4a1ad3e536\n";
const std::string kSleepLine = " sn uyuyor....................\n";

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST(Daemon, StartsWithTheKeyLineAndCyclesOnAnEmptyChannel)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalDht network(4);
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);

    DaemonProcess daemon(loopback_daemon_path(), work);
    ASSERT_TRUE(daemon.wait_for_output(kSleepLine, 60s, 2)) << daemon.output() << daemon.errors();

    const auto lines = lines_of(daemon.output());
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0] + "\n", kKeyLine);
    // Each cycle: its first line, the empty channel, the pause line.
    for (std::size_t cycle = 0; cycle < 2; ++cycle) {
        EXPECT_EQ(lines[1 + 3 * cycle], "aranan hash:torvek-bildirim");
        EXPECT_EQ(lines[2 + 3 * cycle], "torvek-bildirim anahtar arama bulunamadı!");
        EXPECT_EQ(lines[3 + 3 * cycle], std::to_string(BILDIRIM_TEST_PAUSE) + kSleepLine.substr(0, kSleepLine.size() - 1));
    }
    struct stat info {};
    ASSERT_EQ(::stat((work + "/mesajlar").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // A healthy network with an empty channel is nothing to complain about:
    // no line of ours, none of the utilities' (an absent network list is an
    // empty one).
    EXPECT_EQ(daemon.errors(), "");
}

TEST(Daemon, DefaultBuildPausesFiftySeconds)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    // The users' build: its bootstrap host cannot be reached from the private
    // namespace, so its nodes stay alone and the cycle runs on an empty DHT.
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    DaemonProcess daemon(default_daemon_path(), work);
    ASSERT_TRUE(daemon.wait_for_output(kSleepLine, 60s)) << daemon.output() << daemon.errors();
    const auto lines = lines_of(daemon.output());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0] + "\n", kKeyLine);
    EXPECT_EQ(lines[1], "aranan hash:torvek-bildirim");
    EXPECT_EQ(lines[3], "50 sn uyuyor....................");
    // The pause holds: no second cycle within the next few seconds.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count_occurrences(daemon.output(), "aranan hash:"), 1u);
}

// Regression: a store that could not be created used to end the daemon with
// status 0 and no word, which systemd takes for a clean stop and never
// restarts. Each way of failing the mkdir, made for real.
struct StoreFault {
    const char* name;
    const char* reason;  // what the "hata:" line must give as the cause
};

void PrintTo(const StoreFault& fault, std::ostream* out)
{
    *out << fault.name;
}

class StoreCannotBeCreated : public ::testing::TestWithParam<StoreFault> {};

TEST_P(StoreCannotBeCreated, EndsAtOnceWithOneErrorLineAndStatus73)
{
    // No network is needed: the daemon must stop before it starts a node.
    const StoreFault& fault = GetParam();
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    std::vector<std::string> command {loopback_daemon_path()};
    std::unique_ptr<SmallTmpfs> read_only;
    const std::string name = fault.name;
    if (name == "file_in_the_way") {
        write_file(work + "/mesajlar", "a regular file, not a directory");
    } else if (name == "read_only_directory") {
        // As root permissions stop nothing; a read-only file system does.
        read_only = std::make_unique<SmallTmpfs>(work, "size=16k,ro");
        BILDIRIM_REQUIRE_MOUNTED(*read_only);
    } else {
        ASSERT_EQ(name, "no_mkdir_on_path");
        command = {"/usr/bin/env", "PATH=/nonexistent", loopback_daemon_path()};
    }

    DaemonProcess daemon(command, work);
    const auto status = daemon.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "still running: " << daemon.output();
    ASSERT_TRUE(WIFEXITED(*status)) << daemon.errors();
    EXPECT_EQ(WEXITSTATUS(*status), 73);
    EXPECT_EQ(daemon.output(), "");
    // mkdir's (or the shell's) own complaint may come first; ours is last.
    const auto errors = lines_of(daemon.errors());
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(),
              std::string("hata: the message store mesajlar could not be created: ") + fault.reason);
    EXPECT_EQ(count_occurrences(daemon.errors(), "hata:"), 1u) << daemon.errors();
    if (name == "file_in_the_way") {
        EXPECT_EQ(read_file(work + "/mesajlar"), "a regular file, not a directory");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, StoreCannotBeCreated,
    ::testing::Values(StoreFault {"file_in_the_way", "a file that is not a directory is in its place"},
                      StoreFault {"read_only_directory",
                                  "the working directory cannot be written (Read-only file system)"},
                      StoreFault {"no_mkdir_on_path", "the shell could not run mkdir"}),
    [](const ::testing::TestParamInfo<StoreFault>& param) { return std::string(param.param.name); });

// Regression: an error while a node starts used to escape main. With six
// file descriptors the runner cannot open its sockets and pipes.
TEST(Daemon, StartupFailureIsOneLineAndStatusOne)
{
#ifdef BILDIRIM_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime needs file descriptors of its own (it probes memory "
                    "through a pipe), so six are too few for it";
#endif
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    DaemonProcess daemon({"/usr/bin/prlimit", "--nofile=6", loopback_daemon_path()}, work);
    const auto status = daemon.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << "still running: " << daemon.output();
    ASSERT_TRUE(WIFEXITED(*status)) << "died of a signal: " << daemon.errors();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(daemon.output(), kKeyLine);
    const std::string errors = daemon.errors();
    EXPECT_EQ(errors.rfind("hata: DHT node could not start: ", 0), 0u) << errors;
    EXPECT_EQ(count_occurrences(errors, "\n"), 1u) << errors;
}

}  // namespace
