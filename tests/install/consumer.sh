#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small C++17 game
# against it twice (through the CMake package and through pkg-config), a C99 program that
# checks the versions it sees, and a host against the host-facing headers.
set -euo pipefail
build=$1
here=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
libdir=$(dirname "$(find "$tmp/prefix" -name 'liblomvex.so' -print -quit)")

cmake -S "$here/consumer" -B "$tmp/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/cmake-build/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror "$here/consumer/main.cpp" $(pkg-config --cflags --libs lomvex) \
    -o "$tmp/pkg-config-consumer"
LD_LIBRARY_PATH="$libdir" "$tmp/pkg-config-consumer"

# A game in C99 reads lomvex's version: the library it loaded (lomvex_version()), the
# headers' macros and the version the package reports agree, through the CMake package (in
# a project without C++) and through pkg-config.
cmake -S "$here/c_consumer" -B "$tmp/c-build" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/c-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/c-build/version"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic -DLOMVEX_PACKAGE_VERSION="\"$(pkg-config --modversion lomvex)\"" \
    "$here/c_consumer/version.c" $(pkg-config --cflags --libs lomvex) -o "$tmp/c-pkg-config"
LD_LIBRARY_PATH="$libdir" "$tmp/c-pkg-config"

# The C++ API's symbols name one release of the JSON library (its ABI namespace), and the
# package requires exactly that release: the next patch release (a stand-in package of it)
# is refused by the CMake package and by pkg-config.
required=$(pkg-config --print-requires lomvex | sed -n 's/^nlohmann_json = //p')
named=$(nm -D --defined-only "$libdir/liblomvex.so" | c++filt | grep -o 'nlohmann::json_abi[a-z0-9_]*' | sort -u)
if [ -z "$required" ] || [ "$named" != "nlohmann::json_abi_v${required//./_}" ]; then
    echo "install.consumer: the package requires nlohmann_json '$required'; the library's symbols name: $named"
    exit 1
fi
IFS=. read -r major minor patch <<<"$required"
next="$major.$minor.$((patch + 1))"
stand_in=$tmp/next-json
mkdir -p "$stand_in/share/cmake/nlohmann_json" "$stand_in/pkgconfig"
cat > "$stand_in/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake" <<VERSION
set(PACKAGE_VERSION "$next")
set(PACKAGE_VERSION_COMPATIBLE FALSE)
if(PACKAGE_FIND_VERSION_MAJOR STREQUAL "$major" AND NOT PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
  set(PACKAGE_VERSION_EXACT TRUE)
endif()
VERSION
echo 'add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)' \
    > "$stand_in/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake"
printf 'Name: nlohmann_json\nDescription: stand-in\nVersion: %s\nCflags:\n' "$next" \
    > "$stand_in/pkgconfig/nlohmann_json.pc"
# The release installed is out of the search; the stand-in is the only one found.
installed_json=$(sed -n 's/^nlohmann_json_DIR:PATH=//p' "$tmp/cmake-build/CMakeCache.txt")
if cmake -S "$here/c_consumer" -B "$tmp/c-next" -G Ninja "-DCMAKE_PREFIX_PATH=$tmp/prefix;$stand_in" \
        -DCMAKE_IGNORE_PATH="$installed_json" > "$tmp/c-next.log" 2>&1; then
    echo "install.consumer: the CMake package accepted nlohmann_json $next"
    exit 1
fi
if ! grep -q "exactly matches requested version \"$required\"" "$tmp/c-next.log"; then
    cat "$tmp/c-next.log"
    exit 1
fi
if PKG_CONFIG_PATH="$stand_in/pkgconfig:$libdir/pkgconfig" pkg-config --exists lomvex; then
    echo "install.consumer: pkg-config accepted nlohmann_json $next"
    exit 1
fi

# A host's view: the host-facing headers (C++20) and liblomvex alone (pkg-config lomvex-core).
cat > "$tmp/host.cpp" <<'HOST'
#include <string>
#include <vector>

#include "platform/foundation/JavaScript.h"

int main() {
    std::string name;
    std::vector<std::string> arguments;
    return lomvex::parsePageCall("JsShowRecharge('a\\'b')", name, arguments) && name == "JsShowRecharge" &&
                   arguments == std::vector<std::string>{"a'b"}
               ? 0
               : 1;
}
HOST
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror "$tmp/host.cpp" -I"$tmp/prefix/include/lomvex/host" \
    $(pkg-config --cflags --libs lomvex-core) -o "$tmp/host-consumer"
LD_LIBRARY_PATH="$libdir" "$tmp/host-consumer"
echo "install.consumer: CMake package and pkg-config consumers (C++17 and C99) built and ran, versions agree ($required of the JSON library, exactly), and a host against the host-facing headers"
