#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace lomvex {

RunLoop::RunLoop(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
    bindToCurrentThread();
}

RunLoop::~RunLoop() = default;

void RunLoop::push(double due, Task task, std::shared_ptr<Timer> timer, const TaskOrigin& origin) {
    {
        std::lock_guard lock(mutex_);
        queue_.push(Entry{due, nextSeq_++, std::move(task), std::move(timer), origin});
    }
    wake_.notify_all();
    if (pump_) pump_->wake();
}

void RunLoop::setEventPump(std::shared_ptr<EventPump> pump) {
    if (pump_) pump_->loop_ = nullptr;
    pump_ = std::move(pump);
    if (pump_) pump_->loop_ = this;
}

bool EventPump::timed() const {
    return loop_ && loop_->taskTimingEnabled();
}

void EventPump::dispatchTimed(const std::function<void()>& dispatch) {
    if (loop_)
        loop_->runHostEvents(dispatch);
    else
        dispatch();
}

void RunLoop::runHostEvents(const std::function<void()>& dispatch) {
    std::shared_ptr<TaskTiming> timing;
    if (timingOn_.load(std::memory_order_relaxed)) {
        std::lock_guard lock(timingMutex_);
        timing = hostTiming_;
    }
    if (!timing) return dispatch();
    // Tasks the dispatch ran in a nested loop are timed on their own, not charged here.
    const int64_t outerNested = std::exchange(nestedNanoseconds_, 0);
    const int64_t start = timing->now();
    dispatch();
    const int64_t elapsed = timing->now() - start;
    timing->record(elapsed - nestedNanoseconds_, TaskOrigin::label("host events"));
    nestedNanoseconds_ = outerNested + elapsed;
}

void RunLoop::async(Task task, TaskOrigin origin) {
    push(clock_->now(), std::move(task), nullptr, origin);
}

void RunLoop::asyncAfter(double seconds, Task task, TaskOrigin origin) {
    push(clock_->now() + (seconds > 0 ? seconds : 0), std::move(task), nullptr, origin);
}

std::shared_ptr<Timer> RunLoop::scheduleTimer(double interval, bool repeats,
                                              std::function<void(Timer&)> action,
                                              TaskOrigin origin) {
    std::shared_ptr<Timer> timer(new Timer(interval > 0 ? interval : 0, repeats));
    timer->action_ = std::move(action);
    push(clock_->now() + timer->interval(), nullptr, timer, origin);
    return timer;
}

void RunLoop::setTaskTiming(bool on, TaskTiming::TimeSource source) {
    std::lock_guard lock(timingMutex_);
    if (on) {
        timing_ = std::make_shared<TaskTiming>(source);
        hostTiming_ = std::make_shared<TaskTiming>(std::move(source));
    }
    timingOn_.store(on, std::memory_order_relaxed);
}

MainLoopTimings RunLoop::taskTimings() const {
    std::shared_ptr<TaskTiming> timing, hostTiming;
    {
        std::lock_guard lock(timingMutex_);
        timing = timing_;
        hostTiming = hostTiming_;
    }
    MainLoopTimings report = timing ? timing->report() : MainLoopTimings{};
    report.enabled = taskTimingEnabled();
    if (hostTiming) {
        const MainLoopTimings host = hostTiming->report();
        report.hostEvents = {host.count, host.total, host.p50, host.p99, host.max};
    }
    return report;
}

std::optional<RunLoop::Entry> RunLoop::popDue(double limit, uint64_t seqLimit) {
    std::lock_guard lock(mutex_);
    while (!queue_.empty()) {
        const Entry& top = queue_.top();
        if (top.timer && !top.timer->isValid()) {
            top.timer->action_ = nullptr;  // what the action holds is released with it
            queue_.pop();
            continue;
        }
        if (top.due > limit || top.seq >= seqLimit) return std::nullopt;
        Entry entry = std::move(const_cast<Entry&>(top));
        queue_.pop();
        return entry;
    }
    return std::nullopt;
}

void RunLoop::runEntry(Entry& entry) {
    std::shared_ptr<TaskTiming> timing;
    if (timingOn_.load(std::memory_order_relaxed)) {
        std::lock_guard lock(timingMutex_);
        timing = timing_;
    }
    if (!timing) return runEntryUntimed(entry);
    // A task that runs the loop itself (a modal wait) is charged only its own time; the
    // tasks it ran are timed on their own.
    const int64_t outerNested = std::exchange(nestedNanoseconds_, 0);
    const int64_t start = timing->now();
    runEntryUntimed(entry);
    const int64_t elapsed = timing->now() - start;
    timing->record(elapsed - nestedNanoseconds_, entry.origin);
    nestedNanoseconds_ = outerNested + elapsed;
}

void RunLoop::runEntryUntimed(Entry& entry) {
    if (!entry.timer) {
        entry.task();
        return;
    }
    Timer& timer = *entry.timer;
    if (!timer.isValid()) return;
    if (!timer.repeats()) {
        timer.invalidate();
        // A fired one-shot timer lets go of its action, so that what it held can go.
        auto action = std::move(timer.action_);
        timer.action_ = nullptr;
        action(timer);
        return;
    }
    timer.action_(timer);
    if (timer.repeats() && timer.isValid()) {
        // A zero-interval repeating timer would starve the loop; it fires once per pass.
        double next = entry.due + timer.interval();
        push(timer.interval() > 0 ? next : clock_->now(), nullptr, entry.timer, entry.origin);
    }
}

size_t RunLoop::runPending() {
    bindToCurrentThread();
    if (pump_) pump_->dispatchPending();
    uint64_t seqLimit;
    {
        std::lock_guard lock(mutex_);
        seqLimit = nextSeq_;
    }
    size_t count = 0;
    const double now = clock_->now();
    while (auto entry = popDue(now, seqLimit)) {
        runEntry(*entry);
        ++count;
    }
    return count;
}

size_t RunLoop::runUntilIdle() {
    bindToCurrentThread();
    if (pump_) pump_->dispatchPending();
    size_t count = 0;
    while (auto entry = popDue(clock_->now(), std::numeric_limits<uint64_t>::max())) {
        runEntry(*entry);
        ++count;
    }
    return count;
}

bool RunLoop::waitForWork(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (stopped_) return false;
    auto wakeAt = deadline;
    if (!queue_.empty() && !clock_->isVirtual()) {
        // Waits of more than a day are taken a day at a time, so that no far deadline
        // overflows the clock's arithmetic.
        const double wait = std::clamp(queue_.top().due - clock_->now(), 0.0, 86400.0);
        auto at = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(wait));
        if (at < wakeAt) wakeAt = at;
    }
    const uint64_t seqBefore = nextSeq_;
    if (pump_) {
        // The host's events are waited for instead; a post or stop() wakes the pump.
        lock.unlock();
        pump_->waitUntil(wakeAt);
        lock.lock();
        return !stopped_;
    }
    wake_.wait_until(lock, wakeAt, [&] { return nextSeq_ != seqBefore || stopped_; });
    return !stopped_;
}

// `seconds` of real time from now: now for 0, less or NaN; no deadline (the clock's end)
// for a wait longer than the clock can count, infinity included.
static std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (!(seconds > 0)) return now;
    // Half the clock's remaining range keeps the conversion clear of rounding at its edge.
    if (seconds >= std::chrono::duration<double>(Clock::time_point::max() - now).count() / 2)
        return Clock::time_point::max();
    return now +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool RunLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
    bindToCurrentThread();
    const auto deadline = deadlineAfter(timeoutSeconds);
    // `done` may become true on another thread without anything being posted here, so it
    // is also checked every few milliseconds.
    constexpr auto kRecheck = std::chrono::milliseconds(5);
    for (;;) {
        runUntilIdle();
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        waitForWork(std::min(deadline, now + kRecheck));
    }
}

void RunLoop::run() {
    bindToCurrentThread();
    for (;;) {
        runUntilIdle();
        if (!waitForWork(std::chrono::steady_clock::now() + std::chrono::hours(1))) break;
    }
    std::lock_guard lock(mutex_);
    stopped_ = false;
}

void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
    if (pump_) pump_->wake();
}

void RunLoop::advance(double seconds) {
    bindToCurrentThread();
    auto* virtualClock = dynamic_cast<VirtualClock*>(clock_.get());
    if (!virtualClock) return;
    const double target = clock_->now() + (seconds > 0 ? seconds : 0);
    while (auto entry = popDue(target, std::numeric_limits<uint64_t>::max())) {
        virtualClock->set(entry->due);
        runEntry(*entry);
    }
    virtualClock->set(target);
    runUntilIdle();
}

size_t RunLoop::pendingCount() const {
    std::lock_guard lock(mutex_);
    // Invalidated timers still sit in the heap until popped; count only live entries.
    auto copy = queue_;
    size_t count = 0;
    while (!copy.empty()) {
        if (!copy.top().timer || copy.top().timer->isValid()) ++count;
        copy.pop();
    }
    return count;
}

std::optional<double> RunLoop::nextDelay() const {
    std::lock_guard lock(mutex_);
    auto copy = queue_;
    while (!copy.empty()) {
        const Entry& top = copy.top();
        if (!top.timer || top.timer->isValid()) {
            const double delay = top.due - clock_->now();
            return delay > 0 ? delay : 0;
        }
        copy.pop();
    }
    return std::nullopt;
}

}  // namespace lomvex
