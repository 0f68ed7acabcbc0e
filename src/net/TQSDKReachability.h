// TQSDKReachability: a one-shot probe of how the network is reachable (0 not reachable,
// 1 Wi-Fi, 2 cellular), with an optional notifier that posts
// "kTQSDKReachabilityChangedNotification" (sender: the probe) on each change.
#pragma once

#include <memory>
#include <string>

#include "platform/reachability/ReachabilitySource.h"

namespace lomvex {

inline constexpr const char* kTQSDKReachabilityChangedNotification = "kTQSDKReachabilityChangedNotification";

enum TQSDKNetworkStatus { TQSDKNotReachable = 0, TQSDKReachableViaWiFi = 1, TQSDKReachableViaWWAN = 2 };

class TQSDKReachability : public std::enable_shared_from_this<TQSDKReachability> {
public:
    static std::shared_ptr<TQSDKReachability> reachabilityWithHostName(const std::string& host);
    static std::shared_ptr<TQSDKReachability> reachabilityWithAddress(const sockaddr* address);
    // A probe for the IPv4 zero address.
    static std::shared_ptr<TQSDKReachability> reachabilityForInternetConnection();

    explicit TQSDKReachability(std::shared_ptr<ReachabilityTarget> target) : _reachabilityRef(std::move(target)) {}
    ~TQSDKReachability();

    int currentReachabilityStatus() const;
    bool connectionRequired() const;
    // The status for `flags`; writes the flag log line first.
    int networkStatusForFlags(ReachabilityFlags flags) const;
    bool startNotifier();
    void stopNotifier();

private:
    std::shared_ptr<ReachabilityTarget> _reachabilityRef;
};

// The flag log line: "ZMSDKReachability Flag Status: WR tcCiDld networkStatusForFlags".
std::string reachabilityFlagLine(ReachabilityFlags flags);

}  // namespace lomvex
