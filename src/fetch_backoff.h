// SPDX-License-Identifier: GPL-3.0-or-later
// Names on the channel whose content a fetch did not get: nothing stood
// under the name, or only values that do not hash to it. Anyone can announce
// 64 hex digits with nothing behind them, and each would cost a DHT read
// every cycle for ever; so such a name is tried again only after growing
// intervals: after its k-th miss in a row it sits out min(2^(k-1), 32)
// cycles (plus a spread of up to about half that, drawn from the name, so that
// names first missed together are not all tried again together), or 300 s,
// whichever ends first. Content that appears late is thus fetched within
// about five minutes and one cycle; with the users' 50 s pause a name that
// keeps missing is tried every fifth or sixth cycle.
//
// A fetch also gives up, for this cycle, once the values that do not hash to
// the name (forgeries) reach an allowance of bytes: a peer that puts dozens
// of large forgeries under a key would otherwise cost every fetch of it
// their whole size from every storing node. The allowance doubles with each
// fetch of the name that gave up in a row (512 KiB, 1 MiB, ... up to 64 MiB),
// so forgeries that come first cannot keep the genuine value out for ever,
// while the back-off keeps what they cost per cycle about constant. OpenDHT
// holds each distinct value a get was sent until the get ends, so this is
// also what one fetch may hold of forgeries. While the receiving stage looks
// ahead it starts a fetch of a name whose allowance grew only while fewer
// than kRetriesInFlight such fetches run, and otherwise leaves the name for a
// later cycle, never holding back the names behind it; a second announcement
// of a name, whose fetch waits for the first one's outcome, is fetched in its
// turn without that limit (the fetches it would wait for may stand behind
// it); only the announcement being handled does so, so at most
// kRetriesInFlight + 1 run at once. At most kRetriesPerCycle names that
// missed before are tried again in one cycle: half of them those that
// missed fewest times in a row (content that appears late is a recent
// name's), half those waiting longest (so every name comes round).
//
// Only names the channel lists now are remembered: the state follows the
// channel's size.
#pragma once

#include "tunables.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace bildirim {

class FetchBackoff {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `now` is the clock (a test passes one it moves by hand);
    // `first_allowance` the forged bytes a first fetch of a name may take.
    explicit FetchBackoff(Now now = &Clock::now, std::size_t first_allowance = kFirstForgedAllowance);

    // A new cycle begins whose channel read listed `on_channel`: every other
    // name is forgotten. Of the names whose interval is over, at most
    // `retries` (kRetriesPerCycle by default) are tried again in this cycle:
    // half of them those with the fewest misses in a row, then those tried
    // longest ago; the rest wait for a later cycle. So names without
    // content, however many a peer announces, cost a bounded share of each
    // cycle, a name seen lately is not held back behind them, and every one
    // of them still comes round.
    void begin_cycle(const std::unordered_set<std::string_view>& on_channel,
                     std::size_t retries = kRetriesPerCycle);

    // Whether `name` is fetched in this cycle: a name never missed, one
    // tried in this cycle fewer than kTriesOfANameInACycle times (a second
    // announcement of it is handled as before; a stranger who announces one
    // name thousands of times gets no more tries of it), or one whose
    // interval is over and whose turn came in this cycle.
    bool due(const std::string& name) const;

    // Whether a fetch of `name` would start with more than the first
    // allowance: forgeries made its fetches give up before. Such fetches may
    // hold that much each while they run, so only kRetriesInFlight run at
    // once.
    bool heavy(const std::string& name) const;

    // The forged bytes a first fetch of a name may take.
    std::size_t first_allowance() const { return first_allowance_; }
    // The bytes of forged values a fetch of `name` takes in before it gives up.
    std::size_t forged_allowance(const std::string& name) const;

    // A fetch of `name` in this cycle got nothing that hashes to the name;
    // `cut_short` when it gave up at its forged allowance, `got_whole` when
    // it also got the whole key after the key's id list ran out.
    // `forged_ids`: the ids under the name's key whose values it read one
    // by one and found forged, with their sizes (see known_forged()).
    void missed(const std::string& name, bool cut_short, bool got_whole = false,
                const std::vector<std::pair<std::uint64_t, std::size_t>>& forged_ids = {});

    // Whether the value under `id` at `name`'s key was read and found
    // forged within a value lifetime: it is not read again until then, so
    // a stranger's forgery costs its size once a lifetime, not at every
    // try. Past the lifetime it may stand for another value (or for none).
    // At most kForgedIdsKept a name are kept. `bytes`, if given, receives
    // its size: it still counts against what a read past the list may cost.
    bool known_forged(const std::string& name, std::uint64_t id, std::size_t* bytes = nullptr) const;

    // Whether a fetch of `name` whose key's id list ran out, below the
    // first allowance and without the content, gets the whole key too. A
    // list is one storing node's, and a stranger's node that answers first
    // can leave the genuine id out; the whole key is asked of every storing
    // node. It costs what that key holds at each of them, so it is due once
    // a value lifetime (kValueLifetime) per name: content a lying list
    // hides is found in the first fetch, or within a lifetime after.
    bool whole_get_due(const std::string& name) const;
    // A fetch of `name` got its content: the name is forgotten.
    void found(const std::string& name);

    // Whether a fetch of `name` missed before (in this cycle or earlier).
    bool missed_before(const std::string& name) const { return entries_.count(name) != 0; }

    // Cycles `name` sits out after its latest miss (0 when it is due
    // whatever happened before); for tests.
    std::size_t cycles_out(const std::string& name) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        unsigned misses = 0;     // in a row
        unsigned cut_short = 0;  // fetches in a row that gave up at the allowance
        std::size_t tried_cycle = 0;
        unsigned tries_in_cycle = 0;  // of tried_cycle
        Clock::time_point tried_at {};
        bool got_whole = false;  // past a list, at whole_at
        Clock::time_point whole_at {};
        struct Forged {
            Clock::time_point read_at;
            std::size_t bytes;
        };
        std::unordered_map<std::uint64_t, Forged> forged_ids;
        bool turn = false;  // its interval is over and this cycle tries it
    };
    bool interval_over(const std::string& name, const Entry& entry) const;

    Now now_;
    std::size_t first_allowance_;
    std::size_t cycle_ = 0;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace bildirim
