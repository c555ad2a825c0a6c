// SPDX-License-Identifier: GPL-3.0-or-later
#include "recent_names.h"

#include <algorithm>

namespace bildirim {

RecentNames::RecentNames(Now now, Clock::duration spread)
    : now_(std::move(now)), spread_(spread), random_(std::random_device {}())
{
}

RecentNames::Clock::duration RecentNames::drawn_wait(Clock::duration spread)
{
    if (spread <= Clock::duration::zero())
        return {};
    std::uniform_int_distribution<Clock::rep> share(0, spread.count());
    return Clock::duration(share(random_));
}

void RecentNames::hold_back(const std::string& name, Clock::duration spread)
{
    const bool known = until_.count(name) != 0;
    Window& window = extend(name, now_() + drawn_wait(spread), 0);
    window.held_back = !known;
}

bool RecentNames::held_back_only(const std::string& name) const
{
    const auto entry = until_.find(name);
    // Past its moment too, until forgotten: publishing runs before the
    // repair in a cycle, so a hold-back that ends between them is still
    // publishing's to end.
    return entry != until_.end() && entry->second.held_back;
}


RecentNames::Window& RecentNames::extend(const std::string& name, Clock::time_point until,
                                         std::uint64_t until_read)
{
    auto [entry, inserted] = until_.emplace(name, Window {until, until_read});
    // A sighting or an announcement makes it more than held back.
    entry->second.held_back = false;
    // A later, shorter window never cuts an earlier, longer one.
    if (!inserted) {
        entry->second.until = std::max(entry->second.until, until);
        entry->second.until_read = std::max(entry->second.until_read, until_read);
    }
    return entry->second;
}

void RecentNames::announced(const std::string& name)
{
    // Our own word counts in seconds only: never past the value's lifetime.
    extend(name, now_() + kAnnouncedWindow, 0);
}

void RecentNames::seen(const std::string& name)
{
    // Open through the read that saw it and the kSeenReads after it.
    extend(name, now_() + kSeenWindow + drawn_wait(spread_), reads_ + kSeenReads + 1).seen_read = reads_;
}

bool RecentNames::recent(const std::string& name) const
{
    const auto entry = until_.find(name);
    return entry != until_.end() && open(entry->second, now_());
}

bool RecentNames::seen_by_last_read(const std::string& name) const
{
    const auto entry = until_.find(name);
    return reads_ != 0 && entry != until_.end() && entry->second.seen_read == reads_;
}

std::vector<std::string> RecentNames::names() const
{
    const auto now = now_();
    std::vector<std::string> recent;
    for (const auto& [name, window] : until_)
        if (open(window, now))
            recent.push_back(name);
    std::sort(recent.begin(), recent.end());
    return recent;
}

std::size_t RecentNames::forget_expired()
{
    const auto now = now_();
    for (auto entry = until_.begin(); entry != until_.end();) {
        if (!open(entry->second, now))
            entry = until_.erase(entry);
        else
            ++entry;
    }
    return until_.size();
}

}  // namespace bildirim
