// Reachability flags that a test sets and changes. Every target of the source shows the
// same flags; a change is heard on each scheduling run loop.
#pragma once

#include <mutex>
#include <vector>

#include "platform/reachability/ReachabilitySource.h"

namespace lomvex {

class HeadlessReachability : public ReachabilitySource,
                             public std::enable_shared_from_this<HeadlessReachability> {
public:
    explicit HeadlessReachability(std::optional<ReachabilityFlags> flags = kReachabilityReachable)
        : flags_(flags) {}
    std::shared_ptr<ReachabilityTarget> targetForAddress(const sockaddr* address) override;
    std::shared_ptr<ReachabilityTarget> targetForHostName(const std::string& host) override;

    // Sets the flags (nullopt: reads fail) and tells every scheduled target.
    void setFlags(std::optional<ReachabilityFlags> flags);
    std::optional<ReachabilityFlags> currentFlags() const;
    size_t scheduledTargets() const;

private:
    class Target;
    mutable std::mutex mutex_;
    std::optional<ReachabilityFlags> flags_;
    std::vector<std::weak_ptr<Target>> targets_;
};

}  // namespace lomvex
