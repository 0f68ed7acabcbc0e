#include "net/TQSDKNetworkReachabilityManager.h"

#include "platform/ProcessContext.h"

namespace lomvex {

std::string ZMSDKStringFromNetworkReachabilityStatus(int status) {
    // No translation table ships with the SDK, so the English keys are the texts.
    switch (status) {
        case ZMSDKNetworkReachabilityStatusNotReachable:
            return "Not Reachable";
        case ZMSDKNetworkReachabilityStatusReachableViaWWAN:
            return "Reachable via WWAN";
        case ZMSDKNetworkReachabilityStatusReachableViaWiFi:
            return "Reachable via WiFi";
        default:
            return "Unknown";
    }
}

int monitorStatusForFlags(ReachabilityFlags flags) {
    const bool reachable = flags & kReachabilityReachable;
    const bool needsConnection = flags & kReachabilityConnectionRequired;
    const bool automatic =
        (flags & (kReachabilityConnectionOnDemand | kReachabilityConnectionOnTraffic)) &&
        !(flags & kReachabilityInterventionRequired);
    if (!(reachable && (!needsConnection || automatic)))
        return ZMSDKNetworkReachabilityStatusNotReachable;
    return (flags & kReachabilityIsWWAN) ? ZMSDKNetworkReachabilityStatusReachableViaWWAN
                                         : ZMSDKNetworkReachabilityStatusReachableViaWiFi;
}

std::shared_ptr<TQSDKNetworkReachabilityManager> TQSDKNetworkReachabilityManager::sharedManager() {
    return ProcessContext::current().singleton<TQSDKNetworkReachabilityManager>(
        [] { return manager(); });
}

std::shared_ptr<TQSDKNetworkReachabilityManager> TQSDKNetworkReachabilityManager::manager() {
    sockaddr_in6 zero{};
    zero.sin6_family = AF_INET6;
    return managerForAddress(reinterpret_cast<const sockaddr*>(&zero));
}

std::shared_ptr<TQSDKNetworkReachabilityManager> TQSDKNetworkReachabilityManager::managerForDomain(
    const std::string& domain) {
    auto* source = ProcessContext::current().reachability();
    return initWithReachability(source ? source->targetForHostName(domain) : nullptr);
}

std::shared_ptr<TQSDKNetworkReachabilityManager> TQSDKNetworkReachabilityManager::managerForAddress(
    const sockaddr* address) {
    auto* source = ProcessContext::current().reachability();
    return initWithReachability(source ? source->targetForAddress(address) : nullptr);
}

std::shared_ptr<TQSDKNetworkReachabilityManager>
TQSDKNetworkReachabilityManager::initWithReachability(std::shared_ptr<ReachabilityTarget> target) {
    if (!target) return nullptr;
    return std::shared_ptr<TQSDKNetworkReachabilityManager>(
        new TQSDKNetworkReachabilityManager(std::move(target)));
}

TQSDKNetworkReachabilityManager::~TQSDKNetworkReachabilityManager() {
    if (_networkReachability) _networkReachability->unschedule();
}

TQSDKNetworkReachabilityManager::TQSDKNetworkReachabilityManager(
    std::shared_ptr<ReachabilityTarget> target)
    : _networkReachability(std::move(target)) {}

void TQSDKNetworkReachabilityManager::setReachabilityStatusChangeBlock(
    std::function<void(int)> block) {
    std::lock_guard lock(blockMutex_);
    _networkReachabilityStatusBlock = std::move(block);
}

std::function<void(int)> TQSDKNetworkReachabilityManager::networkReachabilityStatusBlock() const {
    std::lock_guard lock(blockMutex_);
    return _networkReachabilityStatusBlock;
}

void TQSDKNetworkReachabilityManager::postStatusChange(ReachabilityFlags flags) {
    const int status = monitorStatusForFlags(flags);
    std::weak_ptr<TQSDKNetworkReachabilityManager> weak = weak_from_this();
    auto& context = ProcessContext::current();
    context.mainLoop().async([weak, status, &context] {
        if (auto self = weak.lock()) {
            self->_networkReachabilityStatus.store(status);
            std::function<void(int)> block;
            {
                std::lock_guard lock(self->blockMutex_);
                block = self->_networkReachabilityStatusBlock;
            }
            if (block) block(status);
        }
        context.notificationCenter().post(
            ZMSDKNetworkingReachabilityDidChangeNotification, nullptr, nullptr,
            Json{{ZMSDKNetworkingReachabilityNotificationStatusItem, status}});
    });
}

void TQSDKNetworkReachabilityManager::startMonitoring() {
    stopMonitoring();
    if (!_networkReachability) return;
    std::weak_ptr<TQSDKNetworkReachabilityManager> weak = weak_from_this();
    auto& context = ProcessContext::current();
    _networkReachability->schedule(context.mainLoop(), [weak](ReachabilityFlags flags) {
        if (auto self = weak.lock()) self->postStatusChange(flags);
    });
    auto target = _networkReachability;
    context.globalQueue().async([weak, target] {
        if (auto flags = target->flags())
            if (auto self = weak.lock()) self->postStatusChange(*flags);
    });
}

void TQSDKNetworkReachabilityManager::stopMonitoring() {
    if (_networkReachability) _networkReachability->unschedule();
}

}  // namespace lomvex
