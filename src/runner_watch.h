// SPDX-License-Identifier: GPL-3.0-or-later
// Kalvor::RunnerWatch: tells when a DHT runner's own thread has stopped.
//
// OpenDHT 2.4 can loop for ever inside its storage code. It counts, for
// each address that stored values at a node, the bytes they take; a value
// put over another of the same id takes the new value's size off the old
// one's count (our own put over a stranger's value does it, and so does a
// signed value its owner edits to a larger one), and a count driven below
// zero wraps round to the largest count there is. The next time the node's
// store is full it picks that address to drop values from, finds none, and
// tries again for ever, holding the runner's lock: every call that takes
// the lock blocks for good, stopping the runner too. (Mended upstream in
// OpenDHT 3.4, not in the 2.4 that Debian 12 ships.) A stranger can bring
// it about at will, and only ending the process frees the node.
//
// The watch posts a cheap request through the runner's own queue every
// `every`, on a thread of its own; a request left unanswered for
// `stuck_after`, over as many of the watch's own wake-ups as that takes (a
// process stopped meanwhile is not a runner stuck), marks the runner stuck
// and calls the handler once, on that thread. Requests asked of a runner since stopped (its queue is dropped)
// are forgotten by watch().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Kalvor {

class RunnerWatch {
public:
    // Asks the runner for something cheap through its queue and calls
    // `answered` (from any thread) when the answer comes; it must not block.
    using Check = std::function<void(std::function<void()> answered)>;

    RunnerWatch(Check check, std::chrono::milliseconds every, std::chrono::milliseconds stuck_after);
    ~RunnerWatch();
    RunnerWatch(const RunnerWatch&) = delete;
    RunnerWatch& operator=(const RunnerWatch&) = delete;

    // Ends the watch's thread (waiting for a handler that runs); stuck()
    // says from then on what the watch last found.
    void stop();
    // A runner was started: checked from now on.
    void watch();
    // The runner was stopped: not checked until watch().
    void pause();
    // Called once, on the watch's thread, when the runner is found stuck.
    void on_stuck(std::function<void()> handler);
    void set_stuck_after(std::chrono::milliseconds stuck_after);
    bool stuck() const;

private:
    struct Shared;
    void run();

    Check check_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace Kalvor
