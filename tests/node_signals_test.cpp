// SPDX-License-Identifier: GPL-3.0-or-later
// The termination signals are the main thread's: every thread a node starts
// (its own, its runner's, on a start and on a renewal) holds them.
#include "local_dht.h"
#include "node.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Threads = std::set<pid_t>;

// The threads of this process now. Bounded by the entries of the directory.
Threads threads_now()
{
    Threads threads;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return threads;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.')
            threads.insert(static_cast<pid_t>(std::stol(entry->d_name)));
    }
    ::closedir(tasks);
    return threads;
}

// The signals thread `tid` blocks, as the kernel shows them (bit N-1 for
// signal N); `found` false when the thread is gone.
std::uint64_t blocked_by(pid_t tid, bool& found)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) {
            found = true;
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    found = false;
    return 0;
}

constexpr std::uint64_t kTermination =
    (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));

// The threads of `now` not in `before` (nor the caller) that let any of the
// three signals through; `checked` gets how many were looked at.
Threads taking_signals(const Threads& now, const Threads& before, pid_t caller, std::size_t& checked)
{
    Threads taking;
    checked = 0;
    for (const pid_t tid : now) {
        if (tid == caller || before.count(tid) != 0)
            continue;
        bool found = false;
        const std::uint64_t blocked = blocked_by(tid, found);
        if (!found)
            continue;  // ended meanwhile
        ++checked;
        if ((blocked & kTermination) != kTermination)
            taking.insert(tid);
    }
    return taking;
}

TEST(NodeThreads, HoldTheTerminationSignalsAfterRunAndRenewWhileTheCallerKeepsItsMask)
{
    const pid_t main_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    bool found = false;
    const std::uint64_t main_mask = blocked_by(main_tid, found);
    ASSERT_TRUE(found);
    ASSERT_EQ(main_mask & kTermination, 0u) << "the test must start with the signals open";

    bildirim_test::LocalDht network(1);
    // The threads of the test and of its network, which are none of the node's.
    const Threads before = threads_now();

    Kalvor::Node node;
    node.run(0, "127.0.0.1", std::to_string(network.bootstrap_port()));
    ASSERT_TRUE(node.is_running());
    const Threads after_run = threads_now();
    std::size_t checked = 0;
    EXPECT_EQ(taking_signals(after_run, before, main_tid, checked), Threads {});
    // Its own thread and the runner's two.
    EXPECT_GE(checked, 3u);

    node.renew();
    ASSERT_TRUE(node.is_running());
    const Threads after_renew = threads_now();
    EXPECT_EQ(taking_signals(after_renew, before, main_tid, checked), Threads {});
    // The renewed runner's threads are new ones.
    std::size_t new_ones = 0;
    for (const pid_t tid : after_renew)
        new_ones += after_run.count(tid) == 0 ? 1 : 0;
    EXPECT_GE(new_ones, 2u);

    EXPECT_EQ(blocked_by(main_tid, found), main_mask);
}

}  // namespace
