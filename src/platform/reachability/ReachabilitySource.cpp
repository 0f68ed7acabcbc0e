/*
 * Keeps a target's schedule (run loop, callback, last flags delivered) under one mutex: schedule
 * reads the current flags first, stores them, then asks the derived class through didSchedule
 * whether changes can be heard, and deliver posts the callback to the stored loop.
 */
#include "platform/reachability/ReachabilitySource.h"

#include "platform/foundation/RunLoop.h"

namespace lomvex {

bool ScheduledReachabilityTarget::schedule(RunLoop& loop,
                                           std::function<void(ReachabilityFlags)> callback) {
    auto now = flags();
    {
        std::lock_guard lock(mutex_);
        loop_ = &loop;
        callback_ = std::move(callback);
        last_ = now;
    }
    if (didSchedule()) return true;
    // Changes cannot be heard: the target is not left scheduled as if they could.
    unschedule();
    return false;
}

void ScheduledReachabilityTarget::unschedule() {
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
    callback_ = nullptr;
}

bool ScheduledReachabilityTarget::isScheduled() const {
    std::lock_guard lock(mutex_);
    return loop_ != nullptr;
}

void ScheduledReachabilityTarget::deliver(ReachabilityFlags flags, bool onlyWhenChanged) {
    std::lock_guard lock(mutex_);
    if (!loop_ || !callback_ || (onlyWhenChanged && last_ == flags)) return;
    last_ = flags;
    // The callback is copied into the posted task, so it still runs if unschedule clears callback_
    // before the loop reaches it.
    auto callback = callback_;
    loop_->async([callback, flags] { callback(flags); });
}

}  // namespace lomvex
