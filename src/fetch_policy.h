// SPDX-License-Identifier: GPL-3.0-or-later
// What the receiving stage may fetch into the store, from cycle to cycle.
//
// - The reserve (store_space.h): a fetch starts only while the contents
//   fetched and not yet written, each counted at kMaxMessageSize, and this
//   one more still fit above the reserve; fetched content is written only
//   when it fits. Each check also keeps the inodes of the files the cycle
//   writes after its fetches (the list files, the node cache), where they
//   share the store's file system. The first refusal ends the cycle's
//   fetching and prints one line on standard error; the next cycle
//   measures again, so the daemon goes on by itself once there is room.
// - Failed writes: a name whose message could not be written (a read-only
//   or failing disk) is not fetched again in the next cycle but after 1, 2,
//   4, 8 and then every 16 cycles skipped, until a write of it succeeds.
#pragma once

#include "store_space.h"
#include "tunables.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace bildirim {

class FetchPolicy {
public:
    explicit FetchPolicy(unsigned reserve_percent = kDefaultStoreReservePercent);

    unsigned reserve_percent() const { return reserve_percent_; }

    // A new cycle of the receiving stage: fetching is allowed again.
    void begin_cycle();

    // True while `name` waits out the skip after a failed write.
    bool backing_off(const std::string& name) const;

    // Whether one more fetch fits above the reserve while `unwritten`
    // fetched contents wait to be written. A refusal, or a file system that
    // cannot be measured, stops fetching for the rest of the cycle; the
    // first such stop of a cycle leaves its line for take_stop_line().
    bool room_to_fetch(std::size_t unwritten);
    // Whether `bytes` of fetched content fit above the reserve, measured
    // afresh even once fetching stopped (what was fetched before the stop
    // is still written when it fits); a refusal stops fetching as above.
    bool room_to_write(std::size_t bytes);
    // The line that says why fetching stopped, once: empty but right after
    // the call that stopped it. The stage prints it (on standard error).
    std::string take_stop_line()
    {
        std::string line;
        line.swap(stop_line_);
        return line;
    }
    // Whether a fetched content may be written ahead of its turn: fetching
    // goes on and the store has room to spare, twice what `unwritten`
    // contents and this one could take at kMaxMessageSize each. Prints
    // nothing; short of that, contents are written in their turn, each
    // after room_to_write.
    bool room_to_write_ahead(std::size_t unwritten) const;
    bool stopped() const { return stopped_; }

    // The outcome of writing the message `name`.
    void written(const std::string& name);
    void write_failed(const std::string& name);

private:
    bool room_for(std::uint64_t bytes, std::uint64_t files);

    struct Skip {
        unsigned cycles = 0;        // skipped after the last failure
        std::uint64_t retry = 0;    // the cycle that may try again
    };

    unsigned reserve_percent_;
    std::uint64_t cycle_ = 0;
    bool stopped_ = false;
    std::string stop_line_;
    std::size_t started_ = 0;  // fetches allowed this cycle
    std::unordered_map<std::string, Skip> skips_;
};

}  // namespace bildirim
