// The reachability monitor is public (lomvex/NetworkReachability.h).
#pragma once

#include "net/TQSDKReachability.h"

namespace lomvex {

// The monitor's status for `flags`.
int monitorStatusForFlags(ReachabilityFlags flags);

}  // namespace lomvex
