// SPDX-License-Identifier: GPL-3.0-or-later
// What one cycle did, counted by its stages for the daemon's status line.
#pragma once

#include <cstddef>

namespace bildirim {

struct CycleCounts {
    std::size_t listed = 0;     // distinct usable names the channel read brought
    std::size_t fetched = 0;    // messages fetched, verified and stored
    std::size_t published = 0;  // announcements put with success
};

}  // namespace bildirim
