// SPDX-License-Identifier: GPL-3.0-or-later
#include "runner_watch.h"

#include "termination.h"

#include <cstdint>

namespace Kalvor {

using Clock = std::chrono::steady_clock;

// Shared with the answers, which may come after the watch is gone.
struct RunnerWatch::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::chrono::milliseconds every;
    std::chrono::milliseconds stuck_after;
    bool closing = false;
    bool watching = false;
    bool stuck = false;
    // Each start of a runner is an epoch: an answer of an earlier one, or
    // none, says nothing of the runner now.
    std::uint64_t epoch = 0;
    bool asked = false;
    Clock::time_point asked_at {};
    // Wake-ups of the watch that found the question unanswered: a process
    // stopped and continued (SIGSTOP, a debugger) finds much time passed
    // at its first wake-up, but only one wake-up.
    long unanswered = 0;
    std::function<void()> on_stuck;
};

RunnerWatch::RunnerWatch(Check check, std::chrono::milliseconds every, std::chrono::milliseconds stuck_after)
    : check_(std::move(check)), shared_(std::make_shared<Shared>())
{
    shared_->every = every;
    shared_->stuck_after = stuck_after;
    const bildirim::TerminationSignalsBlocked blocked;  // the signals are the main thread's
    thread_ = std::thread([this] { run(); });
}

RunnerWatch::~RunnerWatch()
{
    stop();
}

void RunnerWatch::stop()
{
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->closing = true;
    }
    shared_->changed.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void RunnerWatch::watch()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->epoch;
    shared_->asked = false;
    shared_->watching = true;
    shared_->changed.notify_all();
}

void RunnerWatch::pause()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->epoch;
    shared_->asked = false;
    shared_->watching = false;
}

void RunnerWatch::on_stuck(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->on_stuck = std::move(handler);
}

void RunnerWatch::set_stuck_after(std::chrono::milliseconds stuck_after)
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stuck_after = stuck_after;
}

bool RunnerWatch::stuck() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->stuck;
}

void RunnerWatch::run()
{
    std::unique_lock<std::mutex> lock(shared_->mutex);
    while (!shared_->closing && !shared_->stuck) {
        shared_->changed.wait_for(lock, shared_->every, [&] { return shared_->closing; });
        if (shared_->closing || !shared_->watching)
            continue;
        const auto now = Clock::now();
        if (shared_->asked) {
            ++shared_->unanswered;
            if (now - shared_->asked_at < shared_->stuck_after ||
                shared_->unanswered * shared_->every < shared_->stuck_after)
                continue;
            shared_->stuck = true;
            auto handler = shared_->on_stuck;
            lock.unlock();
            if (handler)
                handler();
            return;
        }
        shared_->asked = true;
        shared_->asked_at = now;
        shared_->unanswered = 0;
        const std::uint64_t epoch = shared_->epoch;
        std::weak_ptr<Shared> weak = shared_;
        lock.unlock();
        // Posting takes only the queue's lock, never the one a stuck
        // runner holds.
        check_([weak, epoch] {
            if (const auto shared = weak.lock()) {
                std::lock_guard<std::mutex> answered(shared->mutex);
                if (shared->epoch == epoch)
                    shared->asked = false;
            }
        });
        lock.lock();
    }
}

}  // namespace Kalvor
