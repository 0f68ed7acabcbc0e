// A notification as the default notification centre delivers it to an observer.
#pragma once

#include <string>

#include "lomvex/Export.h"
#include "lomvex/Json.h"

namespace lomvex {

// A notification as its observers receive it.
struct Notification {
    std::string name;              // what happened, for example "sdk_login_success"
    Json object;                   // null when posted without an object
    const void* sender = nullptr;  // identity of the posting object, or null
    Json userInfo;                 // null when posted without user info
};

// Posts `name` on the SDK's default notification centre, on the calling thread (the main
// thread), with no sender: the way any in-process sender may post the bridge notifications
// the SDK observes, such as "sdk_change_account" or "relogin". Observers run before it
// returns.
LOMVEX_EXPORT void postNotification(const std::string& name, const Json& object = nullptr,
                                    const Json& userInfo = nullptr);

}  // namespace lomvex
