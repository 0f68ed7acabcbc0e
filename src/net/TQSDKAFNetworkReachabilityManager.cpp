#include "net/TQSDKAFNetworkReachabilityManager.h"

#include "platform/ProcessContext.h"

namespace lomvex {

std::string ZMSDKAFStringFromNetworkReachabilityStatus(int status) {
    // No translation table ships with the SDK, so the English keys are the texts.
    switch (status) {
        case ZMSDKAFNetworkReachabilityStatusNotReachable: return "Not Reachable";
        case ZMSDKAFNetworkReachabilityStatusReachableViaWWAN: return "Reachable via WWAN";
        case ZMSDKAFNetworkReachabilityStatusReachableViaWiFi: return "Reachable via WiFi";
        default: return "Unknown";
    }
}

int monitorStatusForFlags(ReachabilityFlags flags) {
    const bool reachable = flags & kReachabilityReachable;
    const bool needsConnection = flags & kReachabilityConnectionRequired;
    const bool automatic = (flags & (kReachabilityConnectionOnDemand | kReachabilityConnectionOnTraffic)) &&
                           !(flags & kReachabilityInterventionRequired);
    if (!(reachable && (!needsConnection || automatic))) return ZMSDKAFNetworkReachabilityStatusNotReachable;
    return (flags & kReachabilityIsWWAN) ? ZMSDKAFNetworkReachabilityStatusReachableViaWWAN
                                         : ZMSDKAFNetworkReachabilityStatusReachableViaWiFi;
}

std::shared_ptr<TQSDKAFNetworkReachabilityManager> TQSDKAFNetworkReachabilityManager::sharedManager() {
    return ProcessContext::current().singleton<TQSDKAFNetworkReachabilityManager>([] { return manager(); });
}

std::shared_ptr<TQSDKAFNetworkReachabilityManager> TQSDKAFNetworkReachabilityManager::manager() {
    sockaddr_in6 zero{};
    zero.sin6_family = AF_INET6;
    return managerForAddress(reinterpret_cast<const sockaddr*>(&zero));
}

std::shared_ptr<TQSDKAFNetworkReachabilityManager> TQSDKAFNetworkReachabilityManager::managerForDomain(
    const std::string& domain) {
    auto* source = ProcessContext::current().reachability();
    return initWithReachability(source ? source->targetForHostName(domain) : nullptr);
}

std::shared_ptr<TQSDKAFNetworkReachabilityManager> TQSDKAFNetworkReachabilityManager::managerForAddress(
    const sockaddr* address) {
    auto* source = ProcessContext::current().reachability();
    return initWithReachability(source ? source->targetForAddress(address) : nullptr);
}

std::shared_ptr<TQSDKAFNetworkReachabilityManager> TQSDKAFNetworkReachabilityManager::initWithReachability(
    std::shared_ptr<ReachabilityTarget> target) {
    if (!target) return nullptr;
    return std::shared_ptr<TQSDKAFNetworkReachabilityManager>(new TQSDKAFNetworkReachabilityManager(std::move(target)));
}

TQSDKAFNetworkReachabilityManager::~TQSDKAFNetworkReachabilityManager() {
    if (_networkReachability) _networkReachability->unschedule();
}

TQSDKAFNetworkReachabilityManager::TQSDKAFNetworkReachabilityManager(std::shared_ptr<ReachabilityTarget> target)
    : _networkReachability(std::move(target)) {}

void TQSDKAFNetworkReachabilityManager::setReachabilityStatusChangeBlock(std::function<void(int)> block) {
    std::lock_guard lock(blockMutex_);
    _networkReachabilityStatusBlock = std::move(block);
}

std::function<void(int)> TQSDKAFNetworkReachabilityManager::networkReachabilityStatusBlock() const {
    std::lock_guard lock(blockMutex_);
    return _networkReachabilityStatusBlock;
}

void TQSDKAFNetworkReachabilityManager::postStatusChange(ReachabilityFlags flags) {
    const int status = monitorStatusForFlags(flags);
    std::weak_ptr<TQSDKAFNetworkReachabilityManager> weak = weak_from_this();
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
        context.notificationCenter().post(ZMSDKAFNetworkingReachabilityDidChangeNotification, nullptr, nullptr,
                                          Json{{ZMSDKAFNetworkingReachabilityNotificationStatusItem, status}});
    });
}

void TQSDKAFNetworkReachabilityManager::startMonitoring() {
    stopMonitoring();
    if (!_networkReachability) return;
    std::weak_ptr<TQSDKAFNetworkReachabilityManager> weak = weak_from_this();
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

void TQSDKAFNetworkReachabilityManager::stopMonitoring() {
    if (_networkReachability) _networkReachability->unschedule();
}

}  // namespace lomvex
