// SPDX-License-Identifier: GPL-3.0-or-later
#include "cycle_status.h"

#include "message_store.h"

#include <dirent.h>

namespace bildirim {

namespace {

// Only exactly 1 takes the singular, so zero reads "0 names".
std::string count_of(std::size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string status_text(const CycleStatus& status)
{
    std::string text = "cycle " + std::to_string(status.cycle) + ": ";
    text += count_of(status.counts.listed, "name", "names") + " listed, ";
    text += std::to_string(status.held) + " held, ";
    text += std::to_string(status.counts.fetched) + " fetched, ";
    text += std::to_string(status.counts.published) + " published, ";
    text += count_of(status.failures, "failure", "failures") + ", ";
    text += count_of(status.nodes_known, "node", "nodes") + " known";
    // The optional phrases bring their own leading comma, so the line stays well formed when
    // either or both are left out.
    if (status.cut_off)
        text += ", cut off from the DHT";
    if (!status.free_space.empty())
        text += ", " + status.free_space;
    return text;
}

std::string receiving_status_text(unsigned long long cycle, const ReceiveProgress& progress)
{
    std::string text = "cycle " + std::to_string(cycle) + ": receiving, " + std::to_string(progress.handled) +
                       " of " + count_of(progress.announcements, "announcement", "announcements") + " handled, " +
                       std::to_string(progress.fetched) + " fetched";
    // Without a handled announcement there is no pace to divide by, and with none left there is
    // nothing to estimate. The second test also keeps the unsigned subtraction below from
    // wrapping.
    if (progress.handled > 0 && progress.handled < progress.announcements) {
        // Seconds per handled announcement times those remaining: 2300 of 10000 handled in 12 s
        // gives 12 / 2300 * 7700, about 40 s.
        const double left = progress.seconds / static_cast<double>(progress.handled) *
                            static_cast<double>(progress.announcements - progress.handled);
        // The cast truncates, so adding 0.5 first rounds to the nearest second.
        text += ", about " + std::to_string(static_cast<unsigned long long>(left + 0.5)) + " s left";
    }
    return text;
}

std::string reading_status_text(unsigned long long cycle, const ReadProgress& progress)
{
    std::string text = "cycle " + std::to_string(cycle) + ": reading the channel, " + std::to_string(progress.values);
    // An unknown total (0) or one already reached falls through to the bare count, so the line
    // never claims more values read than expected.
    if (progress.expected > progress.values) {
        text += " of about " + std::to_string(progress.expected) + " values read";
        // Before the first value the total is shown without a time, as the pace would divide by
        // zero.
        if (progress.values > 0) {
            // 12000 of 50000 values in 30 s leaves 30 / 12000 * 38000 = 95 s.
            const double left = progress.seconds / static_cast<double>(progress.values) *
                                static_cast<double>(progress.expected - progress.values);
            text += ", about " + std::to_string(static_cast<unsigned long long>(left + 0.5)) + " s left";
        }
    } else {
        text += progress.values == 1 ? " value read" : " values read";
    }
    return text;
}

// Counts by name alone, without checking what kind of entry it is, and rereads the directory on
// every call.
std::size_t messages_held()
{
    std::size_t held = 0;
    DIR* store = ::opendir(kStoreDir);
    // A store that cannot be opened reports 0, the same as an empty one.
    if (store == nullptr)
        return held;
    while (const dirent* entry = ::readdir(store)) {
        // The test also drops the "." and ".." entries that readdir returns.
        if (entry->d_name[0] != '.')
            ++held;
    }
    ::closedir(store);
    return held;
}

}  // namespace bildirim
