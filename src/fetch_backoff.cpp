// SPDX-License-Identifier: GPL-3.0-or-later
#include "fetch_backoff.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace bildirim {

namespace {

// The spread of a name's interval: the same for the same name on every run,
// so a test can count on it, and different across names.
std::size_t spread_of(const std::string& name, std::size_t out)
{
    std::size_t hash = 14695981039346656037ull;
    for (const char c : name)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash % ((out + 1) / 2 + 1);
}

}  // namespace

FetchBackoff::FetchBackoff(Now now, std::size_t first_allowance)
    : now_(std::move(now)), first_allowance_(std::max<std::size_t>(first_allowance, 1))
{
}

void FetchBackoff::begin_cycle(const std::unordered_set<std::string_view>& on_channel, std::size_t retries)
{
    ++cycle_;
    std::vector<Entry*> waiting;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (on_channel.count(entry->first) == 0) {
            entry = entries_.erase(entry);
            continue;
        }
        entry->second.turn = false;
        if (interval_over(entry->first, entry->second))
            waiting.push_back(&entry->second);
        ++entry;
    }
    const auto longest_waiting = [](const Entry* a, const Entry* b) { return a->tried_at < b->tried_at; };
    const auto take = [&](std::size_t count, auto&& before) {
        const auto end = waiting.begin() + static_cast<std::ptrdiff_t>(std::min(count, waiting.size()));
        std::partial_sort(waiting.begin(), end, waiting.end(), before);
        for (auto it = waiting.begin(); it != end; ++it)
            (*it)->turn = true;
        waiting.erase(waiting.begin(), end);
    };
    // Half the share goes to the names that missed fewest times in a row:
    // content that appears late belongs to a name seen lately, and a flood
    // of names that never had any must not push it to the back of the line.
    // The other half goes round the rest, longest waiting first, so that
    // every name still comes round.
    take(retries / 2, [&](const Entry* a, const Entry* b) {
        return a->misses != b->misses ? a->misses < b->misses : longest_waiting(a, b);
    });
    take(retries - retries / 2, longest_waiting);
}

bool FetchBackoff::interval_over(const std::string& name, const Entry& entry) const
{
    const std::size_t sat_out = cycle_ - entry.tried_cycle - 1;
    return sat_out >= cycles_out(name) || now_() - entry.tried_at >= kLongestWait;
}

std::size_t FetchBackoff::cycles_out(const std::string& name) const
{
    const auto entry = entries_.find(name);
    if (entry == entries_.end() || entry->second.misses == 0)
        return 0;
    const unsigned doublings = std::min(entry->second.misses - 1, 5u);
    const std::size_t out = std::min<std::size_t>(std::size_t {1} << doublings, kMostCyclesOut);
    return out + spread_of(name, out);
}

bool FetchBackoff::due(const std::string& name) const
{
    const auto entry = entries_.find(name);
    if (entry == entries_.end())
        return true;
    if (entry->second.tried_cycle == cycle_)
        return entry->second.tries_in_cycle < kTriesOfANameInACycle;
    return entry->second.turn;
}

bool FetchBackoff::heavy(const std::string& name) const
{
    const auto entry = entries_.find(name);
    return entry != entries_.end() && entry->second.cut_short > 0;
}

std::size_t FetchBackoff::forged_allowance(const std::string& name) const
{
    const auto entry = entries_.find(name);
    const unsigned doublings = entry == entries_.end() ? 0 : std::min(entry->second.cut_short, 16u);
    std::size_t allowance = first_allowance_;
    for (unsigned i = 0; i < doublings && allowance < kLargestForgedAllowance; ++i)
        allowance *= 2;
    return std::max(std::min(allowance, kLargestForgedAllowance), first_allowance_);
}

bool FetchBackoff::whole_get_due(const std::string& name) const
{
    const auto entry = entries_.find(name);
    return entry == entries_.end() || !entry->second.got_whole || now_() - entry->second.whole_at >= kValueLifetime;
}

bool FetchBackoff::known_forged(const std::string& name, std::uint64_t id, std::size_t* bytes) const
{
    const auto entry = entries_.find(name);
    if (entry == entries_.end())
        return false;
    const auto forged = entry->second.forged_ids.find(id);
    if (forged == entry->second.forged_ids.end() || now_() - forged->second.read_at >= kValueLifetime)
        return false;
    if (bytes != nullptr)
        *bytes = forged->second.bytes;
    return true;
}

void FetchBackoff::missed(const std::string& name, bool cut_short, bool got_whole,
                          const std::vector<std::pair<std::uint64_t, std::size_t>>& forged_ids)
{
    Entry& entry = entries_[name];
    const Clock::time_point now = now_();
    if (got_whole) {
        entry.got_whole = true;
        entry.whole_at = now;
    }
    auto& kept = entry.forged_ids;
    for (auto it = kept.begin(); it != kept.end();)
        it = now - it->second.read_at >= kValueLifetime ? kept.erase(it) : std::next(it);
    for (const auto& [id, bytes] : forged_ids)
        if (kept.size() < kForgedIdsKept || kept.count(id) != 0)
            kept[id] = {now, bytes};
    // A second announcement of the name in the same cycle is the same try.
    if (entry.misses == 0 || entry.tried_cycle != cycle_) {
        ++entry.misses;
        entry.cut_short = cut_short ? entry.cut_short + 1 : 0;
        entry.tries_in_cycle = 1;
    } else {
        ++entry.tries_in_cycle;
    }
    entry.tried_cycle = cycle_;
    entry.tried_at = now_();
}

void FetchBackoff::found(const std::string& name)
{
    entries_.erase(name);
}

}  // namespace bildirim
