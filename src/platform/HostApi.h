// What a host reaches inside liblomvex. The platform's services and the interfaces a host
// implements are marked LOMVEX_HOST_API and leave the shared library for the hosts
// (liblomvex-headless, liblomvex-desktop) and the C interface; their headers are installed
// in include/lomvex/host (CMake target lomvex::host). A game uses the public API in
// include/lomvex only.
#pragma once

#define LOMVEX_HOST_API __attribute__((visibility("default")))
