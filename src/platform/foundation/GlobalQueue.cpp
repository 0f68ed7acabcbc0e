/*
 * Runs queued tasks on a fixed set of worker threads sharing one mutex-guarded deque. running_
 * counts tasks in progress, so drain waits for them as well as for an empty queue. close lets the
 * workers empty the queue before joining them.
 */
#include "platform/foundation/GlobalQueue.h"

#include "lomvex/Log.h"

namespace lomvex {

GlobalQueue::GlobalQueue(size_t threads) {
    // A count of zero still gets one worker.
    for (size_t i = 0; i < (threads ? threads : 1); ++i) workers_.emplace_back([this] { work(); });
}

GlobalQueue::~GlobalQueue() {
    close();
}

void GlobalQueue::close() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Swapping the workers out makes a second close join nothing.
        workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& worker : workers) worker.join();
    std::lock_guard lock(mutex_);
    // Set only after the join, so tasks queued by tasks running during close are still accepted
    // and run.
    closed_ = true;
}

void GlobalQueue::async(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            log("GlobalQueue: a task was queued after the queue closed; dropped");
            return;
        }
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void GlobalQueue::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
}

void GlobalQueue::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // The queue is empty here only when stopping, so a worker exits once nothing is left.
        if (tasks_.empty()) return;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        ++running_;
        lock.unlock();
        task();
        lock.lock();
        --running_;
        if (tasks_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace lomvex
