// SPDX-License-Identifier: GPL-3.0-or-later
// The daemon's one-line status after each cycle, for a supervisor to show
// (systemd's STATUS=, which `systemctl status` prints as "Status:").
#pragma once

#include "cycle_counts.h"

#include <string>

namespace bildirim {

struct CycleStatus {
    unsigned long long cycle = 0;  // 1 for the first cycle
    CycleCounts counts;
    std::size_t held = 0;         // message files in the store after the cycle
    std::size_t failures = 0;     // lines the daemon printed on standard error in the cycle
    std::size_t nodes_known = 0;  // DHT nodes known besides the daemon's own
    bool cut_off = false;         // no node answered at the start of the cycle
    // The store's free space against the reserve the daemon keeps there,
    // as one phrase ("1.2 GiB free, reserve 100.0 MiB"); left out while
    // empty (the space could not be measured).
    std::string free_space;
};

// For instance "cycle 12: 340 names listed, 338 held, 2 fetched,
// 1 published, 0 failures, 14 nodes known, 41.2 GiB free, reserve 4.9 GiB".
std::string status_text(const CycleStatus& status);

// For instance "cycle 1: receiving, 2300 of 10000 announcements handled,
// 2250 fetched, about 40 s left": what a supervisor shows while a long
// receiving stage runs, the time left estimated from the pace so far.
std::string receiving_status_text(unsigned long long cycle, const ReceiveProgress& progress);

// For instance "cycle 1: reading the channel, 12000 of about 50000 values
// read, about 95 s left": what a supervisor shows while a long read of the
// channel runs, before the receiving stage.
std::string reading_status_text(unsigned long long cycle, const ReadProgress& progress);

// Message files in the store: its entries not starting with '.'.
std::size_t messages_held();

}  // namespace bildirim
