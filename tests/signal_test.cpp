// SPDX-License-Identifier: GPL-3.0-or-later
// SIGINT, SIGTERM and SIGHUP end the real daemon while a shell command of
// its cycle runs: a sort that takes its time, first on PATH (the daemon's
// utilities come from the environment it inherits).
#include "bildirim.h"
#include "daemon_process.h"
#include "local_dht.h"
#include "local_network.h"
#include "node_cache.h"
#include "private_network.h"
#include "store_writer.h"
#include "termination.h"
#include "crypto/sha2.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

struct Ending {
    const char* name;
    int signal;
};

void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.name;
}

// The first child of `parent` (0 when it has none yet).
pid_t child_of(pid_t parent)
{
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    long pid = 0;
    return children >> pid ? static_cast<pid_t>(pid) : 0;
}

// Gone, or a zombie its new parent has not reaped yet.
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const std::size_t after_name = line.rfind(')');
    return after_name != std::string::npos && line.compare(after_name + 2, 1, "Z") == 0;
}

class EndsBySignal : public ::testing::TestWithParam<Ending> {};

// Regression: while the cycle waited for a shell command, SIGINT was
// ignored (system() ignores it in the caller): Ctrl-C did nothing.
TEST_P(EndsBySignal, WhileAShellCommandRunsWithTheStatusAShellReportsAndNoTemporaryFile)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    const Ending& ending = GetParam();
    LocalDht network(2);
    TempDir dir;
    const std::string work = dir / "work";
    const std::string bin = dir / "bin";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    // Says that it began (with its pid), then takes far longer than the
    // test waits for the daemon to end.
    const std::string began = dir / "sort-began";
    write_file(bin + "/sort", "#!/bin/sh\necho $$ >'" + began + ".new' && mv '" + began + ".new' '" + began +
                                  "'\nsleep 60\nexec /usr/bin/sort \"$@\"\n");
    ASSERT_EQ(::chmod((bin + "/sort").c_str(), 0755), 0);
    // A message to fetch first, so the cycle has written the store.
    auto peer = network.new_peer();
    const Message message = message_of("fetched before the signal");
    ASSERT_TRUE(peer->put(message.name, message.content));
    ASSERT_TRUE(peer->put(bildirim::BILDIRIM_ANAHTAR, message.name));

    const char* path = std::getenv("PATH");
    DaemonProcess shell({"/bin/sh", "-c", "\"$@\"; echo \"exit status $?\" >&2", "sh", "/usr/bin/env",
                         "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"), loopback_daemon_path()},
                        work);
    pid_t daemon = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((daemon == 0 || !file_exists(began)) && std::chrono::steady_clock::now() < deadline) {
        if (daemon == 0)
            daemon = child_of(shell.pid());
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(daemon, 0);
    ASSERT_TRUE(file_exists(began)) << shell.output() << shell.errors();
    const pid_t sort = static_cast<pid_t>(std::stol(read_file(began)));
    EXPECT_TRUE(file_exists(work + "/mesajlar/" + message.name)) << shell.output();

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(daemon, ending.signal), 0);
    const auto status = shell.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "the daemon did not end: " << shell.output() << shell.errors();
    std::cout << ending.name << ": ended "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count()
              << " s after the signal\n";
    // The shell's own words for the signal may come first ("Terminated").
    const std::string errors = shell.errors();
    const std::string last = "exit status " + std::to_string(128 + ending.signal) + "\n";
    ASSERT_GE(errors.size(), last.size()) << errors;
    EXPECT_EQ(errors.substr(errors.size() - last.size()), last) << errors;
    EXPECT_EQ(errors.find("hata:"), std::string::npos) << errors;
    EXPECT_EQ(errors.find(Kalvor::kDhtErrorLine), std::string::npos) << errors;

    // The command was ended with it, and nothing half-written is left.
    const auto reaped = std::chrono::steady_clock::now() + 5s;
    while (!ended(sort) && std::chrono::steady_clock::now() < reaped)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended(sort)) << "the slow sort (pid " << sort << ") still runs";
    EXPECT_EQ(temp_files(work + "/mesajlar"), std::vector<std::string> {});
    EXPECT_FALSE(file_exists(work + "/" + bildirim::kNodeCacheTempFile));
    EXPECT_EQ(read_file(work + "/mesajlar/" + message.name), message.content);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndsBySignal,
                         ::testing::Values(Ending {"SIGINT", SIGINT}, Ending {"SIGTERM", SIGTERM},
                                           Ending {"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<Ending>& param) { return std::string(param.param.name); });

}  // namespace

namespace {

// The writers of the store run on threads of their own, which never take a
// termination signal: the daemon must still not end while one of them is
// between its temporary file and the rename, nor let one begin after. A
// child writes thousands of messages through them and is ended while it
// does, by SIGTERM or by a thread of its own that ends it for a failure (a
// DHT node found stuck): every file left is a whole message, no temporary
// one is left, and the status says which end it was.
class EndsWhileWriting : public testing::TestWithParam<bool> {};

TEST_P(EndsWhileWriting, NoTemporaryFileOrPartialMessageIsLeftByTheWriterThreads)
{
    const bool for_failure = GetParam();
    constexpr int kFailureStatus = 70;
    TempDir dir;
    const std::string store = dir / "mesajlar";
    constexpr int kMessages = 20000;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        if (::chdir(dir.path().c_str()) != 0 || ::mkdir("mesajlar", 0755) != 0)
            ::_exit(2);
        bildirim::end_on_termination_signals();
        std::thread([read_end = go[0]] {
            char byte = 0;
            if (::read(read_end, &byte, 1) == 1)
                bildirim::end_for_failure(kFailureStatus);
        }).detach();
        bildirim::StoreWriter writer;
        std::vector<std::shared_ptr<bildirim::StoreWriter::Pending>> writes;
        for (int i = 0; i < kMessages; ++i) {
            auto content = std::make_shared<const std::string>(std::string(3000, static_cast<char>('a' + i % 26)) + std::to_string(i));
            writes.push_back(writer.write(sha256(content->data(), content->size()), content));
        }
        for (const auto& write : writes)
            static_cast<void>(write->wait());
        ::_exit(3);  // all written: the end came too late to test anything
    }
    ::close(go[0]);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::size_t written = 0;
    while (written < 200 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        std::error_code ignored;
        written = 0;
        for (auto it = std::filesystem::directory_iterator(store, ignored);
             it != std::filesystem::directory_iterator(); it.increment(ignored))
            ++written;
    }
    if (for_failure)
        ASSERT_EQ(::write(go[1], "x", 1), 1);
    else
        ASSERT_EQ(::kill(child, SIGTERM), 0);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (for_failure) {
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), kFailureStatus);
    } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }

    EXPECT_EQ(temp_files(store), std::vector<std::string> {});
    std::size_t whole = 0;
    for (const auto& entry : std::filesystem::directory_iterator(store)) {
        const std::string name = entry.path().filename().string();
        const std::string content = read_file(entry.path().string());
        EXPECT_EQ(sha256(content.data(), content.size()), name) << "a partial message";
        ++whole;
    }
    EXPECT_GE(whole, 200u);
    EXPECT_LT(whole, static_cast<std::size_t>(kMessages));
}

INSTANTIATE_TEST_SUITE_P(Ends, EndsWhileWriting, testing::Bool(), [](const testing::TestParamInfo<bool>& param) {
    return param.param ? std::string("ForAFailure") : std::string("BySigterm");
});

}  // namespace
