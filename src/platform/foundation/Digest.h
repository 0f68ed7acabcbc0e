// Digests of text. md5 is also part of the public API (lomvex/DeviceIdentity.h).
#pragma once

#include <string>
#include <string_view>

#include "lomvex/DeviceIdentity.h"
