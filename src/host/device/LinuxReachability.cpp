/*
 * Works out reachability flags from the kernel's routing tables in /proc and the interface address
 * list, reading them again on every flags() call rather than caching them. A target records its
 * kind and address when it is created. Scheduling a target calls watch, which opens a netlink
 * route socket and starts one watcher thread the first time it succeeds. On any notification, the
 * thread drains the socket and rechecks every live watched target; each target reports only when
 * its flags differ. The destructor wakes the thread through an eventfd and joins it before closing
 * either descriptor.
 */
#include "host/device/LinuxReachability.h"

#include "lomvex/Log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/route.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/foundation/RunLoop.h"

namespace lomvex {
namespace {

// Destination bytes are in network order; IPv4 uses the first four. The prefix is a length in
// bits.
struct Route {
    int family = AF_INET;
    std::array<uint8_t, 16> destination{};
    int prefix = 0;
    bool hasGateway = false;
    std::string interface;
};

int hexNibble(char c) {
    // OR with 0x20 lowers A to F, so 'B' and 'b' both give 11.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

std::vector<Route> readRoutes() {
    std::vector<Route> routes;
    std::ifstream v4("/proc/net/route");
    std::string line;
    // /proc/net/route starts with a column header; ipv6_route has none.
    std::getline(v4, line);  // header
    while (std::getline(v4, line)) {
        std::istringstream in(line);
        std::string iface, dest, gateway, mask;
        // Columns: interface, destination, gateway, flags (hex), then RefCnt, Use and Metric are
        // skipped, then mask.
        unsigned flags = 0;
        in >> iface >> dest >> gateway >> std::hex >> flags;
        int ignore;
        in >> std::dec >> ignore >> ignore >> ignore >> mask;
        // Routes that are down, or whose destination or mask is not eight hex digits, are skipped.
        if (!(flags & RTF_UP) || dest.size() != 8 || mask.size() != 8) continue;
        Route route;
        route.family = AF_INET;
        const uint32_t d = uint32_t(std::stoul(dest, nullptr, 16)),
                       m = uint32_t(std::stoul(mask, nullptr, 16));
        std::memcpy(route.destination.data(), &d,
                    4);  // /proc shows the in-memory (network-order) value
        // Counting set bits ignores byte order: mask "00FFFFFF" gives 24, and a default route's
        // "00000000" gives 0.
        route.prefix = __builtin_popcount(m);
        route.hasGateway = flags & RTF_GATEWAY;
        route.interface = iface;
        routes.push_back(route);
    }
    std::ifstream v6("/proc/net/ipv6_route");
    while (std::getline(v6, line)) {
        std::istringstream in(line);
        std::string dest, prefix, src, srcPrefix, next, metric, ref, use, flags, iface;
        in >> dest >> prefix >> src >> srcPrefix >> next >> metric >> ref >> use >> flags >> iface;
        // Columns: destination, prefix, source, source prefix, next hop, metric, refcount, use,
        // flags, device.
        if (dest.size() != 32 || flags.empty()) continue;
        const unsigned long f = std::stoul(flags, nullptr, 16);
        // Rejected routes and routes on lo are never counted as a way out.
        if (!(f & RTF_UP) || (f & RTF_REJECT) || iface == "lo") continue;
        Route route;
        route.family = AF_INET6;
        for (int i = 0; i < 16; ++i)
            route.destination[size_t(i)] =
                uint8_t(hexNibble(dest[size_t(2 * i)]) * 16 + hexNibble(dest[size_t(2 * i + 1)]));
        // The prefix column is hex: "40" is 64.
        route.prefix = int(std::stoul(prefix, nullptr, 16));
        // A next hop of all zeros means the route has no gateway.
        route.hasGateway = next.find_first_not_of('0') != std::string::npos;
        route.interface = iface;
        routes.push_back(route);
    }
    return routes;
}

bool isCellular(const std::string& interface) {
    // rfind at position 0 is a prefix test. A missing sysfs file leaves the value at 0, which is
    // not cellular.
    if (interface.rfind("wwan", 0) == 0 || interface.rfind("rmnet", 0) == 0) return true;
    std::ifstream type("/sys/class/net/" + interface + "/type");
    int value = 0;
    type >> value;
    return value == 519 || value == 512;
}

bool covers(const Route& route, int family, const uint8_t* address) {
    if (route.family != family) return false;
    const int bits = route.prefix;
    for (int i = 0; i < bits; ++i) {
        const int byte = i / 8, bit = 7 - i % 8;
        if (((route.destination[size_t(byte)] >> bit) & 1) != ((address[byte] >> bit) & 1))
            return false;
    }
    return true;
}

bool isOwnAddress(int family, const uint8_t* address) {
    ifaddrs* list = nullptr;
    // If the interface list cannot be read, the address counts as not the machine's own.
    if (getifaddrs(&list) != 0) return false;
    bool own = false;
    for (ifaddrs* a = list; a && !own; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != family) continue;
        if (family == AF_INET)
            own = std::memcmp(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, address, 4) ==
                  0;
        else
            own = std::memcmp(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, address,
                              16) == 0;
    }
    freeifaddrs(list);
    return own;
}

}  // namespace

class LinuxReachability::Target final : public ScheduledReachabilityTarget,
                                        public std::enable_shared_from_this<Target> {
public:
    enum Kind { AnyIPv4, AnyIPv6, Address, HostName };
    Target(std::weak_ptr<LinuxReachability> source, Kind kind, int family, const uint8_t* address)
        : source_(std::move(source)), kind_(kind), family_(family) {
        // A host name passes null, which leaves the address all zeros.
        if (address) std::memcpy(address_.data(), address, family == AF_INET ? 4 : 16);
    }

    std::optional<ReachabilityFlags> flags() override {
        const auto routes = readRoutes();
        // The first default route (IPv4 only unless eitherFamily) decides; IsWWAN comes from its
        // interface. With no default route the result is 0: a read that succeeds and says not
        // reachable.
        auto viaDefault = [&](bool eitherFamily) -> ReachabilityFlags {
            for (const auto& route : routes) {
                if (route.prefix != 0 || (!eitherFamily && route.family != AF_INET)) continue;
                ReachabilityFlags flags = kReachabilityReachable;
                if (isCellular(route.interface)) flags |= kReachabilityIsWWAN;
                return flags;
            }
            return 0;
        };
        switch (kind_) {
            case AnyIPv4:
                return viaDefault(false);
            case AnyIPv6:
            case HostName:
                return viaDefault(true);
            case Address: {
                // Checked in order: own address, then a directly attached subnet, then the default
                // route.
                if (isOwnAddress(family_, address_.data()))
                    return kReachabilityReachable | kReachabilityIsLocalAddress;
                for (const auto& route : routes)
                    if (route.prefix > 0 && !route.hasGateway &&
                        covers(route, family_, address_.data()))
                        return kReachabilityReachable | kReachabilityIsDirect;
                return viaDefault(family_ == AF_INET6);
            }
        }
        return std::nullopt;
    }

    // The network changed: calls back when this target's flags did.
    void recheck() {
        // Delivers only when the flags differ from the last ones delivered.
        if (auto now = flags()) deliver(*now, /*onlyWhenChanged=*/true);
    }

protected:
    bool didSchedule() override {
        auto source = source_.lock();
        if (!source) return false;
        // Fails when the source is gone or the route socket cannot be opened.
        return source->watch(shared_from_this());
    }

private:
    std::weak_ptr<LinuxReachability> source_;
    Kind kind_;
    int family_;
    std::array<uint8_t, 16> address_{};
};

std::shared_ptr<ReachabilityTarget> LinuxReachability::targetForAddress(const sockaddr* address) {
    if (!address) return nullptr;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        const bool any = in->sin_addr.s_addr == htonl(INADDR_ANY);
        return std::make_shared<Target>(weak_from_this(), any ? Target::AnyIPv4 : Target::Address,
                                        AF_INET, reinterpret_cast<const uint8_t*>(&in->sin_addr));
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        const bool any = IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
        return std::make_shared<Target>(weak_from_this(), any ? Target::AnyIPv6 : Target::Address,
                                        AF_INET6,
                                        reinterpret_cast<const uint8_t*>(&in6->sin6_addr));
    }
    return nullptr;
}

std::shared_ptr<ReachabilityTarget> LinuxReachability::targetForHostName(const std::string& host) {
    if (host.empty()) return nullptr;
    // The name is never resolved; with a null address, the family is only a placeholder.
    return std::make_shared<Target>(weak_from_this(), Target::HostName, AF_INET6, nullptr);
}

namespace {

int openNetlinkRouteSocket() {
    // Non-blocking, so the drain loop in run stops once no message is left.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Joins the multicast groups for link, address and route changes of both families.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR |
                      RTMGRP_IPV6_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

LinuxReachability::LinuxReachability(RouteSocketOpener openRouteSocket)
    : openRouteSocket_(openRouteSocket ? std::move(openRouteSocket)
                                       : RouteSocketOpener(openNetlinkRouteSocket)) {}

bool LinuxReachability::watch(const std::shared_ptr<Target>& target) {
    std::lock_guard lock(mutex_);
    // Only the first successful watch starts the thread. After a failure, no thread exists and the
    // next watch tries to open the socket again.
    if (!watcher_.joinable()) {
        netlink_ = openRouteSocket_();
        if (netlink_ < 0) {
            log("LinuxReachability: route changes cannot be heard (no netlink route socket)");
            return false;
        }
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        watcher_ = std::thread([this] { run(); });
    }
    watched_.push_back(target);
    return true;
}

void LinuxReachability::run() {
    char buffer[8192];
    for (;;) {
        pollfd fds[2] = {{netlink_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // EINTR loops back to poll; any other error ends the thread.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // Any event on the eventfd ends the thread; only the destructor writes to it.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        // Messages are drained and never parsed: any burst causes one recheck of every target.
        while (recv(netlink_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        // Targets are copied under the lock and rechecked outside it, so their reads and callbacks
        // do not hold mutex_ while watch waits.
        std::vector<std::shared_ptr<Target>> targets;
        {
            std::lock_guard lock(mutex_);
            for (auto& weak : watched_)
                if (auto target = weak.lock()) targets.push_back(target);
        }
        for (auto& target : targets) target->recheck();
    }
}

LinuxReachability::~LinuxReachability() {
    if (watcher_.joinable()) {
        uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        watcher_.join();
    }
    // Closed only after the join, so the thread never polls a closed descriptor.
    if (netlink_ >= 0) close(netlink_);
    if (wake_ >= 0) close(wake_);
}

}  // namespace lomvex
