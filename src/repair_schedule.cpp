// SPDX-License-Identifier: GPL-3.0-or-later
#include "repair_schedule.h"

#include "node.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace bildirim {

RepairSchedule::RepairSchedule(std::chrono::seconds period)
    : period_ms_(static_cast<std::uint64_t>(std::max<long long>(1, static_cast<long long>(period.count()))) * 1000)
{
}

std::uint64_t RepairSchedule::moved_copy(const std::string& name) const
{
    const auto moved = moved_.find(name);
    return moved != moved_.end() ? moved->second : 0;
}

std::vector<std::string> RepairSchedule::take_due(Clock::time_point now, std::istream& held, std::istream& listed)
{
    if (!started_) {
        started_ = true;
        origin_ = now;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - origin_).count();
    const std::uint64_t now_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;

    // A name's turn comes when the period reaches its phase, drawn from its
    // id: the first such moment after the cursor.
    std::unordered_map<std::string, std::uint64_t> due;
    std::unordered_map<std::string, std::uint64_t> still_moved;
    std::string name;
    while (std::getline(held, name)) {
        if (!moved_.empty()) {
            const auto moved = moved_.find(name);
            if (moved != moved_.end()) {
                still_moved.insert(*moved);
                moved_.erase(moved);
            }
        }
        const std::uint64_t id = Kalvor::value_id_of(name);
        if (id == 0)
            continue;
        const std::uint64_t phase = id % period_ms_;
        std::uint64_t ahead = (phase + period_ms_ - cursor_ms_ % period_ms_) % period_ms_;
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
    std::vector<std::pair<std::uint64_t, std::string>> turns;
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
        cursor_ms_ = std::max(cursor_ms_, turns.back().first);
    } else {
        cursor_ms_ = now_ms;
    }
    std::vector<std::string> names;
    names.reserve(turns.size());
    for (auto& turn : turns)
        names.push_back(std::move(turn.second));
    return names;
}

}  // namespace bildirim
