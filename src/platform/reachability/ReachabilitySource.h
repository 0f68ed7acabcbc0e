// The reachability service: targets (an address or a host name) whose reachability flags
// can be read, and whose changes a run loop can hear. Which source answers is the host's
// choice: the real network state of the machine, or flags a test sets.
#pragma once

#include "platform/HostApi.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lomvex/NetworkReachability.h"

namespace lomvex {

class RunLoop;

class ReachabilityTarget {
public:
    virtual ~ReachabilityTarget() = default;
    // The flags now, or nullopt when they cannot be read.
    virtual std::optional<ReachabilityFlags> flags() = 0;
    // Calls `callback` with the new flags on `loop` whenever they change; replaces an
    // earlier schedule. Returns whether the target could be scheduled.
    virtual bool schedule(RunLoop& loop, std::function<void(ReachabilityFlags)> callback) = 0;
    virtual void unschedule() = 0;
    virtual bool isScheduled() const = 0;
};

// A target that keeps its schedule (run loop and callback) and calls back on that loop;
// sources derive their targets from it.
class LOMVEX_HOST_API ScheduledReachabilityTarget : public ReachabilityTarget {
public:
    bool schedule(RunLoop& loop, std::function<void(ReachabilityFlags)> callback) override;
    void unschedule() override;
    bool isScheduled() const override;

protected:
    // Called after the schedule is stored; false when the target cannot be watched.
    virtual bool didSchedule() { return true; }
    // Calls back with `flags` on the scheduling run loop; with `onlyWhenChanged`, only when
    // they differ from the flags last delivered (or read at scheduling).
    void deliver(ReachabilityFlags flags, bool onlyWhenChanged);

private:
    mutable std::mutex mutex_;
    RunLoop* loop_ = nullptr;
    std::function<void(ReachabilityFlags)> callback_;
    std::optional<ReachabilityFlags> last_;
};

class LOMVEX_HOST_API ReachabilitySource {
public:
    virtual ~ReachabilitySource() = default;
    // A target for a socket address (IPv4 or IPv6), or null when it cannot be made.
    virtual std::shared_ptr<ReachabilityTarget> targetForAddress(const sockaddr* address) = 0;
    virtual std::shared_ptr<ReachabilityTarget> targetForHostName(const std::string& host) = 0;
};

}  // namespace lomvex
