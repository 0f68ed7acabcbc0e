// The backend client is public: see lomvex/PyxNetWork.h.
#pragma once

#include "lomvex/PyxNetWork.h"

namespace lomvex {

// Posted (object: the status) when the network monitor started at launch reports that the
// network can be reached again after it could not.
inline constexpr const char* kNetworkReachableNotification = "LomvexNetworkReachable";

}  // namespace lomvex
