// SPDX-License-Identifier: GPL-3.0-or-later
#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts programs by fork and exec and reaps them with a bounded wait. Whatever needs memory is
// built in the parent; the child then only adjusts itself, writes its process id into an
// environment string reserved beforehand, and executes the program. The pid that start_child
// returns belongs to the caller, who has to end it through wait_child or kill_child so that it is
// reaped.
extern char** environ;

namespace bildirim_test {

namespace {

// Writes `value` in decimal at `out`, which has room for it; async-signal-safe.
void write_decimal(char* out, long value)
{
    // Digits come out lowest first, so they are buffered and copied back reversed: 407 is stored
    // as 7, 0, 4. The do loop makes 0 come out as "0".
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < 23);
    while (count > 0)
        *out++ = digits[--count];
    *out = '\0';
}

// Makes `fd` (or /dev/null when it is -1) the child's descriptor `target`.
bool install(int fd, int target, int null_flags)
{
    if (fd < 0) {
        fd = ::open("/dev/null", null_flags);
        if (fd < 0)
            return false;
        // When `target` was closed, open may return that very number; closing it then would undo
        // the installation.
        const bool ok = fd == target || ::dup2(fd, target) == target;
        if (fd != target)
            ::close(fd);
        return ok;
    }
    // dup2 onto the same number leaves the close-on-exec flag as it was, so it is cleared by hand;
    // a copy onto another number starts without it.
    if (fd == target)
        return ::fcntl(fd, F_SETFD, 0) == 0;  // keep it open across exec
    return ::dup2(fd, target) == target;
}

}  // namespace

pid_t start_child(const ChildSetup& setup)
{
    if (setup.argv.empty())
        return -1;
    // Built before the fork: the child may only make async-signal-safe calls.
    std::vector<char*> argv;
    for (const std::string& word : setup.argv)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> variables;
    if (setup.environment) {
        variables = *setup.environment;
    } else if (!setup.pid_variable.empty()) {
        for (char** entry = environ; *entry != nullptr; ++entry)
            variables.emplace_back(*entry);
    }
    char* pid_digits = nullptr;
    if (!setup.pid_variable.empty()) {
        const std::string prefix = setup.pid_variable + "=";
        variables.erase(std::remove_if(variables.begin(), variables.end(),
                                       [&](const std::string& v) { return v.rfind(prefix, 0) == 0; }),
                        variables.end());
        // The spaces reserve room that the child overwrites in place, because it may not allocate.
        // Inherited entries of the same name are gone by now, so the program finds just one.
        variables.push_back(prefix + std::string(24, ' '));
    }
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    // The reserved entry is the last one before the null pointer. Skipping the name and its "="
    // gives the place for the digits: 13 characters for WATCHDOG_PID.
    if (!setup.pid_variable.empty())
        pid_digits = envp[envp.size() - 2] + setup.pid_variable.size() + 1;
    char** const environment = setup.environment || pid_digits ? envp.data() : environ;

    // Taken before the fork: if the parent dies before the child's prctl call, no death signal
    // comes, and only the changed parent id shows it.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;

    // The child: only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(126);  // the parent is already gone
    if (!setup.network_namespace.empty()) {
        const int ns = ::open(setup.network_namespace.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
            ::_exit(126);
        ::close(ns);
    }
    if (!setup.workdir.empty() && ::chdir(setup.workdir.c_str()) != 0)
        ::_exit(126);
    if (!install(setup.in, STDIN_FILENO, O_RDONLY) || !install(setup.out, STDOUT_FILENO, O_WRONLY) ||
        !install(setup.err, STDERR_FILENO, O_WRONLY))
        ::_exit(126);
    if (setup.umask)
        ::umask(*setup.umask);
    // The id exists only after the fork, and exec keeps it, so the program reads its own.
    if (pid_digits != nullptr)
        write_decimal(pid_digits, static_cast<long>(::getpid()));
    ::signal(SIGPIPE, SIG_DFL);
    // A kernel without close_range fails the call; descriptors 3 to 4095 are then closed one by
    // one.
    if (::close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 4096; ++fd)
            ::close(fd);
    }
    ::execve(argv[0], argv.data(), environment);
    ::_exit(127);
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // From 1 ms to 20 ms between looks: a quick child is reaped at once, a
    // slow one costs few wake-ups.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return std::nullopt;
        // Checked after waitpid, so even a zero timeout looks once.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

int kill_child(pid_t pid, int signal)
{
    // Zero or a negative number would make kill address a process group, or with -1 every process
    // we may signal.
    if (pid <= 0)
        return -1;
    ::kill(pid, signal);
    return wait_child(pid, std::chrono::seconds(10)).value_or(-1);
}

}  // namespace bildirim_test
