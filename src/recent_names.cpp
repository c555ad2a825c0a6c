#include "recent_names.h"

#include <algorithm>

namespace bildirim {

RecentNames::RecentNames(Now now) : now_(std::move(now)) {}

void RecentNames::extend(const std::string& name, Clock::time_point until)
{
    auto [entry, inserted] = until_.emplace(name, until);
    // A later, shorter window never cuts an earlier, longer one.
    if (!inserted && entry->second < until)
        entry->second = until;
}

void RecentNames::announced(const std::string& name)
{
    extend(name, now_() + kAnnouncedWindow);
}

void RecentNames::seen(const std::string& name)
{
    extend(name, now_() + kSeenWindow);
}

bool RecentNames::recent(const std::string& name) const
{
    const auto entry = until_.find(name);
    return entry != until_.end() && now_() < entry->second;
}

std::vector<std::string> RecentNames::names() const
{
    const auto now = now_();
    std::vector<std::string> recent;
    for (const auto& [name, until] : until_)
        if (now < until)
            recent.push_back(name);
    std::sort(recent.begin(), recent.end());
    return recent;
}

std::size_t RecentNames::forget_expired()
{
    const auto now = now_();
    for (auto entry = until_.begin(); entry != until_.end();) {
        if (entry->second <= now)
            entry = until_.erase(entry);
        else
            ++entry;
    }
    return until_.size();
}

}  // namespace bildirim
