// A global concurrent queue: a small pool of worker threads for background work.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/RunLoop.h"

namespace lomvex {

class GlobalQueue {
public:
    explicit GlobalQueue(size_t threads = 2);
    // Closes the queue.
    ~GlobalQueue();
    GlobalQueue(const GlobalQueue&) = delete;
    GlobalQueue& operator=(const GlobalQueue&) = delete;

    // Runs the tasks queued until the queue is idle (those they queue included), then joins
    // the workers; a task queued afterwards is dropped (logged). Not from a task.
    void close();

    void async(Task task);
    // Blocks until every task queued so far has run.
    void drain();

private:
    void work();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Task> tasks_;
    size_t running_ = 0;
    bool stopping_ = false;
    bool closed_ = false;  // the workers were joined
    std::vector<std::thread> workers_;
};

}  // namespace lomvex
