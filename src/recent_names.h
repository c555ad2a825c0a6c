// SPDX-License-Identifier: GPL-3.0-or-later
// The names this daemon knows to stand on the channel although the last read
// may have missed them: names it announced itself with success, and names a
// read of the channel listed. The channel search adds every name still
// recent that its read missed to the network list, so the feed list leaves
// it out and one incomplete read of a large channel does not make the daemon
// put every name it missed again (the republish storm).
//
// A name is recent for kSeenWindow after a read listed it, and through the
// kSeenReads reads after that one, or for kAnnouncedWindow after our own
// put of it succeeded (tunables.h says why). Entries past their window are
// dropped, so memory follows the channel.
//
// A sighting's window is longer by a share of the stand-down spread drawn
// at random for each sighting: when a message's keeper leaves and its
// values expire, every holder that saw it waits a time of its own before
// publishing it again, and the first to do so is seen back by the others
// before their own wait ends (tunables.h, kStandDownPauses).
#pragma once

#include "tunables.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace bildirim {

class RecentNames {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `now` is the clock (a test passes one it moves by hand); `spread`
    // the most a sighting's window is drawn longer by.
    explicit RecentNames(Now now = &Clock::now, Clock::duration spread = {});

    // A read of the channel begins: sightings from here on belong to it, and
    // the reads that follow a sighting are counted from it.
    void read_begins() { ++reads_; }

    // A put of ours under the channel key for `name` succeeded.
    void announced(const std::string& name);
    // A read of the channel listed `name`.
    void seen(const std::string& name);
    // `name` is held back from publishing by a share of `spread` drawn at
    // random.
    void hold_back(const std::string& name, Clock::duration spread);

    // True while `name` is within the window of its last announcement or
    // sighting: its seconds, or for a sighting also while fewer than
    // kSeenReads reads have begun since the read that saw it.
    bool recent(const std::string& name) const;

    // True while `name` was held back at start and since then no read
    // listed it and we never announced it (its hold-back may be over: it
    // stays true until the window is forgotten).
    bool held_back_only(const std::string& name) const;

    // True when the read that began last listed `name`.
    bool seen_by_last_read(const std::string& name) const;

    // The time by the clock this memory runs on.
    Clock::time_point now() const { return now_(); }

    // Every name still recent, sorted.
    std::vector<std::string> names() const;

    // Drops every entry whose window is over; returns how many remain.
    std::size_t forget_expired();
    std::size_t size() const { return until_.size(); }

private:
    struct Window {
        Clock::time_point until;
        std::uint64_t until_read = 0;  // recent while reads_ < this, too (0: seconds only)
        std::uint64_t seen_read = 0;   // the read that saw it last (0: none)
        bool held_back = false;        // only held back: never seen nor announced
    };
    Window& extend(const std::string& name, Clock::time_point until, std::uint64_t until_read);
    // A share of `spread` drawn at random.
    Clock::duration drawn_wait(Clock::duration spread);
    bool open(const Window& window, Clock::time_point now) const
    {
        return now < window.until || reads_ < window.until_read;
    }

    Now now_;
    Clock::duration spread_;
    std::mt19937_64 random_;
    std::uint64_t reads_ = 0;
    std::unordered_map<std::string, Window> until_;
};

}  // namespace bildirim
