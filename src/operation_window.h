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

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace bildirim {

// The one cap on DHT operations in flight, for reading and for writing.
// Over a wide-area link every operation costs several round trips, which a
// window of this size overlaps (docs/benchmarks.md: fetch_bench,
// publish_bench), while it bounds what a stage holds in memory.
constexpr std::size_t kDefaultWindow = 64;

// The receiving stage's window: a daemon catching up fetches every message
// of the channel in one cycle, and over a wide-area link that is bounded by
// the gets in flight (docs/benchmarks.md: catch_up_bench). It holds at most
// this many fetched contents of up to 64 KiB each, 16 MiB.
constexpr std::size_t kFetchWindow = 256;

// Operation starts per second, at most. Storing nodes drop requests past
// 1,024 per second from one address, and one read or write costs each node
// it reaches about two requests; both of the daemon's nodes share its
// address. 400 starts per second keeps a node that sees every request of
// ours (a small network) under that limit with room to spare, and is above
// what either link reaches with the window alone.
constexpr double kDefaultStartsPerSecond = 400.0;

// The pace of the receiving stage's fetches on a network where the daemon
// has heard from `nodes` nodes lately. Each fetch is a search of a key of
// its own, which reaches some 14 nodes (OpenDHT's SEARCH_NODES): on a
// larger network each node sees only its share of the fetches, so the pace
// grows with the network, each node seeing no more of ours than at
// kDefaultStartsPerSecond on a small one; at most 4 times that. Reads and
// writes of the channel key, which reach the same few nodes every time,
// keep kDefaultStartsPerSecond.
double fetch_starts_per_second(std::size_t nodes);

// The receiving stage's pace is kept on average, not start by start: time
// it spends on other work (handling what its fetches brought) is credited,
// up to this many starts, so that work between starts does not slow the
// pace down (WindowSettings::pacing_credit). Its fetches go to keys of
// their own; the channel read's requests all reach the same few nodes, and
// with such bursts its steady cycles fell back to whole reads.
constexpr std::size_t kPacingCredit = 32;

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
        Ticket(std::shared_ptr<Core> core, std::size_t slot) : core_(std::move(core)), slot_(slot) {}
        std::shared_ptr<Core> core_;
        std::size_t slot_;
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
