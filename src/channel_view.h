// SPDX-License-Identifier: GPL-3.0-or-later
// What the reads of the channel found, kept from one cycle to the next, so
// a read can be planned from what the channel held last time.
#pragma once

#include <cstddef>

namespace bildirim {

struct ChannelView {
    // The values the last complete read found; meaningful only when `known`.
    std::size_t values = 0;
    // The most values one labelled piece held at the last read that came
    // back complete; meaningful only when `known`.
    std::size_t largest_piece = 0;
    bool known = false;
};

}  // namespace bildirim
