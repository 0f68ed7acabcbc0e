/*
 * Keeps one flags value that a test sets, and hands out targets that all read it back. Each target
 * holds only a weak reference to the source, so a target that outlives the source reads nullopt.
 * The source holds weak references to its targets, so a target the caller drops stops being told.
 * setFlags copies the live targets under the mutex and calls them after releasing it.
 */
#include "host/device/HeadlessReachability.h"

namespace lomvex {

class HeadlessReachability::Target final : public ScheduledReachabilityTarget {
public:
    explicit Target(std::weak_ptr<HeadlessReachability> source) : source_(std::move(source)) {}
    // Read at call time through the source, so every target sees the latest setFlags.
    std::optional<ReachabilityFlags> flags() override {
        auto source = source_.lock();
        return source ? source->currentFlags() : std::nullopt;
    }
    // Every set is a change, even to the same flags.
    void changed(ReachabilityFlags flags) { deliver(flags, /*onlyWhenChanged=*/false); }

private:
    std::weak_ptr<HeadlessReachability> source_;
};

std::shared_ptr<ReachabilityTarget> HeadlessReachability::targetForAddress(
    const sockaddr* address) {
    // Only IPv4 and IPv6 addresses get a target; the address itself is not kept, since every
    // target shows the same flags.
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return nullptr;
    auto target = std::make_shared<Target>(weak_from_this());
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
    return target;
}

std::shared_ptr<ReachabilityTarget> HeadlessReachability::targetForHostName(
    const std::string& host) {
    if (host.empty()) return nullptr;
    auto target = std::make_shared<Target>(weak_from_this());
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
    return target;
}

void HeadlessReachability::setFlags(std::optional<ReachabilityFlags> flags) {
    // Targets are collected under the lock but told outside it, so a callback that reads
    // currentFlags does not block on the mutex.
    std::vector<std::shared_ptr<Target>> targets;
    {
        std::lock_guard lock(mutex_);
        flags_ = flags;
        for (auto& weak : targets_)
            if (auto target = weak.lock()) targets.push_back(target);
    }
    // A nullopt is stored so that reads fail, but no target is told of it.
    if (!flags) return;
    for (auto& target : targets) target->changed(*flags);
}

std::optional<ReachabilityFlags> HeadlessReachability::currentFlags() const {
    std::lock_guard lock(mutex_);
    return flags_;
}

// Counts only targets still alive whose isScheduled is true; expired entries are skipped.
size_t HeadlessReachability::scheduledTargets() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& weak : targets_)
        if (auto target = weak.lock(); target && target->isScheduled()) ++n;
    return n;
}

}  // namespace lomvex
