// SPDX-License-Identifier: GPL-3.0-or-later
// When each held message's content is read back by the repair of vanished
// content (content_repair.h): once a period, each name at its own phase in
// it, drawn from its value id, so that every cycle reads its share. And
// where it is read: our copy of a name whose own id another value took
// stands under an id we drew, kept here while the name is held.
#pragma once

#include "tunables.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <unordered_map>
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

    // Our copy of the content of `name` was put under `id`: another value
    // keeps the name's own id. take_due forgets the names no longer held.
    void copy_moved(const std::string& name, std::uint64_t id) { moved_[name] = id; }
    // The id our copy of `name` was moved to; 0 when none is known (it
    // stands under the name's own id, or nowhere).
    std::uint64_t moved_copy(const std::string& name) const;
    // That copy was not found there, or ours stands under the name's own id
    // again.
    void copy_gone(const std::string& name) { moved_.erase(name); }

private:
    std::uint64_t period_ms_;
    bool started_ = false;
    Clock::time_point origin_;
    std::uint64_t cursor_ms_ = 0;  // names whose turn came up to here were read
    std::unordered_set<std::string> retry_;
    std::unordered_map<std::string, std::uint64_t> moved_;
};

}  // namespace bildirim
