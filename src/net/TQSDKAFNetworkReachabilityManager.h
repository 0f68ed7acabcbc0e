// TQSDKAFNetworkReachabilityManager: watches the network and delivers every status on the
// main queue, first to its stored status, then to its block, then as the notification
// "com.tqsdk.networking.reachability.change". Statuses: -1 unknown (until the first
// delivery), 0 not reachable, 1 cellular, 2 Wi-Fi. A start reads the flags once on a
// background queue, so a first status arrives soon after every start.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/reachability/ReachabilitySource.h"

namespace lomvex {

inline constexpr const char* ZMSDKAFNetworkingReachabilityDidChangeNotification =
    "com.tqsdk.networking.reachability.change";
inline constexpr const char* ZMSDKAFNetworkingReachabilityNotificationStatusItem =
    "ZMSDKAFNetworkingReachabilityNotificationStatusItem";

enum ZMSDKAFNetworkReachabilityStatus {
    ZMSDKAFNetworkReachabilityStatusUnknown = -1,
    ZMSDKAFNetworkReachabilityStatusNotReachable = 0,
    ZMSDKAFNetworkReachabilityStatusReachableViaWWAN = 1,
    ZMSDKAFNetworkReachabilityStatusReachableViaWiFi = 2,
};

std::string ZMSDKAFStringFromNetworkReachabilityStatus(int status);
// The monitor's status for `flags`.
int monitorStatusForFlags(ReachabilityFlags flags);

class TQSDKAFNetworkReachabilityManager : public std::enable_shared_from_this<TQSDKAFNetworkReachabilityManager> {
public:
    static std::shared_ptr<TQSDKAFNetworkReachabilityManager> sharedManager();
    // A monitor for the IPv6 zero address.
    static std::shared_ptr<TQSDKAFNetworkReachabilityManager> manager();
    static std::shared_ptr<TQSDKAFNetworkReachabilityManager> managerForDomain(const std::string& domain);
    static std::shared_ptr<TQSDKAFNetworkReachabilityManager> managerForAddress(const sockaddr* address);
    // Null without a target.
    static std::shared_ptr<TQSDKAFNetworkReachabilityManager> initWithReachability(
        std::shared_ptr<ReachabilityTarget> target);

    explicit TQSDKAFNetworkReachabilityManager(std::shared_ptr<ReachabilityTarget> target)
        : _networkReachability(std::move(target)) {}
    ~TQSDKAFNetworkReachabilityManager();

    void startMonitoring();
    void stopMonitoring();
    void setReachabilityStatusChangeBlock(std::function<void(int)> block);
    // The block that hears every status (property networkReachabilityStatusBlock).
    std::function<void(int)> networkReachabilityStatusBlock() const {
        std::lock_guard lock(blockMutex_);
        return _networkReachabilityStatusBlock;
    }

    int networkReachabilityStatus() const { return _networkReachabilityStatus.load(); }
    const std::shared_ptr<ReachabilityTarget>& networkReachability() const { return _networkReachability; }
    bool isReachable() const { return isReachableViaWWAN() || isReachableViaWiFi(); }
    bool isReachableViaWWAN() const { return networkReachabilityStatus() == ZMSDKAFNetworkReachabilityStatusReachableViaWWAN; }
    bool isReachableViaWiFi() const { return networkReachabilityStatus() == ZMSDKAFNetworkReachabilityStatusReachableViaWiFi; }
    std::string localizedNetworkReachabilityStatusString() const {
        return ZMSDKAFStringFromNetworkReachabilityStatus(networkReachabilityStatus());
    }

private:
    void postStatusChange(ReachabilityFlags flags);
    std::atomic<int> _networkReachabilityStatus{ZMSDKAFNetworkReachabilityStatusUnknown};
    std::shared_ptr<ReachabilityTarget> _networkReachability;
    mutable std::mutex blockMutex_;
    std::function<void(int)> _networkReachabilityStatusBlock;
};

}  // namespace lomvex
