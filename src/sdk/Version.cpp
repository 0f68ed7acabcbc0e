#include "lomvex/Version.h"

extern "C" {
const double lomvexVersionNumber = 1.0;
const unsigned char lomvexVersionString[] = "@(#)PROGRAM:lomvex  PROJECT:lomvex-1\n";
}
