#include "net/TQSDKReachability.h"

#include "lomvex/Log.h"
#include "platform/ProcessContext.h"

namespace lomvex {

std::shared_ptr<TQSDKReachability> TQSDKReachability::reachabilityWithHostName(
    const std::string& host) {
    auto* source = ProcessContext::current().reachability();
    auto target = source ? source->targetForHostName(host) : nullptr;
    return target ? ReachabilityAccess::probe(target) : nullptr;
}

std::shared_ptr<TQSDKReachability> TQSDKReachability::reachabilityWithAddress(
    const sockaddr* address) {
    auto* source = ProcessContext::current().reachability();
    auto target = source ? source->targetForAddress(address) : nullptr;
    return target ? ReachabilityAccess::probe(target) : nullptr;
}

std::shared_ptr<TQSDKReachability> TQSDKReachability::reachabilityForInternetConnection() {
    sockaddr_in zero{};
    zero.sin_family = AF_INET;
    return reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&zero));
}

TQSDKReachability::TQSDKReachability(std::shared_ptr<ReachabilityTarget> target)
    : _reachabilityRef(std::move(target)) {}

TQSDKReachability::~TQSDKReachability() {
    stopNotifier();
}

std::string reachabilityFlagLine(ReachabilityFlags flags) {
    auto bit = [&](ReachabilityFlags mask, char letter) { return (flags & mask) ? letter : '-'; };
    std::string line = "ZMSDKReachability Flag Status: ";
    line += bit(kReachabilityIsWWAN, 'W');
    line += bit(kReachabilityReachable, 'R');
    line += ' ';
    line += bit(kReachabilityTransientConnection, 't');
    line += bit(kReachabilityConnectionRequired, 'c');
    line += bit(kReachabilityConnectionOnTraffic, 'C');
    line += bit(kReachabilityInterventionRequired, 'i');
    line += bit(kReachabilityConnectionOnDemand, 'D');
    line += bit(kReachabilityIsLocalAddress, 'l');
    line += bit(kReachabilityIsDirect, 'd');
    line += " networkStatusForFlags";
    return line;
}

int TQSDKReachability::networkStatusForFlags(ReachabilityFlags flags) const {
    log(reachabilityFlagLine(flags));
    if (!(flags & kReachabilityReachable)) return TQSDKNotReachable;
    if (flags & kReachabilityIsWWAN) return TQSDKReachableViaWWAN;
    if (!(flags & kReachabilityConnectionRequired)) return TQSDKReachableViaWiFi;
    if ((flags & (kReachabilityConnectionOnDemand | kReachabilityConnectionOnTraffic)) &&
        !(flags & kReachabilityInterventionRequired))
        return TQSDKReachableViaWiFi;
    return TQSDKNotReachable;
}

int TQSDKReachability::currentReachabilityStatus() const {
    auto flags = _reachabilityRef ? _reachabilityRef->flags() : std::nullopt;
    return flags ? networkStatusForFlags(*flags) : TQSDKNotReachable;
}

bool TQSDKReachability::connectionRequired() const {
    auto flags = _reachabilityRef ? _reachabilityRef->flags() : std::nullopt;
    return flags && (*flags & kReachabilityConnectionRequired);
}

bool TQSDKReachability::startNotifier() {
    if (!_reachabilityRef) return false;
    // The probe is not kept alive by its notifier.
    std::weak_ptr<TQSDKReachability> weak = weak_from_this();
    return _reachabilityRef->schedule(
        ProcessContext::current().mainLoop(), [weak](ReachabilityFlags) {
            if (auto self = weak.lock())
                ProcessContext::current().notificationCenter().post(
                    kTQSDKReachabilityChangedNotification, nullptr, self.get());
        });
}

void TQSDKReachability::stopNotifier() {
    if (_reachabilityRef) _reachabilityRef->unschedule();
}

}  // namespace lomvex
