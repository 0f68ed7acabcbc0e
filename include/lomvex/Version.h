// Version symbols of the framework, exported with C linkage beside the classes. Their
// values are fixed; lomvex's own version is in lomvex/lomvex_version.h (LOMVEX_VERSION_*)
// and lomvex_version() (lomvex_c.h).
#pragma once

#include "lomvex/Export.h"

extern "C" {
// The framework's version number, 1.0.
LOMVEX_EXPORT extern const double lomvexVersionNumber;
// The framework's version string: "@(#)PROGRAM:lomvex  PROJECT:lomvex-1\n".
LOMVEX_EXPORT extern const unsigned char lomvexVersionString[];
}
