// SPDX-License-Identifier: GPL-3.0-or-later
// The shell commands of the cycle, run as system() runs them (/bin/sh -c
// with the command line, the environment inherited, standard streams
// shared), but waited for in a way that a termination signal ends at once:
// system() ignores SIGINT and SIGQUIT in the caller while it waits.
#pragma once

#include <string>

namespace bildirim {

// Runs `command_line` with /bin/sh -c in a process group of its own and
// waits for it. Returns its wait status as system() does, or -1 (errno
// set) when no shell could be started.
int run_shell(const std::string& command_line);

}  // namespace bildirim
