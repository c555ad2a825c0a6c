// SPDX-License-Identifier: GPL-3.0-or-later
// When each held message is looked after by the repair stage
// (content_repair.h), carried from cycle to cycle:
// - the messages whose announcement we put are ours to keep alive: each is
//   put again before our last put of it expires (kKeepMarginPercent in
//   tunables.h says when);
// - the others are kept alive by someone else, and only their content is
//   read back, once a period, each name at its own phase in it, drawn from
//   its value id and from an offset of this daemon's, so that every cycle
//   reads its share and holders read at different times.
// And where a name's content is read: our copy of a name whose own id
// another value took stands under an id we drew, kept here while the name
// is held.
#pragma once

#include "tunables.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <istream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace bildirim {

class RepairSchedule {
public:
    using Clock = std::chrono::steady_clock;

    // Every name's phase is shifted by an offset this daemon draws here.
    explicit RepairSchedule(std::chrono::seconds period = kDefaultRepairPeriod);

    struct Due {
        std::vector<std::string> checks;  // read back, in turn order
        std::vector<std::string> puts;    // ours, to be put again before they expire
    };

    // What is due by `now` among the names both `held` and `listed` name
    // (sorted lists, a name a line), for values that live `lifetime`: the
    // names we keep whose last put would expire before the next cycle
    // surely comes (whether listed or not), and the others whose turn came,
    // at most kMaxChecksPerCycle, with the names to read again. The period
    // starts at the first call; each call is taken as a cycle's.
    Due take_due(Clock::time_point now, std::chrono::seconds lifetime, std::istream& held, std::istream& listed);

    // A put of `name` failed: it is read again at the next take_due.
    void again(const std::string& name) { retry_.insert(name); }

    // Our announcement of `name`, whose content went first, was put with
    // success; the puts began at `put_at`. From now on we keep it alive.
    void kept(const std::string& name, Clock::time_point put_at);
    // Whether we keep `name` alive.
    bool keeps(const std::string& name) const { return kept_.count(name) != 0; }
    // What we keep, by name: when our last puts of each began, and where our
    // copy of its content was moved (0: under its own id).
    struct KeptPut {
        std::string name;
        Clock::time_point put_at;
        std::uint64_t moved = 0;
    };
    std::vector<KeptPut> kept_puts() const;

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
    // The time from now by which the next cycle surely comes.
    Clock::duration next_cycle_within(std::chrono::seconds lifetime) const;

    std::uint64_t period_ms_;
    std::uint64_t phase_offset_ms_;
    bool started_ = false;
    Clock::time_point origin_;
    std::uint64_t cursor_ms_ = 0;  // names whose turn came up to here were read
    std::deque<Clock::duration> intervals_;  // between the last calls
    Clock::time_point last_call_;
    std::unordered_set<std::string> retry_;
    std::unordered_map<std::string, std::uint64_t> moved_;
    std::unordered_map<std::string, Clock::time_point> kept_;  // name -> when our last puts began
};

}  // namespace bildirim
