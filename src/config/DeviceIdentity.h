// The device identity and digests are public: see lomvex/DeviceIdentity.h.
#pragma once

#include "lomvex/DeviceIdentity.h"
