// SPDX-License-Identifier: GPL-3.0-or-later
// What the reads of the channel found, kept from one cycle to the next: the
// values read (by id, with their name and label), so that a cycle can ask
// the storing nodes only for the id lists of the pieces and read by id what
// the view lacks, and a read can be planned from what the channel held.
#pragma once

#include "tunables.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace bildirim {

struct ChannelView {
    using Clock = std::chrono::steady_clock;

    // A whole read again after kWholeReadEvery at the latest (tunables.h).

    struct Value {
        std::string name;
        std::string label;
    };
    // The message names on the channel after the last read, by value id.
    std::map<std::uint64_t, Value> values;
    // Ids of values that are no message names, with what is wrong with them
    // (message_store.h: NameFault, as a number, or a value of another type),
    // so they are not read again.
    std::map<std::uint64_t, int> not_names;
    // The most values one labelled piece held at the last complete read.
    std::size_t largest_piece = 0;
    // The last read came back complete: `values` stands for the channel.
    bool known = false;
    // When the channel was last read whole.
    Clock::time_point whole_read_at {};
    // When a read that the id lists vouched for (in pieces or by its
    // changes) last came back complete: only such a read may find the
    // channel small.
    Clock::time_point lists_read_at {};
};

}  // namespace bildirim
