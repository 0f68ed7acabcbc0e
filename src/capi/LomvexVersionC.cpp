// lomvex_version(): the version this library was built as, which a game may compare with
// the headers it was compiled against (LOMVEX_VERSION_STRING) to see what it loaded.
#include "lomvex/lomvex_c.h"

extern "C" const char* lomvex_version(void) {
    return LOMVEX_VERSION_STRING;
}
