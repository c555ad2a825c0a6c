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
#include <set>
#include <string>

namespace bildirim {

struct ChannelView {
    using Clock = std::chrono::steady_clock;

    // The whole channel is read again at next_whole_read_at
    // (kWholeReadBackstop, tunables.h); a piece whenever its id list and
    // the view disagree on many values.

    struct Value {
        std::string name;
        std::string label;
    };
    // The message names on the channel after the last read, by value id.
    std::map<std::uint64_t, Value> values;
    // Ids of values that are no message names, with what is wrong with them
    // (message_store.h: NameFault, as a number, or a value of another type),
    // so they are not read again, and when a list last named them (or they
    // arrived). One is forgotten a value's lifetime after that: a list is
    // one storing node's and may leave out what the others hold, so one
    // list's silence does not make it read again, and junk that expired
    // does not stay for ever.
    struct NotName {
        int fault = 0;
        Clock::time_point listed_at {};
    };
    std::map<std::uint64_t, NotName> not_names;
    // When a labelled piece (by label) was last read whole because more new
    // ids of our shape came at once than the cycle reads by id: not again
    // within a value's lifetime, for a stranger can give junk our shape and
    // would make every cycle a whole read; the new ids then wait their turn
    // within the cycle's share.
    std::map<std::string, Clock::time_point> fresh_whole_read_at;
    // By label: the ids the piece's short lists left out, and when reads by
    // id last found some of them still stored. The storing nodes that
    // answer first tend to answer first again, and their lists leave the
    // same ids out: within a value's lifetime they are not tested again,
    // and the piece is read by its changes (a list that leaves out more than
    // these is tested anew, and what it left out is added).
    struct ShortList {
        std::set<std::uint64_t> left_out;
        Clock::time_point found_at {};
    };
    std::map<std::string, ShortList> short_lists;
    // The most values one labelled piece held at the last complete read.
    std::size_t largest_piece = 0;
    // The last read came back complete: `values` stands for the channel.
    bool known = false;
    // When the channel is to be read whole again (the time point zero: at
    // the next read).
    Clock::time_point next_whole_read_at {};
    // When a read that the id lists vouched for (in pieces or by its
    // changes) last came back complete: only such a read may find the
    // channel small.
    Clock::time_point lists_read_at {};
};

}  // namespace bildirim
