// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell_command.h"

#include "termination.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace bildirim {

int run_shell(const std::string& command_line)
{
    posix_spawnattr_t attributes;
    if (int error = ::posix_spawnattr_init(&attributes); error != 0) {
        errno = error;
        return -1;
    }
    // The child starts as a program started from a shell would: nothing
    // blocked, every signal we catch back at its default.
    sigset_t none;
    ::sigemptyset(&none);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD})
        ::sigaddset(&defaults, signal);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A group of its own, so that everything the command starts (a
    // pipeline's stages) is killed with it.
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                POSIX_SPAWN_SETPGROUP);
    std::string line = command_line;
    char shell_name[] = "sh";
    char dash_c[] = "-c";
    char end_of_options[] = "--";
    char* argv[] = {shell_name, dash_c, end_of_options, line.data(), nullptr};

    pid_t child = 0;
    int error = 0;
    {
        // Known to the handler from the moment it exists.
        TerminationHeld held;
        error = ::posix_spawn(&child, "/bin/sh", nullptr, &attributes, argv, environ);
        if (error == 0)
            set_running_command(child);
    }
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return -1;
    }
    // Waits without reaping: until the child is reaped its group id cannot
    // be reused, so the handler never kills a stranger.
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    TerminationHeld held;
    set_running_command(0);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace bildirim
