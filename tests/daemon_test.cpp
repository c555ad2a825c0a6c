// The real daemon binary, end to end, on a local DHT in the test's own
// network namespace.
#include "daemon_process.h"
#include "local_dht.h"
#include "private_network.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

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
    REQUIRE_PRIVATE_NETWORK();
    LocalDht network(4);
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);

    DaemonProcess daemon(loopback_daemon_path(), work);
    ASSERT_TRUE(daemon.wait_for_output(kSleepLine, 60s, 2)) << daemon.output() << daemon.errors();

    const auto lines = lines_of(daemon.output());
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0] + "\n", kKeyLine);
    // Each cycle: its first line, the empty channel, the pause line. With no
    // network list, sort complains on stderr; the daemon itself does not.
    for (std::size_t cycle = 0; cycle < 2; ++cycle) {
        EXPECT_EQ(lines[1 + 3 * cycle], "aranan hash:torvek-bildirim");
        EXPECT_EQ(lines[2 + 3 * cycle], "torvek-bildirim anahtar arama bulunamadı!");
        EXPECT_EQ(lines[3 + 3 * cycle], std::to_string(BILDIRIM_TEST_PAUSE) + kSleepLine.substr(0, kSleepLine.size() - 1));
    }
    struct stat info {};
    ASSERT_EQ(::stat((work + "/mesajlar").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(daemon.errors().find("hata:"), std::string::npos) << daemon.errors();
    EXPECT_EQ(daemon.errors().find("err.."), std::string::npos) << daemon.errors();
}

TEST(Daemon, DefaultBuildPausesFiftySeconds)
{
    REQUIRE_PRIVATE_NETWORK();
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

TEST(Daemon, StoreInTheWayEndsSilentlyWithStatusZero)
{
    // No network is needed: the daemon must stop before it starts a node.
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    write_file(work + "/mesajlar", "a regular file, not a directory");
    DaemonProcess daemon(loopback_daemon_path(), work);
    const auto status = daemon.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "still running: " << daemon.output();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(daemon.output(), "");
    EXPECT_EQ(daemon.errors().find("aranan"), std::string::npos);
    EXPECT_EQ(read_file(work + "/mesajlar"), "a regular file, not a directory");
}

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
