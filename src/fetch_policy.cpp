// SPDX-License-Identifier: GPL-3.0-or-later
#include "fetch_policy.h"

#include "kept_file.h"
#include "list_pipeline.h"
#include "message_store.h"
#include "node_cache.h"
#include "shared_names.h"

#include <algorithm>
#include <sys/stat.h>

namespace bildirim {

namespace {

bool stands(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The inodes the cycle may still take after its fetches, beside the message
// files: the list files (list_pipeline.h) that do not stand yet, and the
// temporary files of the node cache and of the list of messages kept alive,
// each of which takes one while it is written whether its file stands or not
// (renamed over it, it becomes the file). A list that
// stands is rewritten in place or removed before it is written again, so it
// takes no other. They live in the working directory: counted only when it
// shares the store's file system, as it usually does (the store is a
// directory in it). The lock file is taken before the first cycle.
std::uint64_t inodes_after_fetches()
{
    struct stat store {};
    struct stat here {};
    if (::stat(kStoreDir, &store) != 0 || ::stat(".", &here) != 0 || store.st_dev != here.st_dev)
        return 0;
    const std::string lists[] = {AMESAJ_LISTE, sorted_path(AMESAJ_LISTE), YMESAJ_LISTE,
                                 sorted_path(YMESAJ_LISTE), BESLEME_LISTE};
    std::uint64_t inodes = (stands(kNodeCacheTempFile) ? 0 : 1) + (stands(kKeptTempFile) ? 0 : 1);
    for (const std::string& list : lists)
        inodes += stands(list) ? 0 : 1;
    return inodes;
}

}  // namespace

FetchPolicy::FetchPolicy(unsigned reserve_percent) : reserve_percent_(reserve_percent) {}

void FetchPolicy::begin_cycle()
{
    ++cycle_;
    stopped_ = false;
    stop_line_.clear();
    started_ = 0;
    // A name that has not come back for a long skip is off the channel.
    for (auto entry = skips_.begin(); entry != skips_.end();) {
        if (entry->second.retry + kMaxSkip < cycle_)
            entry = skips_.erase(entry);
        else
            ++entry;
    }
}

bool FetchPolicy::backing_off(const std::string& name) const
{
    const auto entry = skips_.find(name);
    return entry != skips_.end() && cycle_ < entry->second.retry;
}

bool FetchPolicy::room_for(std::uint64_t bytes, std::uint64_t files)
{
    StoreSpace space;
    std::string refusal;
    if (const Status measured = measure_store_space(kStoreDir, reserve_percent_, space); !measured.ok())
        refusal = measured.message();
    else if (!space.has_room(bytes, files, inodes_after_fetches()))
        refusal = "the store's file system " + space.describe();
    else
        return true;
    if (!stopped_) {
        stopped_ = true;
        stop_line_ = refusal + (started_ == 0 ? ": fetching nothing" : ": fetching nothing more this cycle");
    }
    return false;
}

bool FetchPolicy::room_to_fetch(std::size_t unwritten)
{
    const std::uint64_t files = static_cast<std::uint64_t>(unwritten) + 1;
    if (stopped_ || !room_for(files * kMaxMessageSize, files))
        return false;
    ++started_;
    return true;
}

bool FetchPolicy::room_to_write(std::size_t bytes)
{
    return room_for(bytes, 1);
}

bool FetchPolicy::room_to_write_ahead(std::size_t unwritten) const
{
    const std::uint64_t files = 2 * (static_cast<std::uint64_t>(unwritten) + 1);
    StoreSpace space;
    return !stopped_ && measure_store_space(kStoreDir, reserve_percent_, space).ok() &&
           space.has_room(files * kMaxMessageSize, files, inodes_after_fetches());
}

void FetchPolicy::written(const std::string& name)
{
    skips_.erase(name);
}

void FetchPolicy::write_failed(const std::string& name)
{
    Skip& skip = skips_[name];
    skip.cycles = skip.cycles == 0 ? kFirstSkip : std::min(2 * skip.cycles, kMaxSkip);
    skip.retry = cycle_ + skip.cycles + 1;
}

}  // namespace bildirim
