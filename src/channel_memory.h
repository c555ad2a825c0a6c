// SPDX-License-Identifier: GPL-3.0-or-later
// What the daemon carries about the channel from one cycle to the next, in
// one place: the view of the channel (what the reads found, by value id), the
// names recently announced or seen, the value ids found taken, the back-off
// of names whose content was not found, the skips after failed writes, and
// the repair's place in its period. Everything else a cycle needs it reads
// afresh.
//
// The daemon owns one for its life; a test or benchmark makes one for as
// many cycles as it wants remembered. Every stage that reads or changes this
// memory takes it as a whole, and begin_cycle() opens each cycle for all of
// it at once. Touched by the main thread only.
#pragma once

#include "channel_view.h"
#include "fetch_backoff.h"
#include "fetch_policy.h"
#include "recent_names.h"
#include "repair_schedule.h"
#include "tunables.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace bildirim {

class ChannelMemory {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    struct Settings {
        // Percent of the store's file system left free (store_space.h).
        unsigned store_reserve_percent = kDefaultStoreReservePercent;
        // How long the repair takes to read every held message back once.
        std::chrono::seconds repair_period = kDefaultRepairPeriod;
        // The forged bytes a first fetch of a name takes in (fetch_backoff.h).
        std::size_t first_forged_allowance = kFirstForgedAllowance;
        // Names that missed before tried again in one cycle, at most.
        std::size_t retries_per_cycle = kRetriesPerCycle;
        // The most a holder's stand-down is drawn longer by
        // (recent_names.h); the daemon sets kStandDownPauses of its pause.
        std::chrono::milliseconds stand_down_spread {0};
        // What the store holds at the first read and the channel does not
        // list is held back by a share of this drawn at random for each
        // name (the daemon sets kStartSpreadPauses of its pause): daemons
        // that start together with the same messages would otherwise all
        // publish, and then all keep, every one of them.
        std::chrono::milliseconds start_spread {0};
        // The clock of every window kept here (a test passes one it moves
        // by hand).
        Now now = &Clock::now;
    };

    ChannelMemory() : ChannelMemory(Settings {}) {}
    explicit ChannelMemory(const Settings& settings);

    // A cycle begins, and with it a read of the channel: recent names past
    // their windows are forgotten, fetching is allowed again, and the
    // sightings of the read that follows count from here.
    void begin_cycle();

    // The read of this cycle listed `on_channel` and found `taken` ids
    // taken by other data: the back-off keeps only names still listed, and
    // the taken ids replace the last read's.
    void channel_read(const std::unordered_set<std::string_view>& on_channel,
                      std::unordered_set<std::uint64_t> taken);

    // Value ids the last channel read found taken: holding data other than
    // the name they are formed from (put by plain peers with random ids, or
    // by a peer that took our ids first). An announcement under a taken id
    // would store nothing, so it is put under a random one.
    bool taken(std::uint64_t id) const { return id != 0 && taken_.count(id) != 0; }

    ChannelView& view() { return view_; }
    RecentNames& recent() { return recent_; }
    const RecentNames& recent() const { return recent_; }
    FetchBackoff& backoff() { return backoff_; }
    FetchPolicy& fetch() { return fetch_; }
    const FetchPolicy& fetch() const { return fetch_; }
    RepairSchedule& repair() { return repair_; }

    // The time by this memory's clock.
    Clock::time_point now() const { return recent_.now(); }

    // The start spread once, at the first read (zero after it, and when
    // none is set): what the store holds then is to be held back by a drawn
    // share of it (RecentNames::hold_back).
    std::chrono::milliseconds take_start_spread()
    {
        const std::chrono::milliseconds spread = start_spread_;
        start_spread_ = std::chrono::milliseconds::zero();
        return spread;
    }

private:
    ChannelView view_;
    RecentNames recent_;
    std::unordered_set<std::uint64_t> taken_;
    FetchBackoff backoff_;
    FetchPolicy fetch_;
    RepairSchedule repair_;
    std::size_t retries_per_cycle_;
    std::chrono::milliseconds start_spread_;
};

}  // namespace bildirim
