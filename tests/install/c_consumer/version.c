/* A C99 program built against the installed package: it prints the version of the lomvex
 * library it loaded (lomvex_version()) and the headers' macros, and fails unless they agree
 * with each other and with the version the package reports (LOMVEX_PACKAGE_VERSION, given
 * by the build: the CMake package's or pkg-config's). */
#include <lomvex/lomvex_c.h>

#include <stdio.h>
#include <string.h>

#ifndef LOMVEX_PACKAGE_VERSION
#error "build with -DLOMVEX_PACKAGE_VERSION=\"the version the package reports\""
#endif

#if !LOMVEX_VERSION_AT_LEAST(LOMVEX_VERSION_MAJOR, LOMVEX_VERSION_MINOR, LOMVEX_VERSION_PATCH) || \
    LOMVEX_VERSION_AT_LEAST(LOMVEX_VERSION_MAJOR, LOMVEX_VERSION_MINOR, LOMVEX_VERSION_PATCH + 1)
#error "LOMVEX_VERSION_AT_LEAST disagrees with the version macros"
#endif

int main(void) {
    char composed[64];
    const char* loaded = lomvex_version();
    snprintf(composed, sizeof composed, "%d.%d.%d", LOMVEX_VERSION_MAJOR, LOMVEX_VERSION_MINOR,
             LOMVEX_VERSION_PATCH);
    printf(
        "lomvex_version() %s, LOMVEX_VERSION_STRING %s, LOMVEX_VERSION_MAJOR.MINOR.PATCH %s, "
        "package %s\n",
        loaded ? loaded : "(null)", LOMVEX_VERSION_STRING, composed, LOMVEX_PACKAGE_VERSION);
    if (!loaded || strcmp(loaded, LOMVEX_VERSION_STRING) != 0 ||
        strcmp(composed, LOMVEX_VERSION_STRING) != 0 ||
        strcmp(LOMVEX_PACKAGE_VERSION, LOMVEX_VERSION_STRING) != 0) {
        fprintf(stderr, "c_consumer: the versions disagree\n");
        return 1;
    }
    return 0;
}
