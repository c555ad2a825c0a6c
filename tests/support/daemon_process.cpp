// SPDX-License-Identifier: GPL-3.0-or-later
#include "daemon_process.h"

#include "child_process.h"
#include "temp_dir.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace bildirim_test {

// Runs a daemon as a child process and observes it from outside, through its log files, its wait
// status and /proc. The constructor opens the logs and starts the child, and the output methods
// read those files afresh on each call. The stored pid is the shared state: it is positive from
// the start until the child is reaped through wait_exit or kill_and_wait, and the other methods
// and the destructor go by it. The daemon paths are fixed when the tests are compiled.
std::string loopback_daemon_path()
{
    return BILDIRIM_DAEMON_PATH;
}

std::string default_daemon_path()
{
    return BILDIRIM_DEFAULT_DAEMON_PATH;
}

std::string unresolvable_daemon_path()
{
    return BILDIRIM_UNRESOLVABLE_DAEMON_PATH;
}

// Counts matches that do not overlap, since the search resumes behind each one: "aa" occurs twice
// in "aaaa".
std::size_t count_occurrences(const std::string& haystack, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

DaemonProcess::DaemonProcess(const std::string& binary, const std::string& workdir)
    : DaemonProcess(std::vector<std::string> {binary}, workdir)
{
}

DaemonProcess::DaemonProcess(const std::vector<std::string>& command, const std::string& workdir)
    : workdir_(workdir), stdout_path_(workdir + ".stdout"), stderr_path_(workdir + ".stderr")
{
    // Appending keeps what an earlier process with the same work directory wrote, so counts in the
    // output span restarts. Our descriptors close on exec; the child keeps only the copies
    // installed as its streams.
    const int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0 || err < 0)
        throw std::runtime_error("cannot create the daemon's log files beside " + workdir);
    ChildSetup setup;
    setup.argv = command;
    setup.workdir = workdir;
    setup.out = out;
    setup.err = err;
    pid_ = start_child(setup);
    ::close(out);
    ::close(err);
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
}

DaemonProcess::~DaemonProcess()
{
    if (pid_ > 0)
        kill_and_wait(SIGKILL);
}

std::string DaemonProcess::output() const
{
    return contents_of(stdout_path_);
}

std::string DaemonProcess::errors() const
{
    return contents_of(stderr_path_);
}

bool DaemonProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                                    std::size_t times) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The whole file is read and counted again on each round, and before the deadline is
        // looked at, so a zero timeout still checks once.
        if (count_occurrences(output(), text) >= times)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return std::nullopt;
    const std::optional<int> status = wait_child(pid_, timeout);
    // Once reaped, the pid may be given to another process; forgetting it keeps the destructor
    // from signalling that one.
    if (status)
        pid_ = -1;
    return status;
}

int DaemonProcess::kill_and_wait(int signal)
{
    // A process already reaped gives 0, the same value as a normal exit with code 0.
    if (pid_ <= 0)
        return 0;
    const int status = kill_child(pid_, signal);
    pid_ = -1;
    return status;
}

long DaemonProcess::peak_memory_kib() const
{
    if (pid_ <= 0)
        return 0;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // For "VmHWM:   5120 kB", cutting six characters leaves the number, and stol skips the
        // blanks and stops before the unit: 5120.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace bildirim_test
