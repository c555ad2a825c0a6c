// SPDX-License-Identifier: GPL-3.0-or-later
#include "channel_memory.h"

namespace bildirim {

// Carries channel state across cycles by passing each cycle's start and read results to its parts;
// recent_ and backoff_ share one clock, so their windows move together.
ChannelMemory::ChannelMemory(const Settings& settings)
    : recent_(settings.now, settings.stand_down_spread),
      backoff_(settings.now, settings.first_forged_allowance),
      fetch_(settings.store_reserve_percent),
      repair_(settings.repair_period),
      retries_per_cycle_(settings.retries_per_cycle),
      start_spread_(settings.start_spread)
{
}

void ChannelMemory::begin_cycle()
{
    recent_.forget_expired();
    fetch_.begin_cycle();
    recent_.read_begins();
}

void ChannelMemory::channel_read(const std::unordered_set<std::string_view>& on_channel,
                                 std::unordered_set<std::uint64_t> taken)
{
    taken_ = std::move(taken);
    // The back-off's cycle opens here, not in begin_cycle(), because it needs the names this read
    // listed; until then it still works from the previous read.
    backoff_.begin_cycle(on_channel, retries_per_cycle_);
}

}  // namespace bildirim
