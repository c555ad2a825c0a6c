// SPDX-License-Identifier: GPL-3.0-or-later
// What one cycle did, counted by its stages for the daemon's status line,
// and how far its receiving stage has come while it runs.
#pragma once

#include <cstddef>

namespace bildirim {

struct CycleCounts {
    std::size_t listed = 0;     // distinct usable names the channel read brought
    std::size_t fetched = 0;    // messages fetched, verified and stored
    std::size_t published = 0;  // announcements put with success
};

// How far a receiving stage has come: announcements handled of those read,
// messages fetched and stored, and the seconds since its fetches began.
struct ReceiveProgress {
    std::size_t handled = 0;
    std::size_t announcements = 0;
    std::size_t fetched = 0;
    double seconds = 0;
};

// How far a long read of the channel has come: values read (names and
// junk), how many the id lists and the last read lead it to expect (0: not
// known yet), seconds since it began.
struct ReadProgress {
    std::size_t values = 0;
    std::size_t expected = 0;
    double seconds = 0;
};

}  // namespace bildirim
