// SPDX-License-Identifier: GPL-3.0-or-later
#include "store_writer.h"

#include "message_store.h"
#include "termination.h"

namespace bildirim {

// Stores messages on background threads and hands each outcome back. write queues a Job and
// returns its Pending; work takes jobs from the front, writes the file and fills in the Pending,
// which wakes wait. The writer's mutex_ guards the queue and closing_, and each Pending has its
// own lock. threads_ has none, so calls to write must not overlap.
Status StoreWriter::Pending::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    done_changed_.wait(lock, [this] { return done_; });
    return outcome_;
}

StoreWriter::~StoreWriter()
{
    {
        // Set under the lock, so a thread about to sleep cannot miss it.
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

std::shared_ptr<StoreWriter::Pending> StoreWriter::write(const std::string& name,
                                                         std::shared_ptr<const std::string> content)
{
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back({name, std::move(content), pending});
    }
    if (threads_.empty()) {
        // Started holding the termination signals, which are the main
        // thread's: the writers never take them.
        TerminationHeld held;
        for (std::size_t i = 0; i < kWriterThreads; ++i)
            threads_.emplace_back([this] { work(); });
    }
    queued_.notify_one();
    return pending;
}

void StoreWriter::work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            queued_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            // Empty here means closing; while jobs remain, the threads go on writing them.
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs with no lock held, so the threads write side by side and write() can still queue.
        Status outcome = write_message_file(job.name, *job.content);
        {
            std::lock_guard<std::mutex> lock(job.pending->mutex_);
            job.pending->done_ = true;
            job.pending->outcome_ = std::move(outcome);
        }
        // The job shares ownership of the Pending, which therefore still exists here if the caller
        // dropped its own pointer.
        job.pending->done_changed_.notify_all();
    }
}

}  // namespace bildirim
