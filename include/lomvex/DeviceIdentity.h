// Device identity and digests: the MD5 text of a string, the per-installation device
// identifier kept in the user defaults, and the readable device model name.
#pragma once

#include <string>
#include <string_view>

#include "lomvex/Export.h"

namespace lomvex {

// 32 lower-case hex digits of the MD5 of `text`'s bytes up to the first NUL.
LOMVEX_EXPORT std::string md5(std::string_view text);

// The identifier under "tracking_device_uuid", made (upper-case canonical UUID) and stored
// when absent or empty. A stored value of another form is returned unchanged.
LOMVEX_EXPORT std::string getDeviceUUID();

// The display name for a hardware model identifier, or the identifier itself.
LOMVEX_EXPORT std::string deviceModelNameForMachine(const std::string& machine);
// The display name of this machine's model (uname's machine field).
LOMVEX_EXPORT std::string getDeviceModelName();

}  // namespace lomvex
