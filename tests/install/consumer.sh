#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a small C++17 game
# against it twice: through the CMake package and through pkg-config.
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
echo "install.consumer: CMake package and pkg-config consumers built and ran, and a host against the host-facing headers"
