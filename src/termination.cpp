// SPDX-License-Identifier: GPL-3.0-or-later
#include "termination.h"

#include <atomic>
#include <ctime>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace bildirim {

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<pid_t> running_group {0};
std::atomic<pid_t> main_thread {0};
// Holds open on threads other than the main one: writes in progress there.
std::atomic<int> holds_elsewhere {0};
// A termination signal is being handled: no write may begin.
std::atomic<bool> ending_now {false};
// Not 0: the end is a failure's (end_for_failure), with this status.
std::atomic<int> failure_status {0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

sigset_t termination_set()
{
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : kTerminationSignals)
        ::sigaddset(&set, signal);
    return set;
}

pid_t thread_id()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Only async-signal-safe calls.
extern "C" void end_by_signal(int signal)
{
    const pid_t main = main_thread.load();
    if (main != 0 && thread_id() != main) {
        // A thread that does not hold the signals took it: the main thread
        // decides, once it is outside any write.
        ::syscall(SYS_tgkill, ::getpid(), main, signal);
        return;
    }
    const pid_t group = running_group.load();
    if (group > 0)
        ::kill(-group, SIGKILL);
    // Writes on other threads finish first, so that no temporary file of
    // theirs is left behind; none begins from here on (a writer counts its
    // hold before it looks, so one of the two sees the other).
    ending_now.store(true);
    const struct timespec pause {0, 1000000};
    for (long waited = 0; holds_elsewhere.load() > 0 && waited < 1000 * kEndWaitsForWrites.count(); ++waited)
        ::nanosleep(&pause, nullptr);
    if (const int status = failure_status.load(); status != 0)
        ::_exit(status);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // not reached: the default action ends the process
}

}  // namespace

void end_on_termination_signals()
{
    main_thread.store(thread_id());
    struct sigaction action {};
    action.sa_handler = end_by_signal;
    // While one is handled the others wait: the first decides.
    action.sa_mask = termination_set();
    action.sa_flags = SA_RESTART;
    for (const int signal : kTerminationSignals)
        ::sigaction(signal, &action, nullptr);
}

TerminationHeld::TerminationHeld() : elsewhere_(main_thread.load() != 0 && thread_id() != main_thread.load())
{
    const sigset_t set = termination_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    if (elsewhere_)
        ++holds_elsewhere;
}

TerminationHeld::~TerminationHeld()
{
    if (elsewhere_)
        --holds_elsewhere;
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

TerminationSignalsBlocked::TerminationSignalsBlocked()
{
    const sigset_t set = termination_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

TerminationSignalsBlocked::~TerminationSignalsBlocked()
{
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool TerminationHeld::ending()
{
    return ending_now.load();
}

void end_for_failure(int status)
{
    failure_status.store(status);
    const pid_t main = main_thread.load();
    if (main != 0) {
        ::syscall(SYS_tgkill, ::getpid(), main, SIGTERM);
        std::this_thread::sleep_for(kEndWaitsForWrites + std::chrono::seconds(5));
    }
    ::_exit(status);
}

void set_running_command(pid_t group)
{
    running_group.store(group);
}

}  // namespace bildirim
