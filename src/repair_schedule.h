// SPDX-License-Identifier: GPL-3.0-or-later
// When each held message's content is read back by the repair of vanished
// content (content_repair.h): once a period, each name at its own phase in
// it, drawn from its value id, so that every cycle reads its share.
#pragma once

#include "tunables.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <unordered_set>
#include <vector>

namespace bildirim {

// The repair's place in its period, carried from cycle to cycle.
class RepairSchedule {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepairSchedule(std::chrono::seconds period = kDefaultRepairPeriod);

    // The names whose turn came by `now`, in turn order, at most
    // kMaxChecksPerCycle, among those both `held` and `listed` name (sorted
    // lists, a name a line), and the names to read again; the period starts
    // at the first call.
    std::vector<std::string> take_due(Clock::time_point now, std::istream& held, std::istream& listed);

    // A put of `name` failed: it is read again at the next take_due.
    void again(const std::string& name) { retry_.insert(name); }

private:
    std::uint64_t period_ms_;
    bool started_ = false;
    Clock::time_point origin_;
    std::uint64_t cursor_ms_ = 0;  // names whose turn came up to here were read
    std::unordered_set<std::string> retry_;
};

}  // namespace bildirim
