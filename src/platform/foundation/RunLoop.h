// The main queue: a run loop bound to the game's main thread.
//
// Work is posted from any thread with async, asyncAfter and timers. Tasks with the same
// due time run first in, first out. The host drives the loop: run() blocking, runPending()
// once per frame, or runUntil() with a bound. Time comes from the injected clock; with a
// virtual clock, advance() fires everything due in time order.
//
// The loop can time its tasks (setTaskTiming): how long each took, in real time, and where
// it was posted from. Off by default; on, it costs two reads of the steady clock per task.
#pragma once

#include "platform/HostApi.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/TaskTiming.h"

namespace lomvex {

using Task = std::function<void()>;

class RunLoop;

// A host's own event source that the main run loop drives while it runs: the host's
// events and the loop's tasks then run on one thread, in order (a desktop host's GLib
// events, for example). Main thread, except wake().
class LOMVEX_HOST_API EventPump {
public:
    virtual ~EventPump() = default;
    // Dispatches the host events that are ready, without waiting.
    virtual void dispatchPending() = 0;
    // Waits for host events, dispatching them, until one was handled, `deadline` passes
    // or wake() is called.
    virtual void waitUntil(std::chrono::steady_clock::time_point deadline) = 0;
    // Ends a waitUntil early. Any thread.
    virtual void wake() = 0;

protected:
    // Whether the loop that drives the pump times its work: the pump then hands each
    // dispatch of its events to dispatchTimed.
    bool timed() const;
    // Runs `dispatch` (one dispatch of host events) through the loop, which times it.
    void dispatchTimed(const std::function<void()>& dispatch);

private:
    friend class RunLoop;
    RunLoop* loop_ = nullptr;  // set by RunLoop::setEventPump
};

// A one-shot or repeating timer on a run loop. Invalidate to cancel; thread-safe.
class Timer {
public:
    void invalidate() { valid_.store(false); }
    bool isValid() const { return valid_.load(); }
    double interval() const { return interval_; }
    bool repeats() const { return repeats_; }

private:
    friend class RunLoop;
    Timer(double interval, bool repeats) : interval_(interval), repeats_(repeats) {}
    std::atomic<bool> valid_{true};
    double interval_;
    bool repeats_;
    std::function<void(Timer&)> action_;
};

class LOMVEX_HOST_API RunLoop {
public:
    explicit RunLoop(std::shared_ptr<Clock> clock);
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The origin, where the task was posted from, is the caller's location unless given.
    void async(Task task, TaskOrigin origin = SourceLocation::current());
    void asyncAfter(double seconds, Task task, TaskOrigin origin = SourceLocation::current());
    // Schedules a timer; the action receives the timer, so a repeating one can stop itself.
    std::shared_ptr<Timer> scheduleTimer(double interval, bool repeats,
                                         std::function<void(Timer&)> action,
                                         TaskOrigin origin = SourceLocation::current());

    // Times every task from now on (a fresh report), or stops timing (the report stays).
    // `source` reads the time in nanoseconds; the steady clock when null. Any thread.
    void setTaskTiming(bool on, TaskTiming::TimeSource source = nullptr);
    bool taskTimingEnabled() const { return timingOn_.load(std::memory_order_relaxed); }
    // The tasks timed since the timing was last switched on (and the event pump's
    // dispatches, in hostEvents). Any thread.
    MainLoopTimings taskTimings() const;
    // Runs `dispatch`, a dispatch of the event pump's host events, timed apart from the
    // tasks when the timing is on. Driving thread.
    void runHostEvents(const std::function<void()>& dispatch);

    // Runs until stop() is called (from any thread, or from a task).
    void run();
    void stop();
    // Runs the tasks that are due now and were posted before the call. Returns their count.
    size_t runPending();
    // Runs due tasks, including those they post, until none is due. Returns the count.
    size_t runUntilIdle();
    // Runs due tasks and waits for posts from other threads until `done` holds or
    // `timeoutSeconds` of real time have passed (infinity: no limit; 0, less or NaN: `done`
    // is asked once). `done` may be made true by any thread. Returns whether `done` held.
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds);

    // Virtual clock only: moves time forward, running everything due in time order.
    void advance(double seconds);
    size_t pendingCount() const;
    // Seconds until the next task is due (0 when one is due now), or nullopt when idle.
    std::optional<double> nextDelay() const;

    // Drives `pump` from now on: its events are dispatched whenever the loop runs, and
    // the loop waits in it instead of sleeping. Set before the loop runs.
    void setEventPump(std::shared_ptr<EventPump> pump);

    Clock& clock() const { return *clock_; }
    // True on the thread that last drove this loop (or created it, before that).
    bool isCurrentThread() const { return std::this_thread::get_id() == owner_.load(); }

private:
    struct Entry {
        double due;
        uint64_t seq;
        Task task;
        std::shared_ptr<Timer> timer;
        TaskOrigin origin;
        bool operator>(const Entry& other) const {
            return due != other.due ? due > other.due : seq > other.seq;
        }
    };
    void push(double due, Task task, std::shared_ptr<Timer> timer, const TaskOrigin& origin);
    // Pops the earliest entry due by `limit` (and posted before `seqLimit`), if any.
    std::optional<Entry> popDue(double limit, uint64_t seqLimit);
    // Runs an entry, timed when the timing is on.
    void runEntry(Entry& entry);
    void runEntryUntimed(Entry& entry);
    // Waits until something is posted, the next task is due, `deadline` passes or stop()
    // is called. Returns false when stopped.
    bool waitForWork(std::chrono::steady_clock::time_point deadline);
    void bindToCurrentThread() { owner_.store(std::this_thread::get_id()); }

    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
    uint64_t nextSeq_ = 0;
    bool stopped_ = false;
    std::atomic<std::thread::id> owner_;
    std::shared_ptr<EventPump> pump_;

    std::atomic<bool> timingOn_{false};
    mutable std::mutex timingMutex_;
    std::shared_ptr<TaskTiming> timing_;
    std::shared_ptr<TaskTiming> hostTiming_;  // the event pump's dispatches
    // The time of the tasks that ran nested inside the running one (driving thread only).
    int64_t nestedNanoseconds_ = 0;
};

}  // namespace lomvex
