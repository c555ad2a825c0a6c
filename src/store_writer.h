// SPDX-License-Identifier: GPL-3.0-or-later
// Writing fetched messages into the store on a few threads of its own.
//
// Every message is written durably (write_message_file: a temporary file,
// its sync, the rename, the directory's sync), which took most of the
// receiving stage's thread in a catch-up, time in which no fetch was started
// or handled (docs/benchmarks.md, catch_up_bench). The stage hands each
// verified content over as its fetch ends, in whatever order they end, and
// takes the outcome when the message's turn comes, so what it prints and
// its order are unchanged. Each write holds the termination signals as on
// the stage's thread (termination.h), so the daemon never ends in the middle
// of one.
#pragma once

#include "status.h"
#include "tunables.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bildirim {

class StoreWriter {
public:
    // The outcome of one write, filled in by a writer thread.
    class Pending {
    public:
        // Blocks until the write is done (a millisecond or so): whether the
        // message was stored, and if not, why.
        Status wait();

    private:
        friend class StoreWriter;
        std::mutex mutex_;
        std::condition_variable done_changed_;
        bool done_ = false;
        Status outcome_ = Status::Ok();
    };

    StoreWriter() = default;
    // Finishes every write handed over, then ends its threads.
    ~StoreWriter();
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    // Writes `content` as the message `name` (write_message_file) on a
    // writer thread; `content` must stay unchanged until the write is done.
    // The threads start with the first write.
    std::shared_ptr<Pending> write(const std::string& name, std::shared_ptr<const std::string> content);

private:
    struct Job {
        std::string name;
        std::shared_ptr<const std::string> content;
        std::shared_ptr<Pending> pending;
    };
    void work();

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Job> jobs_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace bildirim
