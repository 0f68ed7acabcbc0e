// The reachability probe is public (lomvex/NetworkReachability.h); internal code reaches
// the parts that take the platform's targets through ReachabilityAccess.
#pragma once

#include <memory>
#include <string>

#include "lomvex/NetworkReachability.h"
#include "platform/reachability/ReachabilitySource.h"

namespace lomvex {

// The platform-facing parts of the probe and the monitor.
struct ReachabilityAccess {
    // A probe over `target`.
    static std::shared_ptr<TQSDKReachability> probe(std::shared_ptr<ReachabilityTarget> target) {
        return std::shared_ptr<TQSDKReachability>(new TQSDKReachability(std::move(target)));
    }
    // A monitor over `target`; null without one.
    static std::shared_ptr<TQSDKNetworkReachabilityManager> monitor(
        std::shared_ptr<ReachabilityTarget> target) {
        return TQSDKNetworkReachabilityManager::initWithReachability(std::move(target));
    }
    static const std::shared_ptr<ReachabilityTarget>& target(
        const TQSDKNetworkReachabilityManager& monitor) {
        return monitor._networkReachability;
    }
};

// The flag log line: "ZMSDKReachability Flag Status: WR tcCiDld networkStatusForFlags".
std::string reachabilityFlagLine(ReachabilityFlags flags);

}  // namespace lomvex
