// SPDX-License-Identifier: GPL-3.0-or-later
#include "repair_schedule.h"

#include "node.h"

#include <algorithm>
#include <random>
#include <unordered_map>
#include <utility>

namespace bildirim {

namespace {

// A period of zero or less counts as one second, so the result is at least 1000 and can be divided
// by.
std::uint64_t period_ms_of(std::chrono::seconds period)
{
    return static_cast<std::uint64_t>(std::max<long long>(1, static_cast<long long>(period.count()))) * 1000;
}

// Drawn once for each schedule, it shifts all phases alike, so two daemons that hold the same
// message mostly check it at different moments of the period.
std::uint64_t drawn_offset()
{
    std::random_device random;
    return (static_cast<std::uint64_t>(random()) << 32) | random();
}

}  // namespace

RepairSchedule::RepairSchedule(std::chrono::seconds period)
    : period_ms_(period_ms_of(period)), phase_offset_ms_(drawn_offset() % period_ms_)
{
}

// 0 means that no copy was moved; PutSequence::draw_id never yields it, so it cannot be mistaken
// for an id.
std::uint64_t RepairSchedule::moved_copy(const std::string& name) const
{
    const auto moved = moved_.find(name);
    return moved != moved_.end() ? moved->second : 0;
}

void RepairSchedule::kept(const std::string& name, Clock::time_point put_at)
{
    auto [entry, inserted] = kept_.emplace(name, put_at);
    // The later put counts, whatever order the calls come in.
    if (!inserted)
        entry->second = std::max(entry->second, put_at);
}

std::vector<RepairSchedule::KeptPut> RepairSchedule::kept_puts() const
{
    std::vector<KeptPut> puts;
    puts.reserve(kept_.size());
    for (const auto& [name, put_at] : kept_)
        puts.push_back({name, put_at, moved_copy(name)});
    // The map has no order of its own; sorting makes the result the same for the same names.
    std::sort(puts.begin(), puts.end(), [](const KeptPut& a, const KeptPut& b) { return a.name < b.name; });
    return puts;
}

RepairSchedule::Clock::duration RepairSchedule::next_cycle_within(std::chrono::seconds lifetime) const
{
    // Before the first interval is known (the first cycle, after a start
    // that may have found what we keep nearly expired) nothing says when the
    // next cycle comes: the longest wait is assumed.
    if (intervals_.empty())
        return lifetime / 2;
    Clock::duration longest {};
    for (const Clock::duration interval : intervals_)
        longest = std::max(longest, interval);
    // Half as much again as the longest interval remembered, but at most half the lifetime.
    // Intervals of 60 s and 80 s give 120 s; with a lifetime of 200 s that is cut to 100 s.
    return std::min<Clock::duration>(longest + longest / 2, lifetime / 2);
}

RepairSchedule::Due RepairSchedule::take_due(Clock::time_point now, std::chrono::seconds lifetime,
                                             std::istream& held, std::istream& listed)
{
    if (!started_) {
        started_ = true;
        // All turns are counted in milliseconds from this first call. Elapsed time is 0 in it, so
        // no turn has come yet and only names in retry_ can be checked.
        origin_ = now;
    } else {
        intervals_.push_back(now - last_call_);
        if (intervals_.size() > kKeepIntervals)
            intervals_.pop_front();
    }
    last_call_ = now;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - origin_).count();
    const std::uint64_t now_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;

    // Ours is put again once its age reaches this, and never before half
    // the lifetime.
    const Clock::duration margin = lifetime * kKeepMarginPercent / 100;
    // Old enough that waiting for the next cycle could run into the margin. With a lifetime of 600
    // s, a margin of 60 s and the next cycle within 120 s, ours goes again at 420 s; if the next
    // cycle may take 300 s, the 240 s left is raised to 300 s.
    const Clock::duration put_age =
        std::max<Clock::duration>(lifetime / 2, lifetime - margin - next_cycle_within(lifetime));

    Due result;
    // A name's turn comes when the period reaches its phase, drawn from its
    // id: the first such moment after the cursor.
    std::unordered_map<std::string, std::uint64_t> due;
    // What is still held is carried over into these two maps, which replace the old ones after the
    // loop. A name that `held` no longer lists is forgotten that way.
    std::unordered_map<std::string, std::uint64_t> still_moved;
    std::unordered_map<std::string, Clock::time_point> still_kept;
    std::string name;
    while (std::getline(held, name)) {
        if (!moved_.empty()) {
            const auto moved = moved_.find(name);
            if (moved != moved_.end()) {
                still_moved.insert(*moved);
                moved_.erase(moved);
            }
        }
        if (!kept_.empty()) {
            const auto kept = kept_.find(name);
            if (kept != kept_.end()) {
                if (now - kept->second >= put_age)
                    result.puts.push_back(name);
                still_kept.insert(*kept);
                kept_.erase(kept);
                // What we keep is put again by age and gets no check, whether or not its put is
                // due now.
                continue;
            }
        }
        const std::uint64_t id = Kalvor::value_id_of(name);
        if (id == 0)
            continue;
        const std::uint64_t phase = (id % period_ms_ + phase_offset_ms_) % period_ms_;
        // The period is added before the cursor's part is taken off, so the unsigned difference
        // cannot wrap. With a period of 10000, a phase of 2000 and the cursor at 13000, this gives
        // 9000 and the turn is 22000.
        std::uint64_t ahead = (phase + period_ms_ - cursor_ms_ % period_ms_) % period_ms_;
        // The cursor stands on this very turn, which an earlier stage has dealt with, so the next
        // is a whole period on.
        if (ahead == 0)
            ahead = period_ms_;
        const std::uint64_t turn = cursor_ms_ + ahead;
        if (turn <= now_ms)
            due.emplace(name, turn);
        else if (retry_.count(name) != 0)
            due.emplace(name, cursor_ms_);
    }
    retry_.clear();
    moved_ = std::move(still_moved);
    kept_ = std::move(still_kept);
    std::vector<std::pair<std::uint64_t, std::string>> turns;
    // Only names that are also in `listed` are checked. Each is erased once found, so a repeated
    // line adds no second check, and reading stops when none is left to find.
    while (!due.empty() && std::getline(listed, name)) {
        const auto entry = due.find(name);
        if (entry != due.end()) {
            turns.emplace_back(entry->second, name);
            due.erase(entry);
        }
    }
    std::sort(turns.begin(), turns.end());
    if (turns.size() > kMaxChecksPerCycle) {
        // The rest wait for the next stage, first in line then.
        turns.resize(kMaxChecksPerCycle);
        // The cursor stops at the last turn taken instead of now. If turns 100, 200 and 300 are
        // due and two fit, it stays at 200, and 300 is found again next time.
        cursor_ms_ = std::max(cursor_ms_, turns.back().first);
    } else {
        cursor_ms_ = now_ms;
    }
    result.checks.reserve(turns.size());
    for (auto& turn : turns)
        result.checks.push_back(std::move(turn.second));
    return result;
}

}  // namespace bildirim
