// Reachability from this Linux machine's own network state (its network namespace).
//
// Flags, by target:
// - the IPv4 zero address: Reachable when an IPv4 default route is up;
// - the IPv6 zero address: Reachable when a default route of either family is up;
// - an IPv4 or IPv6 address: Reachable and IsLocalAddress when it is one of the machine's
//   own addresses; Reachable and IsDirect when it lies in a directly attached subnet (a
//   route without gateway covers it); otherwise as the zero address of its family;
// - a host name: as the IPv6 zero address (no name is resolved to read flags).
// IsWWAN is added when the default route in use leaves through a cellular modem: an
// interface named wwan* or rmnet*, or of the raw-IP (519) or PPP (512) link types.
// Changes are heard on a netlink route socket by a watcher thread; each scheduled target
// whose flags changed is called back on the run loop that scheduled it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/reachability/ReachabilitySource.h"

namespace lomvex {

class LinuxReachability : public ReachabilitySource,
                          public std::enable_shared_from_this<LinuxReachability> {
public:
    // Opens the socket that hears route changes (a netlink route socket by default; tests
    // give one that fails); returns -1 when it cannot.
    using RouteSocketOpener = std::function<int()>;
    explicit LinuxReachability(RouteSocketOpener openRouteSocket = {});
    ~LinuxReachability() override;
    std::shared_ptr<ReachabilityTarget> targetForAddress(const sockaddr* address) override;
    std::shared_ptr<ReachabilityTarget> targetForHostName(const std::string& host) override;

    class Target;
    // Called by targets: starts hearing changes for `target`; false (and a log line) when
    // route changes cannot be heard.
    bool watch(const std::shared_ptr<Target>& target);

private:
    void run();
    std::mutex mutex_;
    std::vector<std::weak_ptr<Target>> watched_;
    std::thread watcher_;
    RouteSocketOpener openRouteSocket_;
    int netlink_ = -1;
    int wake_ = -1;
};

}  // namespace lomvex
