// Visibility of the public API: everything a game uses carries LOMVEX_EXPORT; the shared
// library is built with hidden visibility, so nothing else leaves it.
#pragma once

#if defined(LOMVEX_BUILDING)
#define LOMVEX_EXPORT __attribute__((visibility("default")))
#else
#define LOMVEX_EXPORT
#endif
