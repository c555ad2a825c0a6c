// SPDX-License-Identifier: GPL-3.0-or-later
// Starting a program in a child process the way every test and benchmark
// does (daemons, DHT nodes, shell utilities, a python peer), and waiting for
// it with a bound.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bildirim_test {

struct ChildSetup {
    std::vector<std::string> argv;  // argv[0] an absolute path: no PATH search
    std::string workdir;            // changed to before the program starts; empty: ours
    int in = -1;                    // standard input; -1: /dev/null
    int out = -1;                   // standard output; -1: /dev/null
    int err = -1;                   // standard error; -1: /dev/null
    // The whole environment of the program; none: ours.
    std::optional<std::vector<std::string>> environment;
    // A variable the child sets to its own process id, as systemd sets
    // WATCHDOG_PID; empty: none.
    std::string pid_variable;
    // A network namespace to enter (/proc/PID/ns/net); empty: ours.
    std::string network_namespace;
    std::optional<mode_t> umask;
};

// Forks and executes `setup`; the child's process id, or -1 when fork failed.
// Everything the child needs is built before the fork. The child dies with
// the calling thread (PR_SET_PDEATHSIG), so that a test that crashes or
// times out leaves no process behind; it has SIGPIPE's default action back
// (the tests ignore it); and it keeps no descriptor but its three streams:
// OpenDHT opens its sockets without close-on-exec, and a child holding them
// would keep their ports bound (and silently queue packets) after the
// test's nodes are gone. It exits 126 when its setup fails and 127 when the
// program cannot be executed.
pid_t start_child(const ChildSetup& setup);

// Waits at most `timeout` for `pid` to end and reaps it; its wait status, or
// nothing while it still runs.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout);

// Sends `signal` to `pid` and reaps it, waiting 10 s at most; its wait
// status, or -1 when it did not end (or `pid` is not a child).
int kill_child(pid_t pid, int signal = SIGKILL);

}  // namespace bildirim_test
