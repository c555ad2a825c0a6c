// SPDX-License-Identifier: GPL-3.0-or-later
// The daemon under a supervisor of the test's own: the real daemon binary,
// started as systemd starts a Type=notify service with a watchdog
// (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID), on a local DHT.
//
// The daemon's standard output is a datagram socket connected to the same
// socket as NOTIFY_SOCKET, so every printed line and every notify message
// lands in one queue in the order the daemon sent them: "READY=1 before the
// first cycle" is then a fact of that order, not of timing.
#include "child_process.h"
#include "daemon_process.h"
#include "local_dht.h"
#include "local_network.h"
#include "printed_lines.h"
#include "private_network.h"
#include "temp_dir.h"
#include "test_messages.h"
#include "tunables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace bildirim_test;
using namespace std::chrono_literals;

const std::string kKeyLine = "aranan=torvek-bildirim: db9b60ebf4d5d1efdb40e0b7430f3e4a1ad3e536\n";
const std::string kCycleLine = "aranan hash:torvek-bildirim\n";
const std::string kSleepLine = std::to_string(BILDIRIM_TEST_PAUSE) + " sn uyuyor....................\n";

sockaddr_un address_of(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// How the supervisor starts the daemon.
struct Supervision {
    const char* name;
    bool notify_socket;   // NOTIFY_SOCKET set
    const char* watchdog_usec;  // WATCHDOG_USEC, nullptr for none
    bool pid_is_daemon;   // WATCHDOG_PID names the daemon (else pid 1)
    bool expect_pets;
};

void PrintTo(const Supervision& supervision, std::ostream* out)
{
    *out << supervision.name;
}

// The daemon process with its environment, its stdout on the socket.
class SupervisedDaemon {
public:
    SupervisedDaemon(const Supervision& how, const std::string& workdir, const std::string& socket_path)
    {
        receiver_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = address_of(socket_path);
        if (receiver_ < 0 ||
            ::bind(receiver_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + socket_path);
        const int out = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (out < 0 || ::connect(out, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to " + socket_path);
        stderr_path_ = workdir + ".stderr";
        const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err < 0)
            throw std::runtime_error("cannot create " + stderr_path_);

        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable = *entry;
            if (variable.rfind("NOTIFY_SOCKET=", 0) != 0 && variable.rfind("WATCHDOG_", 0) != 0)
                variables.push_back(variable);
        }
        if (how.notify_socket)
            variables.push_back("NOTIFY_SOCKET=" + socket_path);
        ChildSetup setup;
        if (how.watchdog_usec != nullptr) {
            variables.push_back(std::string("WATCHDOG_USEC=") + how.watchdog_usec);
            if (how.pid_is_daemon)
                setup.pid_variable = "WATCHDOG_PID";
            else
                variables.push_back("WATCHDOG_PID=1");
        }
        setup.argv = {loopback_daemon_path()};
        setup.workdir = workdir;
        setup.out = out;
        setup.err = err;
        setup.environment = variables;
        pid_ = start_child(setup);
        ::close(out);
        ::close(err);
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
    }

    ~SupervisedDaemon()
    {
        if (pid_ > 0)
            kill_child(pid_);
        if (receiver_ >= 0)
            ::close(receiver_);
    }
    SupervisedDaemon(const SupervisedDaemon&) = delete;
    SupervisedDaemon& operator=(const SupervisedDaemon&) = delete;

    pid_t pid() const { return pid_; }

    // Receives datagrams until one equals `last` for the `times`-th time, or
    // until `timeout`; false on time-out. Everything received is kept.
    bool receive_until(const std::string& last, std::size_t times, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t seen = 0;
        for (const std::string& datagram : received_)
            seen += datagram == last;
        while (seen < times) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return false;
            pollfd ready {receiver_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[65536];
            const ssize_t size = ::recv(receiver_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (size < 0)
                continue;
            received_.emplace_back(buffer, static_cast<std::size_t>(size));
            seen += received_.back() == last;
        }
        return true;
    }

    const std::vector<std::string>& received() const { return received_; }
    std::string errors() const
    {
        std::ifstream in(stderr_path_);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    int receiver_ = -1;
    pid_t pid_ = -1;
    std::string stderr_path_;
    std::vector<std::string> received_;
};

// Printed lines end with a line feed; notify messages never do.
bool is_line(const std::string& datagram)
{
    return !datagram.empty() && datagram.back() == '\n';
}

std::string describe(const std::vector<std::string>& datagrams)
{
    std::string text;
    for (const std::string& datagram : datagrams)
        text += is_line(datagram) ? "out: " + datagram : "notify: " + datagram + "\n";
    return text;
}

std::size_t index_of(const std::vector<std::string>& datagrams, const std::string& what,
                     std::size_t from = 0)
{
    for (std::size_t i = from; i < datagrams.size(); ++i) {
        if (datagrams[i] == what)
            return i;
    }
    return datagrams.size();
}

// "STATUS=cycle N: L names listed, H held, F fetched, P published, E
// failures, K nodes known, S free, reserve R" with at least one node known
// (the local DHT).
bool status_matches(const std::string& datagram, unsigned long cycle, std::size_t listed, std::size_t held,
                    std::size_t fetched, std::size_t published, std::size_t failures)
{
    const auto plural = [](std::size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    const std::string expected = "STATUS=cycle " + std::to_string(cycle) + ": " +
                                 plural(listed, "name", "names") + " listed, " + std::to_string(held) +
                                 " held, " + std::to_string(fetched) + " fetched, " +
                                 std::to_string(published) + " published, " +
                                 plural(failures, "failure", "failures") + ", ";
    if (datagram.compare(0, expected.size(), expected) != 0)
        return false;
    const std::string rest = datagram.substr(expected.size());
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos)
        return false;
    const unsigned long nodes = std::stoul(rest.substr(0, digits));
    const std::string known = nodes == 1 ? " node known" : " nodes known";
    if (nodes < 1 || rest.compare(digits, known.size(), known) != 0)
        return false;
    // Then the store's free space against its reserve, as sizes.
    const std::string space = rest.substr(digits + known.size());
    const std::string between = " free, reserve ";
    const std::size_t reserve = space.find(between);
    return space.rfind(", ", 0) == 0 && reserve != std::string::npos && reserve > 2 &&
           space.size() > reserve + between.size() &&
           space.find(',', reserve + between.size()) == std::string::npos;
}

class Supervised : public ::testing::TestWithParam<Supervision> {};

TEST_P(Supervised, ReadyBeforeTheFirstCycleAndPetsOnlyWhenAWatchdogIsOurs)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    const Supervision& how = GetParam();
    LocalDht network(2);
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    SupervisedDaemon daemon(how, work, dir / "notify");

    // Two whole cycles: the pause between them lies between the first sleep
    // line and the second cycle line.
    ASSERT_TRUE(daemon.receive_until(kCycleLine, 2, 60s))
        << describe(daemon.received()) << daemon.errors();
    const auto& got = daemon.received();

    // The printed lines are those of a daemon without a supervisor.
    std::vector<std::string> lines;
    for (const std::string& datagram : got) {
        if (is_line(datagram))
            lines.push_back(datagram);
    }
    ASSERT_GE(lines.size(), 5u) << describe(got);
    EXPECT_EQ(lines[0], kKeyLine);
    EXPECT_EQ(lines[1], kCycleLine);
    EXPECT_EQ(lines[2], empty_channel("torvek-bildirim"));
    EXPECT_EQ(lines[3], kSleepLine);
    EXPECT_EQ(lines[4], kCycleLine);

    const std::size_t key = index_of(got, kKeyLine);
    const std::size_t ready = index_of(got, "READY=1");
    const std::size_t first_cycle = index_of(got, kCycleLine);
    const std::size_t sleep = index_of(got, kSleepLine);
    const std::size_t second_cycle = index_of(got, kCycleLine, first_cycle + 1);
    std::size_t notices = 0;
    for (const std::string& datagram : got)
        notices += !is_line(datagram);
    if (!how.notify_socket) {
        EXPECT_EQ(notices, 0u) << describe(got);
        return;
    }
    // Ready once, after the start-up line and before the first cycle.
    EXPECT_LT(key, ready) << describe(got);
    EXPECT_LT(ready, first_cycle) << describe(got);
    EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1"), 1) << describe(got);
    // One status at the end of the first cycle, before its pause line.
    std::vector<std::size_t> statuses;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].rfind("STATUS=", 0) == 0)
            statuses.push_back(i);
    }
    ASSERT_EQ(statuses.size(), 1u) << describe(got);
    EXPECT_LT(first_cycle, statuses[0]) << describe(got);
    EXPECT_EQ(statuses[0] + 1, sleep) << describe(got);
    EXPECT_TRUE(status_matches(got[statuses[0]], 1, 0, 0, 0, 0, 0)) << got[statuses[0]];

    std::size_t pets = 0;
    std::size_t pets_in_pause = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != "WATCHDOG=1")
            continue;
        ++pets;
        pets_in_pause += i > sleep && i < second_cycle;
    }
    if (!how.expect_pets) {
        EXPECT_EQ(pets, 0u) << describe(got);
        return;
    }
    // Every datagram is either a line or one of the three messages.
    EXPECT_EQ(notices, 1 + statuses.size() + pets) << describe(got);
    // WATCHDOG_USEC=500000: a pet at most every 250 ms, so a pause of P
    // seconds holds at most 4P of them (one more at either end), and a
    // pause slept in slices holds several. The pause after the first cycle
    // is longer by a drawn share of one more pause.
    EXPECT_GE(pets_in_pause, 2u) << describe(got);
    EXPECT_LE(pets_in_pause, 4u * 2 * BILDIRIM_TEST_PAUSE + 2) << describe(got);
}

INSTANTIATE_TEST_SUITE_P(
    Notify, Supervised,
    ::testing::Values(
        Supervision {"WatchdogForTheDaemon", true, "500000", true, true},
        Supervision {"WatchdogForAnotherProcess", true, "500000", false, false},
        Supervision {"NotifySocketWithoutWatchdog", true, nullptr, false, false},
        Supervision {"WatchdogWithoutNotifySocket", false, "500000", true, false}),
    [](const ::testing::TestParamInfo<Supervision>& param) { return std::string(param.param.name); });

// STATUS= after every cycle counts what the cycle did: the first fetches a
// peer's message and meets a node cache it cannot write (a directory in
// place of its temporary file: one error line, said once); the store's own
// two are published in the first cycles (held back at start by drawn
// shares of a few pauses), each once, and listed from the cycle after; the
// last finds everything in place.
TEST(Status, EachCycleSaysWhatItListedHeldFetchedPublishedAndFailed)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalDht network(4);
    auto peer = network.new_peer();
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((work + "/mesajlar").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((work + "/.bildirim.dugumler.yaziliyor").c_str(), 0755), 0);
    const Message theirs = message_of("a peer's message");
    ASSERT_TRUE(peer->put(theirs.name, theirs.content));
    ASSERT_TRUE(peer->put("torvek-bildirim", theirs.name));
    for (const char* content : {"our first", "our second"}) {
        const Message own = message_of(content);
        std::ofstream(work + "/mesajlar/" + own.name) << own.content;
    }

    SupervisedDaemon daemon(Supervision {"NotifySocketWithoutWatchdog", true, nullptr, false, false}, work,
                            dir / "notify");
    constexpr std::size_t kCycles = bildirim::kStartSpreadPauses + 3;
    ASSERT_TRUE(daemon.receive_until(kSleepLine, kCycles, 90s)) << describe(daemon.received()) << daemon.errors();
    std::vector<std::string> statuses;
    for (const std::string& datagram : daemon.received()) {
        if (datagram.rfind("STATUS=", 0) == 0)
            statuses.push_back(datagram);
    }
    ASSERT_EQ(statuses.size(), kCycles) << describe(daemon.received());
    std::size_t published = 0;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        const bool first = i == 0;
        std::size_t matched = 0;
        std::size_t now_published = 0;
        for (std::size_t p = 0; p + published <= 2; ++p)
            if (status_matches(statuses[i], i + 1, 1 + published, 3, first ? 1 : 0, p, first ? 1 : 0)) {
                ++matched;
                now_published = p;
            }
        ASSERT_EQ(matched, 1u) << statuses[i] << "\n" << daemon.errors();
        published += now_published;
    }
    EXPECT_EQ(published, 2u) << describe(daemon.received());
    EXPECT_TRUE(status_matches(statuses.back(), kCycles, 3, 3, 0, 0, 0)) << statuses.back();
}

// A long receiving stage (a catch-up of thousands of messages, some seconds
// at the fetches' pace) says how far it has come while it runs, before the
// cycle's own line, and so may the read of the channel before it (a whole
// read of 3,000 values at its pace takes about as long as the first line
// waits: channel_read_test shows its lines); a short one says nothing (see
// the test above: two cycles, two lines).
TEST(Status, ALongCatchUpSaysHowFarItHasComeWhileItRuns)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    LocalDht network(4);
    auto peer = network.new_peer();
    constexpr std::size_t kMessages = 3000;  // past 5 s at 400 fetches a second
    std::vector<std::pair<std::string, std::string>> contents, names;
    for (const Message& message : random_messages(kMessages, 1, 64, 77)) {
        contents.emplace_back(message.name, message.content);
        names.emplace_back("torvek-bildirim", message.name);
    }
    ASSERT_EQ(peer->put_many(contents), kMessages);
    ASSERT_EQ(peer->put_many(names), kMessages);
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((work + "/mesajlar").c_str(), 0755), 0);

    SupervisedDaemon daemon(Supervision {"NotifySocketWithoutWatchdog", true, nullptr, false, false}, work,
                            dir / "notify");
    ASSERT_TRUE(daemon.receive_until(kSleepLine, 1, 120s)) << daemon.errors();
    const std::string prefix = "STATUS=cycle 1: receiving, ";
    const std::string reading = "STATUS=cycle 1: reading the channel, ";
    std::vector<std::string> progress, read_progress;
    bool cycle_line = false;
    for (const std::string& datagram : daemon.received()) {
        if (datagram.rfind(reading, 0) == 0) {
            EXPECT_TRUE(progress.empty()) << "reading after receiving: " << datagram;
            EXPECT_FALSE(cycle_line) << "after the cycle's own line: " << datagram;
            read_progress.push_back(datagram);
        } else if (datagram.rfind(prefix, 0) == 0) {
            EXPECT_FALSE(cycle_line) << "after the cycle's own line: " << datagram;
            progress.push_back(datagram);
        } else if (datagram.rfind("STATUS=cycle 1: ", 0) == 0) {
            cycle_line = true;
        }
    }
    EXPECT_TRUE(cycle_line);
    // "<values> values read" until the id lists tell what to expect, then
    // "<values> of about 3000 values read, about <s> s left".
    std::size_t last_read = 0;
    for (const std::string& line : read_progress) {
        std::size_t values = 0, expected = 0, left = 0;
        const int parsed = std::sscanf(line.c_str() + reading.size(), "%zu of about %zu values read, about %zu s left",
                                       &values, &expected, &left);
        if (parsed == 1)
            EXPECT_NE(line.find(" values read"), std::string::npos) << line;
        else
            EXPECT_EQ(expected, kMessages) << line;
        EXPECT_GE(values, last_read) << line;
        last_read = values;
    }
    ASSERT_FALSE(progress.empty()) << "no progress while the catch-up ran";
    // "<handled> of 3000 announcements handled, <fetched> fetched, about <s> s left"
    std::size_t last = 0;
    for (const std::string& line : progress) {
        std::size_t handled = 0, fetched = 0, left = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "%zu of 3000 announcements handled, %zu fetched, about %zu s left",
                              &handled, &fetched, &left),
                  3)
            << line;
        EXPECT_GT(handled, last) << line;
        EXPECT_LT(handled, kMessages) << line;
        EXPECT_LE(fetched, handled) << line;
        last = handled;
    }
}

// What the daemon's main thread is blocked in, from /proc: the system call
// number and its first arguments, and the timespec its third argument
// points at (the request of a clock_nanosleep).
struct Sleep {
    long call = -1;
    unsigned long clock = 0, flags = 0;
    timespec request {};
};

bool sleeping_in(pid_t pid, Sleep& sleep)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string call, clock, flags, request;
    if (!(in >> call >> clock >> flags >> request) || call == "running")
        return false;
    sleep.call = std::stol(call);
    sleep.clock = std::stoul(clock, nullptr, 16);
    sleep.flags = std::stoul(flags, nullptr, 16);
    const int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0)
        return false;
    const ssize_t got = ::pread(memory, &sleep.request, sizeof sleep.request,
                                static_cast<off_t>(std::stoul(request, nullptr, 16)));
    ::close(memory);
    return got == static_cast<ssize_t>(sizeof sleep.request);
}

class Pause : public ::testing::TestWithParam<Supervision> {};

// Outside systemd nothing changes: the pause is one relative nanosleep (glibc
// makes it clock_nanosleep on CLOCK_REALTIME) of the whole pause. Under a
// watchdog it sleeps to absolute CLOCK_MONOTONIC times at most half the
// interval apart.
TEST_P(Pause, IsOneNanosleepUnlessAWatchdogIsOurs)
{
    BILDIRIM_REQUIRE_PRIVATE_NETWORK();
    const Supervision& how = GetParam();
    LocalDht network(2);
    TempDir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    SupervisedDaemon daemon(how, work, dir / "notify");
    ASSERT_TRUE(daemon.receive_until(kSleepLine, 1, 60s)) << describe(daemon.received()) << daemon.errors();

    // The line comes just before the sleep: catch the thread inside it.
    Sleep sleep;
    bool caught = false;
    for (int attempt = 0; attempt < 200 && !caught; ++attempt) {
        caught = sleeping_in(daemon.pid(), sleep) && sleep.call == SYS_clock_nanosleep;
        if (!caught)
            ::usleep(5000);
    }
    ASSERT_TRUE(caught) << "last seen in system call " << sleep.call;
    if (!how.expect_pets) {
        EXPECT_EQ(sleep.clock, static_cast<unsigned long>(CLOCK_REALTIME));
        EXPECT_EQ(sleep.flags, 0u);
        EXPECT_EQ(sleep.request.tv_sec, BILDIRIM_TEST_PAUSE);
        EXPECT_EQ(sleep.request.tv_nsec, 0);
    } else {
        EXPECT_EQ(sleep.clock, static_cast<unsigned long>(CLOCK_MONOTONIC));
        EXPECT_EQ(sleep.flags, static_cast<unsigned long>(TIMER_ABSTIME));
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const double ahead = static_cast<double>(sleep.request.tv_sec - now.tv_sec) +
                             static_cast<double>(sleep.request.tv_nsec - now.tv_nsec) / 1e9;
        EXPECT_LE(ahead, 0.25);  // half of WATCHDOG_USEC=500000
    }
}

INSTANTIATE_TEST_SUITE_P(
    Notify, Pause,
    ::testing::Values(Supervision {"NoSupervisor", false, nullptr, false, false},
                      Supervision {"WatchdogWithoutNotifySocket", false, "500000", true, false},
                      Supervision {"WatchdogForTheDaemon", true, "500000", true, true}),
    [](const ::testing::TestParamInfo<Supervision>& param) { return std::string(param.param.name); });

}  // namespace
