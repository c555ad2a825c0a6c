// SPDX-License-Identifier: GPL-3.0-or-later
#include "operation_window.h"

#include "node.h"
#include "progress.h"

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace bildirim {

using Clock = std::chrono::steady_clock;

// Shared with every ticket, so that it outlives the window for as long as a
// runner callback may still report.
struct OperationWindow::Core {
    std::mutex mutex;
    std::condition_variable wake;
    struct Open {
        Clock::time_point deadline;
        std::uint64_t start;  // which start of the slot: a slot is used again
    };
    std::unordered_map<std::size_t, Open> open;  // slot -> its operation in flight
    // Raised by each start() and never reset, so two starts of one slot have different numbers.
    std::uint64_t starts = 0;
    // These slots still count as in flight until wait() collects them.
    std::deque<std::size_t> finished;                          // ended by a report
    bool closed = false;                                       // the window is gone
};

bool OperationWindow::Ticket::update(const std::function<void()>& update) const
{
    // The lock is held while `update` runs, so neither wait() nor the destructor can end the
    // operation halfway through it.
    std::lock_guard<std::mutex> lock(core_->mutex);
    const auto it = core_->open.find(slot_);
    if (core_->closed || it == core_->open.end() || it->second.start != start_)
        return false;
    update();
    return true;
}

void OperationWindow::Ticket::finish() const
{
    std::lock_guard<std::mutex> lock(core_->mutex);
    const auto it = core_->open.find(slot_);
    if (core_->closed || it == core_->open.end() || it->second.start != start_)
        return;
    // Once the slot has left `open`, a second finish() finds nothing, so one start is queued at
    // most once.
    core_->open.erase(it);
    core_->finished.push_back(slot_);
    core_->wake.notify_all();
}

double fetch_starts_per_second(std::size_t nodes)
{
    // Up to kNodesOfASearch nodes the factor is 1; beyond that the pace grows in proportion, until
    // kMostFetchPaceFactor caps it.
    return kDefaultStartsPerSecond *
           std::clamp(static_cast<double>(nodes) / kNodesOfASearch, 1.0, kMostFetchPaceFactor);
}

WindowSettings fetch_window_settings()
{
    WindowSettings settings;
    settings.in_flight = kFetchWindow;
    settings.starts_per_second = kDefaultStartsPerSecond;
    settings.paced_by_network = true;
    settings.pacing_credit = kPacingCredit;
    return settings;
}

// A window of 0 is raised to 1, or has_room() could never be true. The rate becomes a gap between
// starts: 50 per second gives 20 ms, and 0 or less gives no gap.
OperationWindow::OperationWindow(const WindowSettings& settings, std::chrono::milliseconds bound,
                                 WindowStats* stats)
    : core_(std::make_shared<Core>()),
      capacity_(std::max<std::size_t>(settings.in_flight, 1)),
      spacing_(settings.starts_per_second > 0
                   ? std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(1.0 / settings.starts_per_second))
                   : Clock::duration::zero()),
      credit_(settings.pacing_credit),
      next_start_(Clock::now()),
      bound_(bound),
      before_start_(settings.before_start),
      stats_(stats)
{
}

OperationWindow::~OperationWindow()
{
    std::lock_guard<std::mutex> lock(core_->mutex);
    // Tickets keep the Core alive after this, and `closed` makes their reports do nothing.
    core_->closed = true;
    core_->open.clear();
}

std::size_t OperationWindow::in_flight() const
{
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->open.size() + core_->finished.size();
}

OperationWindow::Ticket OperationWindow::start(std::size_t slot)
{
    // Pacing: on average one start each `spacing_`, with idle time credited
    // up to `credit_` starts. The gaps are milliseconds, far inside one
    // liveness slice.
    const auto now = Clock::now();
    // With a spacing of 20 ms and a credit of 3, a long idle time leaves next_start_ 60 ms in the
    // past: four starts in quick succession go without sleeping, and the fifth waits.
    const auto credited = now - spacing_ * static_cast<Clock::rep>(credit_);
    if (next_start_ < credited)
        next_start_ = credited;
    if (next_start_ > now)
        std::this_thread::sleep_for(next_start_ - now);
    // Counted from the planned time, not from the end of the sleep, so oversleeping does not
    // lengthen the next gap.
    next_start_ += spacing_;

    if (before_start_)
        before_start_(started_);
    ++started_;
    std::size_t in_flight_now = 0;
    std::uint64_t start = 0;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        start = ++core_->starts;
        // The bound runs from here, after the pacing sleep and the hook, so neither uses up the
        // operation's time.
        core_->open[slot] = {Clock::now() + bound_, start};
        in_flight_now = core_->open.size() + core_->finished.size();
    }
    if (stats_) {
        ++stats_->started;
        stats_->max_in_flight = std::max(stats_->max_in_flight, in_flight_now);
    }
    return Ticket(core_, slot, start);
}

std::vector<OperationWindow::Ended> OperationWindow::wait(Clock::time_point until)
{
    std::vector<Ended> ended;
    std::unique_lock<std::mutex> lock(core_->mutex);
    for (;;) {
        // Reports are taken before deadlines are checked. finish() has already removed these slots
        // from `open`, so an operation that reported is not also counted as timed out.
        while (!core_->finished.empty()) {
            ended.push_back({core_->finished.front(), false});
            core_->finished.pop_front();
        }
        const auto now = Clock::now();
        auto earliest = Clock::time_point::max();
        for (auto it = core_->open.begin(); it != core_->open.end();) {
            if (it->second.deadline <= now) {
                ended.push_back({it->first, true});
                // Erasing the entry is what makes a late report through its ticket be ignored.
                it = core_->open.erase(it);
            } else {
                earliest = std::min(earliest, it->second.deadline);
                ++it;
            }
        }
        if (!ended.empty() || core_->open.empty() || now >= until)
            break;
        const auto slice =
            std::min<Clock::duration>(std::min(earliest, until) - now, Kalvor::kWaitSlice);
        // Progress is reported with the lock released, so runner callbacks are not held up
        // meanwhile. The loop then looks at everything afresh, since operations may have ended in
        // between. A wake-up with a report waiting skips this and collects it at once.
        if (core_->wake.wait_for(lock, slice) == std::cv_status::timeout || core_->finished.empty()) {
            lock.unlock();
            report_progress();
            lock.lock();
        }
    }
    lock.unlock();
    for (const Ended& e : ended) {
        if (stats_ && e.timed_out)
            ++stats_->timed_out;
        report_progress();
    }
    return ended;
}

void OperationWindow::hold(long long bytes)
{
    // Only a positive total is compared, because a negative one would turn into a huge
    // std::size_t.
    held_ += bytes;
    if (stats_ && held_ > 0)
        stats_->max_held_bytes = std::max(stats_->max_held_bytes, static_cast<std::size_t>(held_));
}

}  // namespace bildirim
