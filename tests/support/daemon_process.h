// SPDX-License-Identifier: GPL-3.0-or-later
// A real daemon process for end-to-end tests: started in a working directory
// of its own, its standard output and error captured to files beside that
// directory (never inside it, so they are not part of what the test checks).
// The destructor kills it with SIGKILL and reaps it; every wait is bounded.
// Give it a work directory inside a TempDir, so that the log files beside it
// go away with the rest.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bildirim_test {

// The daemon as built for the tests (bootstrap 127.0.0.1, short pause).
std::string loopback_daemon_path();
// The daemon as users build it.
std::string default_daemon_path();
// The tests' daemon with a bootstrap host that never resolves.
std::string unresolvable_daemon_path();

class DaemonProcess {
public:
    DaemonProcess(const std::string& binary, const std::string& workdir);
    // `command` is the program and its arguments, e.g. a launcher such as
    // prlimit followed by the daemon.
    DaemonProcess(const std::vector<std::string>& command, const std::string& workdir);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& workdir() const { return workdir_; }

    std::string output() const;  // standard output so far
    std::string errors() const;  // standard error so far

    // Waits until `text` stands at least `times` times in the output.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                         std::size_t times = 1) const;
    // Waits for the process to end by itself; its wait status.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Sends `signal` and reaps the process; its wait status.
    int kill_and_wait(int signal = 9);
    bool running() const { return pid_ > 0; }

    // Peak resident memory in KiB (VmHWM), 0 once it has ended.
    long peak_memory_kib() const;

private:
    std::string workdir_;
    std::string stdout_path_;
    std::string stderr_path_;
    pid_t pid_ = -1;
};

std::size_t count_occurrences(const std::string& haystack, const std::string& needle);

}  // namespace bildirim_test
