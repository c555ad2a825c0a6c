// SPDX-License-Identifier: GPL-3.0-or-later
// Ending the daemon: SIGINT, SIGTERM and SIGHUP end it at any moment,
// while it waits on the DHT, pauses, or waits for a shell command of the
// cycle. The shell command in progress is killed with everything it
// started (its process group), and the daemon ends by the same signal, so
// that a shell reports 128 + the signal (130, 143, 129) and systemd counts
// it a clean stop.
//
// No temporary file outlives the daemon: a write of the store or of the
// node cache holds the signals from the moment its temporary file is made
// until it is renamed or removed (milliseconds), so a signal lands before
// or after, never in between.
#pragma once

#include <csignal>
#include <sys/types.h>

namespace bildirim {

// Installs the handlers. Call on the main thread, before any other thread
// is started; the signal is always handled on the main thread.
void end_on_termination_signals();

// Holds SIGINT, SIGTERM and SIGHUP on this thread for its lifetime: a signal
// that comes meanwhile waits and is handled at the end of the scope.
// Threads started inside the scope inherit the hold for good, which is how
// the DHT runners' threads are kept from taking the signals.
class TerminationHeld {
public:
    TerminationHeld();
    ~TerminationHeld();
    TerminationHeld(const TerminationHeld&) = delete;
    TerminationHeld& operator=(const TerminationHeld&) = delete;

private:
    sigset_t previous_;
};

// The process group of the shell command being waited for (0: none): the
// handler kills it before the daemon ends. REQUIRES: the signals are held.
void set_running_command(pid_t group);

}  // namespace bildirim
