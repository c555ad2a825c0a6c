// SPDX-License-Identifier: GPL-3.0-or-later
#include "daemon_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace bildirim_test {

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

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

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
    const int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0 || err < 0)
        throw std::runtime_error("cannot create the daemon's log files beside " + workdir);
    // Built before the fork: the child may only make async-signal-safe calls.
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec.
        if (::chdir(workdir.c_str()) != 0)
            ::_exit(127);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, STDIN_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        // A test that crashes or times out must not leave its daemons behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // OpenDHT opens its sockets without close-on-exec: a daemon must not
        // inherit the test's DHT nodes, or their ports stay bound (and
        // silently queue packets) after the test takes its network down.
        if (::close_range(3, ~0U, 0) != 0) {
            for (int fd = 3; fd < 4096; ++fd)
                ::close(fd);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
}

DaemonProcess::~DaemonProcess()
{
    if (pid_ > 0)
        kill_and_wait(SIGKILL);
}

std::string DaemonProcess::output() const
{
    return slurp(stdout_path_);
}

std::string DaemonProcess::errors() const
{
    return slurp(stderr_path_);
}

bool DaemonProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                                    std::size_t times) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (count_occurrences(output(), text) >= times)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

int DaemonProcess::kill_and_wait(int signal)
{
    int status = 0;
    if (pid_ <= 0)
        return status;
    ::kill(pid_, signal);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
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
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace bildirim_test
