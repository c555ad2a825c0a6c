// SPDX-License-Identifier: GPL-3.0-or-later
// Liveness for a supervisor (systemd's notify protocol and its watchdog).
//
// The daemon says it is ready once both nodes run, and then pets the
// watchdog whenever it makes progress: long stages call report_progress() between
// units of work, the DHT waits call it between the slices they wait in, and
// the pause between cycles sleeps in slices when a watchdog is on. A slow
// but healthy cycle therefore keeps petting, while a frozen main thread
// stops, and systemd restarts the daemon.
//
// Outside systemd (no NOTIFY_SOCKET) and without a watchdog for this process
// every call here is a no-op, and the pause is one plain nanosleep.
#pragma once

#include <string>

namespace bildirim {

// Tells the supervisor (if any) that the daemon is making progress. Sends at
// most one WATCHDOG=1 per half watchdog interval, and otherwise costs a
// clock read, so it may be called for every message.
// Call it from the main thread only: a pet from a runner thread would keep a
// frozen cycle looking alive.
void report_progress();

// READY=1: start-up is complete (the store exists, both nodes run).
void notify_ready();

// Whether a supervisor listens (NOTIFY_SOCKET is set).
bool has_supervisor();

// STATUS=<text>: one line a supervisor shows for the daemon (systemctl
// status prints it). Nothing outside systemd.
void notify_status(const std::string& text);

// The pause between two cycles. Without a watchdog one nanosleep of
// `seconds`, whose end by a signal is not resumed. With one, the same span
// slept in slices of at most half the watchdog interval, petting after each.
void pause_between_cycles(unsigned seconds);

}  // namespace bildirim
