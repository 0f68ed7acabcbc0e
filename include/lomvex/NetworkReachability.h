// How the network is reachable: a one-shot probe (TQSDKReachability), a monitor that hears
// every change (TQSDKNetworkReachabilityManager), and the flags both read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lomvex/Export.h"

struct sockaddr;

namespace lomvex {

class ReachabilityTarget;
struct ReachabilityAccess;

// Reachability flags, as the platform reports them for a target.
using ReachabilityFlags = uint32_t;
// The flag bits.
// @{
inline constexpr ReachabilityFlags kReachabilityTransientConnection = 1u << 0;
inline constexpr ReachabilityFlags kReachabilityReachable = 1u << 1;
inline constexpr ReachabilityFlags kReachabilityConnectionRequired = 1u << 2;
inline constexpr ReachabilityFlags kReachabilityConnectionOnTraffic = 1u << 3;
inline constexpr ReachabilityFlags kReachabilityInterventionRequired = 1u << 4;
inline constexpr ReachabilityFlags kReachabilityConnectionOnDemand = 1u << 5;
inline constexpr ReachabilityFlags kReachabilityIsLocalAddress = 1u << 16;
inline constexpr ReachabilityFlags kReachabilityIsDirect = 1u << 17;
inline constexpr ReachabilityFlags kReachabilityIsWWAN = 1u << 18;
// @}

// Posted by a probe's notifier on each change, with the probe as sender.
inline constexpr const char* kTQSDKReachabilityChangedNotification =
    "kTQSDKReachabilityChangedNotification";

// The probe's statuses.
enum TQSDKNetworkStatus {
    TQSDKNotReachable = 0,
    TQSDKReachableViaWiFi = 1,
    TQSDKReachableViaWWAN = 2
};

// A one-shot probe of how the network is reachable, with an optional notifier.
class LOMVEX_EXPORT TQSDKReachability : public std::enable_shared_from_this<TQSDKReachability> {
public:
    // A probe for a host name or an address (null when the platform offers no target).
    // @{
    static std::shared_ptr<TQSDKReachability> reachabilityWithHostName(const std::string& host);
    static std::shared_ptr<TQSDKReachability> reachabilityWithAddress(const sockaddr* address);
    // @}
    // A probe for the IPv4 zero address: the internet as a whole.
    static std::shared_ptr<TQSDKReachability> reachabilityForInternetConnection();
    ~TQSDKReachability();

    // The status now (TQSDKNetworkStatus), read synchronously.
    int currentReachabilityStatus() const;
    // Whether a connection must be made first (the flags' connection-required bit).
    bool connectionRequired() const;
    // The status for `flags`; writes the flag log line first.
    int networkStatusForFlags(ReachabilityFlags flags) const;
    // Posts kTQSDKReachabilityChangedNotification on each change; false when changes
    // cannot be heard.
    bool startNotifier();
    // Stops the notifier.
    void stopNotifier();

private:
    friend struct ReachabilityAccess;
    explicit TQSDKReachability(std::shared_ptr<ReachabilityTarget> target);
    std::shared_ptr<ReachabilityTarget> _reachabilityRef;
};

// The monitor's notification and its user-info key.
// @{
inline constexpr const char* ZMSDKNetworkingReachabilityDidChangeNotification =
    "com.tqsdk.networking.reachability.change";
inline constexpr const char* ZMSDKNetworkingReachabilityNotificationStatusItem =
    "ZMSDKNetworkingReachabilityNotificationStatusItem";
// @}

// The monitor's statuses.
enum ZMSDKNetworkReachabilityStatus {
    ZMSDKNetworkReachabilityStatusUnknown = -1,
    ZMSDKNetworkReachabilityStatusNotReachable = 0,
    ZMSDKNetworkReachabilityStatusReachableViaWWAN = 1,
    ZMSDKNetworkReachabilityStatusReachableViaWiFi = 2,
};

// "Not Reachable", "Reachable via WWAN", "Reachable via WiFi" or "Unknown".
LOMVEX_EXPORT std::string ZMSDKStringFromNetworkReachabilityStatus(int status);

// Watches the network and delivers every status on the main queue: first to its stored
// status, then to its block, then as ZMSDKNetworkingReachabilityDidChangeNotification.
// A start reads the flags once on a background queue, so a first status soon follows.
class LOMVEX_EXPORT TQSDKNetworkReachabilityManager
    : public std::enable_shared_from_this<TQSDKNetworkReachabilityManager> {
public:
    // The shared monitor (the IPv6 zero address).
    static std::shared_ptr<TQSDKNetworkReachabilityManager> sharedManager();
    // A new monitor for the IPv6 zero address, a domain or an address (null without one).
    // @{
    static std::shared_ptr<TQSDKNetworkReachabilityManager> manager();
    static std::shared_ptr<TQSDKNetworkReachabilityManager> managerForDomain(
        const std::string& domain);
    static std::shared_ptr<TQSDKNetworkReachabilityManager> managerForAddress(
        const sockaddr* address);
    // @}
    ~TQSDKNetworkReachabilityManager();

    // Starts (again) and stops hearing changes.
    // @{
    void startMonitoring();
    void stopMonitoring();
    // @}
    // The block that hears every status (property networkReachabilityStatusBlock).
    // @{
    void setReachabilityStatusChangeBlock(std::function<void(int)> block);
    std::function<void(int)> networkReachabilityStatusBlock() const;
    // @}

    // The last status delivered (ZMSDKNetworkReachabilityStatus), and what it means.
    // @{
    int networkReachabilityStatus() const { return _networkReachabilityStatus.load(); }
    bool isReachable() const { return isReachableViaWWAN() || isReachableViaWiFi(); }
    bool isReachableViaWWAN() const {
        return networkReachabilityStatus() == ZMSDKNetworkReachabilityStatusReachableViaWWAN;
    }
    bool isReachableViaWiFi() const {
        return networkReachabilityStatus() == ZMSDKNetworkReachabilityStatusReachableViaWiFi;
    }
    std::string localizedNetworkReachabilityStatusString() const {
        return ZMSDKStringFromNetworkReachabilityStatus(networkReachabilityStatus());
    }
    // @}

private:
    friend struct ReachabilityAccess;
    explicit TQSDKNetworkReachabilityManager(std::shared_ptr<ReachabilityTarget> target);
    static std::shared_ptr<TQSDKNetworkReachabilityManager> initWithReachability(
        std::shared_ptr<ReachabilityTarget> target);
    void postStatusChange(ReachabilityFlags flags);
    std::atomic<int> _networkReachabilityStatus{ZMSDKNetworkReachabilityStatusUnknown};
    std::shared_ptr<ReachabilityTarget> _networkReachability;
    mutable std::mutex blockMutex_;
    std::function<void(int)> _networkReachabilityStatusBlock;
};

}  // namespace lomvex
