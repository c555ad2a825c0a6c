// SPDX-License-Identifier: GPL-3.0-or-later
#include "recent_names.h"

#include <algorithm>

namespace bildirim {

RecentNames::RecentNames(Now now) : now_(std::move(now)) {}

RecentNames::Entry& RecentNames::extend(const std::string& name, Clock::time_point until)
{
    auto [entry, inserted] = until_.emplace(name, Entry {until});
    // A later, shorter window never cuts an earlier, longer one.
    if (!inserted && entry->second.until < until)
        entry->second.until = until;
    return entry->second;
}

void RecentNames::announced(const std::string& name)
{
    extend(name, now_() + kAnnouncedWindow);
}

void RecentNames::seen(const std::string& name)
{
    const auto now = now_();
    extend(name, now + kSeenWindow).seen = now;
}

bool RecentNames::recent(const std::string& name) const
{
    const auto entry = until_.find(name);
    return entry != until_.end() && now_() < entry->second.until;
}

bool RecentNames::seen_since(const std::string& name, Clock::time_point since) const
{
    const auto entry = until_.find(name);
    return entry != until_.end() && entry->second.seen >= since;
}

std::vector<std::string> RecentNames::names() const
{
    const auto now = now_();
    std::vector<std::string> recent;
    for (const auto& [name, entry] : until_)
        if (now < entry.until)
            recent.push_back(name);
    std::sort(recent.begin(), recent.end());
    return recent;
}

std::size_t RecentNames::forget_expired()
{
    const auto now = now_();
    for (auto entry = until_.begin(); entry != until_.end();) {
        if (entry->second.until <= now)
            entry = until_.erase(entry);
        else
            ++entry;
    }
    return until_.size();
}

}  // namespace bildirim
