// SPDX-License-Identifier: GPL-3.0-or-later
// A bounded window of DHT operations in flight, for the stages that make
// many of them: at most `in_flight` at once, started no faster than the
// pacing allows, each one given up on after the node's wait bound.
//
// The stage runs on one thread and drives the window: it starts operations
// (each identified by a slot number of its own choosing), hands their
// Ticket to the runner callbacks, and waits for operations to end. Runner
// threads only ever report through a Ticket; a report for an operation that
// already ended (it passed its bound, or the window is gone) is ignored, so
// a late callback can never touch a stage that moved on.
#pragma once

#include "tunables.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bildirim {

// The pace of the receiving stage's fetches on a network where the daemon
// has heard from `nodes` nodes lately (tunables.h: kNodesOfASearch). Reads
// and writes of the channel key, which reach the same few nodes every time,
// keep kDefaultStartsPerSecond.
double fetch_starts_per_second(std::size_t nodes);

struct WindowSettings {
    std::size_t in_flight = kDefaultWindow;  // at least 1
    double starts_per_second = kDefaultStartsPerSecond;   // 0: not paced
    // For tests: called on the stage's thread just before the operation
    // numbered `n` (0, 1, ... in start order) is started.
    std::function<void(std::size_t n)> before_start;
    // Operations on keys of their own (fetches): the stage sets the pace
    // when it begins, by fetch_starts_per_second from the nodes its node
    // has heard from by then, instead of `starts_per_second`.
    bool paced_by_network = false;
    // Starts that idle time may be credited with (kPacingCredit); 0: each
    // start waits until its spacing after the one before has passed.
    std::size_t pacing_credit = 0;
};

// The receiving stage's window as the daemon runs it: kFetchWindow fetches
// in flight, paced by the network, with kPacingCredit starts of credit.
WindowSettings fetch_window_settings();

// What a window saw, for tests and benchmarks.
struct WindowStats {
    std::size_t started = 0;
    std::size_t max_in_flight = 0;
    std::size_t timed_out = 0;
    // The most message bytes the stage held at once for operations it had
    // not finished handling (reported by the stage through hold()).
    std::size_t max_held_bytes = 0;
    // Receiving: the most candidate contents one fetch held at once (only
    // a value that hashes to its name is ever copied), the values that did
    // not (dropped as they arrived), the fetches that gave up at their
    // forged allowance, and the names not tried this cycle (back-off).
    std::size_t max_candidates_held = 0;
    std::size_t forged_values = 0;
    std::size_t fetches_cut_short = 0;
    std::size_t fetches_deferred = 0;
    // Receiving: the most whole-key reads at once of names whose content
    // was not under their own id or that missed before (kWholeKeyReadsInFlight).
    std::size_t max_doubtful_reads = 0;
    // Receiving: gets of a whole message key (every value at once), and
    // reads of one listed id (where forgeries stand).
    std::size_t whole_key_gets = 0;
    std::size_t listed_id_reads = 0;
};

class OperationWindow {
    struct Core;

public:
    // Reports the end of one operation, from any thread.
    class Ticket {
    public:
        // Runs `update` under the window's lock while the operation is still
        // open (not yet ended or given up); whether it ran. `update` must be
        // short and must not call into the window or the runner.
        bool update(const std::function<void()>& update) const;
        // Ends the operation; later reports for it are ignored.
        void finish() const;

    private:
        friend class OperationWindow;
        Ticket(std::shared_ptr<Core> core, std::size_t slot, std::uint64_t start)
            : core_(std::move(core)), slot_(slot), start_(start)
        {
        }
        std::shared_ptr<Core> core_;
        std::size_t slot_;
        // A stage starts the next step of a slot's work on the same slot
        // once a step ended, so a late report of a step given up at its
        // bound must not end the step after it.
        std::uint64_t start_;
    };

    struct Ended {
        std::size_t slot;
        bool timed_out;  // given up at the bound, not reported by the runner
    };

    // `stats` (if any) must outlive the window.
    OperationWindow(const WindowSettings& settings, std::chrono::milliseconds bound, WindowStats* stats = nullptr);
    ~OperationWindow();
    OperationWindow(const OperationWindow&) = delete;
    OperationWindow& operator=(const OperationWindow&) = delete;

    std::size_t in_flight() const;
    bool has_room() const { return in_flight() < capacity_; }
    std::size_t capacity() const { return capacity_; }

    // Registers operation `slot` (not open already) and returns its ticket,
    // after waiting as long as the pacing asks (see pacing_credit). The
    // caller starts the DHT operation right after. REQUIRES: has_room().
    Ticket start(std::size_t slot);

    // Blocks until at least one operation has ended, by its report or by
    // its bound, and returns every one that has, in the order they ended.
    // Waits in slices of at most a second, calling the liveness hook
    // between them. Returns at once, empty, when nothing is in flight, and
    // empty once `until` has passed with nothing ended (a stage's own
    // deadline over all its operations).
    std::vector<Ended> wait(std::chrono::steady_clock::time_point until =
                                std::chrono::steady_clock::time_point::max());

    // The stage holds `bytes` more (or, negative, fewer) message bytes.
    void hold(long long bytes);

private:
    std::shared_ptr<Core> core_;
    std::size_t capacity_;
    std::chrono::steady_clock::duration spacing_;
    std::size_t credit_;
    std::chrono::steady_clock::time_point next_start_;
    std::chrono::milliseconds bound_;
    std::function<void(std::size_t)> before_start_;
    WindowStats* stats_;
    std::size_t started_ = 0;
    long long held_ = 0;
};

}  // namespace bildirim
