#include "host/headless/HeadlessReachability.h"

#include "platform/foundation/RunLoop.h"

namespace lomvex {

class HeadlessReachability::Target final : public ReachabilityTarget {
public:
    explicit Target(std::weak_ptr<HeadlessReachability> source) : source_(std::move(source)) {}
    std::optional<ReachabilityFlags> flags() override {
        auto source = source_.lock();
        return source ? source->currentFlags() : std::nullopt;
    }
    bool schedule(RunLoop& loop, std::function<void(ReachabilityFlags)> callback) override {
        std::lock_guard lock(mutex_);
        loop_ = &loop;
        callback_ = std::move(callback);
        return true;
    }
    void unschedule() override {
        std::lock_guard lock(mutex_);
        loop_ = nullptr;
        callback_ = nullptr;
    }
    bool isScheduled() const override {
        std::lock_guard lock(mutex_);
        return loop_ != nullptr;
    }
    void changed(ReachabilityFlags flags) {
        std::lock_guard lock(mutex_);
        if (!loop_ || !callback_) return;
        auto callback = callback_;
        loop_->async([callback, flags] { callback(flags); });
    }

private:
    std::weak_ptr<HeadlessReachability> source_;
    mutable std::mutex mutex_;
    RunLoop* loop_ = nullptr;
    std::function<void(ReachabilityFlags)> callback_;
};

std::shared_ptr<ReachabilityTarget> HeadlessReachability::targetForAddress(const sockaddr* address) {
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return nullptr;
    auto target = std::make_shared<Target>(weak_from_this());
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
    return target;
}

std::shared_ptr<ReachabilityTarget> HeadlessReachability::targetForHostName(const std::string& host) {
    if (host.empty()) return nullptr;
    auto target = std::make_shared<Target>(weak_from_this());
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
    return target;
}

void HeadlessReachability::setFlags(std::optional<ReachabilityFlags> flags) {
    std::vector<std::shared_ptr<Target>> targets;
    {
        std::lock_guard lock(mutex_);
        flags_ = flags;
        for (auto& weak : targets_)
            if (auto target = weak.lock()) targets.push_back(target);
    }
    if (!flags) return;
    for (auto& target : targets) target->changed(*flags);
}

std::optional<ReachabilityFlags> HeadlessReachability::currentFlags() const {
    std::lock_guard lock(mutex_);
    return flags_;
}

size_t HeadlessReachability::scheduledTargets() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& weak : targets_)
        if (auto target = weak.lock(); target && target->isScheduled()) ++n;
    return n;
}

}  // namespace lomvex
