// SPDX-License-Identifier: GPL-3.0-or-later
// The one loop every stage runs over its OperationWindow, and the queue that
// keeps a stage's work in the order it must be handed on.
//
// A stage keeps many DHT operations in flight yet prints and writes exactly
// what one-by-one handling would, in the same order. Its work items are
// numbered as they are taken in (0, 1, ...); the number is the slot of the
// item's operation in the window, and items are handed on from the front of
// the queue only, once the front one is done. The stage supplies the steps;
// run_on_window() is the loop, and the only one.
#pragma once

#include "operation_window.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

namespace bildirim {

// Items from the first not yet handed on to the last taken in, each
// reachable by the number it was given.
template <typename Item>
class InOrderQueue {
public:
    // Takes `item` in; the number it goes by.
    std::size_t push(Item item)
    {
        items_.push_back(std::move(item));
        return first_ + items_.size() - 1;
    }
    // REQUIRES: `number` was pushed and is not yet popped.
    Item& at(std::size_t number) { return items_[number - first_]; }
    Item& front() { return items_.front(); }
    Item& back() { return items_.back(); }
    // Hands the front item on.
    void pop() { items_.pop_front(); ++first_; }

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    // The number of the front item (of the next pushed, when empty).
    std::size_t first() const { return first_; }
    // The number the next pushed item gets.
    std::size_t next() const { return first_ + items_.size(); }

private:
    std::deque<Item> items_;
    std::size_t first_ = 0;
};

// What run_on_window() ended on.
enum class WindowRun {
    finished,  // the stage said it is done
    stopped,   // the stage's ended() said to stop (a deadline, say)
    passes,    // it ran out of passes
};

// Runs `stage` on `window` until it is done. Each pass:
//   stage.start_more();                 starts what the window has room for
//   stage.hand_on();                    hands on, in order, what is done
//   stage.finished()                    true: the run is over
//   stage.ended(window.wait(until))     each operation that ended since
//                                       (false: stop here)
// where `until` is stage.wait_until(), the stage's own deadline. A pass that
// finds nothing in flight does not wait. `most_passes` bounds the run on top
// of the clock, for stages that can count their work in advance.
template <typename Stage>
WindowRun run_on_window(OperationWindow& window, Stage& stage,
                        std::size_t most_passes = std::numeric_limits<std::size_t>::max())
{
    for (std::size_t pass = 0; pass < most_passes; ++pass) {
        stage.start_more();
        stage.hand_on();
        if (stage.finished())
            return WindowRun::finished;
        if (!stage.ended(window.wait(stage.wait_until())))
            return WindowRun::stopped;
    }
    return WindowRun::passes;
}

// For stages without a deadline of their own.
struct NoDeadline {
    static std::chrono::steady_clock::time_point wait_until()
    {
        return std::chrono::steady_clock::time_point::max();
    }
};

}  // namespace bildirim
