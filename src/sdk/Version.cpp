/*
 * Exports the framework's version number and version string with C linkage.
 */
#include "lomvex/Version.h"

#include "LomvexVersion.h"

extern "C" {
const double lomvexVersionNumber = lomvex::kFrameworkVersionNumber;
const unsigned char lomvexVersionString[] = LOMVEX_FRAMEWORK_VERSION_STRING;
}
