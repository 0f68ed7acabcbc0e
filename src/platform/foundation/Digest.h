// Digests of text. md5 is also part of the public API (lomvex/DeviceIdentity.h).
#pragma once

#include <string>
#include <string_view>

#include "lomvex/DeviceIdentity.h"

namespace lomvex {

// Readies the digests' implementation: the crypto library's first digest reads its
// configuration and builds its tables (about a millisecond here), which then need not
// happen on the main thread. Any thread; once is enough.
void prepareDigests();

}  // namespace lomvex
