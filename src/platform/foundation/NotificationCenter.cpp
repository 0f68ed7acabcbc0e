/*
 * Keeps a registry of observers, shared under a mutex, in registration order. Each observer is
 * held by shared_ptr. post copies the matching observers while holding the lock and calls them
 * after releasing it. This lets handlers add or remove observers without deadlock, and the shared
 * atomic `removed` flag stops calls to an observer removed mid-post.
 */
#include "platform/foundation/NotificationCenter.h"

#include "lomvex/Notification.h"
#include "platform/ProcessContext.h"

#include <algorithm>

namespace lomvex {

ObserverToken NotificationCenter::addObserver(std::string name, Handler handler,
                                              const void* sender) {
    std::lock_guard lock(mutex_);
    auto observer = std::make_shared<Observer>();
    // Tokens start at 1 and only increase, so a token is never reused within one centre.
    observer->token = nextToken_++;
    observer->name = std::move(name);
    observer->sender = sender;
    observer->handler = std::move(handler);
    observers_.push_back(observer);
    return observer->token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(observers_.begin(), observers_.end(),
                           [token](const auto& o) { return o->token == token; });
    // Unknown or already removed tokens are ignored.
    if (it == observers_.end()) return;
    (*it)->removed.store(true);
    observers_.erase(it);
}

void NotificationCenter::post(const std::string& name, Json object, const void* sender,
                              Json userInfo) {
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& observer : observers_) {
            // An observer with a null sender hears every sender. One bound to sender A never hears
            // a post from B or from nullptr.
            if (observer->name == name && (!observer->sender || observer->sender == sender))
                matching.push_back(observer);
        }
    }
    if (matching.empty()) return;
    const Notification notification{name, std::move(object), sender, std::move(userInfo)};
    for (const auto& observer : matching) {
        // The lock is not held here. If a handler removes an observer later in `matching`, that
        // observer is skipped.
        if (!observer->removed.load()) observer->handler(notification);
    }
}

size_t NotificationCenter::observerCount(const std::string& name) const {
    std::lock_guard lock(mutex_);
    // Counts every observer of `name`, whether or not it is bound to a sender.
    return std::count_if(observers_.begin(), observers_.end(),
                         [&](const auto& o) { return o->name == name; });
}

void postNotification(const std::string& name, const Json& object, const Json& userInfo) {
    // The sender is null, so only observers registered without a sender receive it.
    ProcessContext::current().notificationCenter().post(name, object, nullptr, userInfo);
}

}  // namespace lomvex
