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
// or after, never in between. A write on another thread (the store's
// writers, which never take the signals) holds the end back likewise: the
// handler waits for it, a few seconds at most.
#pragma once

#include "tunables.h"

#include <chrono>
#include <csignal>
#include <sys/types.h>

namespace bildirim {

// Installs the handlers. Call on the main thread, before any other thread
// is started; the signal is always handled on the main thread.
void end_on_termination_signals();

// Holds SIGINT, SIGTERM and SIGHUP on this thread for its lifetime: a signal
// that comes meanwhile waits and is handled at the end of the scope.
// Threads started inside the scope inherit the hold for good (as with
// TerminationSignalsBlocked, which the DHT nodes use). On a thread
// other than the main one, a scope also keeps the daemon from ending until
// it closes (or kEndWaitsForWrites passed).
class TerminationHeld {
public:
    TerminationHeld();
    ~TerminationHeld();
    TerminationHeld(const TerminationHeld&) = delete;
    TerminationHeld& operator=(const TerminationHeld&) = delete;

    // True once a termination signal is being handled: a write on another
    // thread, holding, must then not begin (the daemon ends without it).
    static bool ending();

private:
    sigset_t previous_;
    bool elsewhere_;  // not on the main thread
};

// Only blocks SIGINT, SIGTERM and SIGHUP on this thread for its lifetime,
// then gives the thread its mask back: for starting threads, which inherit
// the block for good and so never take the signals. Unlike TerminationHeld
// it never holds the daemon's end back; on the main thread a signal that
// comes meanwhile waits for the end of the scope.
class TerminationSignalsBlocked {
public:
    TerminationSignalsBlocked();
    ~TerminationSignalsBlocked();
    TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
    TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// Ends the daemon with exit status `status` (not 0), from any thread: as a
// termination signal does (the shell command killed, no write cut short),
// but with a status that tells a failure, so that systemd starts it again.
// The main thread ends it once outside any write; should it not within
// kEndWaitsForWrites and a little more (it may wait for good on what made
// us end), this thread ends it. Does not return.
[[noreturn]] void end_for_failure(int status);

// The process group of the shell command being waited for (0: none): the
// handler kills it before the daemon ends. REQUIRES: the signals are held.
void set_running_command(pid_t group);

}  // namespace bildirim
