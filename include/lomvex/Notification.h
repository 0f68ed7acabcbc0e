// A notification as the default notification centre delivers it to an observer.
#pragma once

#include <string>

#include "lomvex/Json.h"

namespace lomvex {

struct Notification {
    std::string name;
    Json object;                    // null when posted without an object
    const void* sender = nullptr;   // identity of the posting object, or null
    Json userInfo;                  // null when posted without user info
};

}  // namespace lomvex
