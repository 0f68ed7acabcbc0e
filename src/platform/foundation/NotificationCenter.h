// The default notification centre: named notifications delivered synchronously, on the
// posting thread, to the observers registered for that name.
//
// Observers run in registration order. An observer may add or remove observers while a
// post is under way: observers added during a post are not called by it, and an observer
// removed during a post is not called afterwards. Safe from any thread.
#pragma once

#include "platform/HostApi.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lomvex/Notification.h"

namespace lomvex {

using ObserverToken = uint64_t;

class LOMVEX_HOST_API NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    // Registers `handler` for `name`; a non-null `sender` restricts it to that sender.
    ObserverToken addObserver(std::string name, Handler handler, const void* sender = nullptr);
    void removeObserver(ObserverToken token);
    void post(const std::string& name, Json object = nullptr, const void* sender = nullptr,
              Json userInfo = nullptr);
    size_t observerCount(const std::string& name) const;

private:
    struct Observer {
        ObserverToken token;
        std::string name;
        const void* sender;
        Handler handler;
        std::atomic<bool> removed{false};
    };
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Observer>> observers_;
    ObserverToken nextToken_ = 1;
};

}  // namespace lomvex
