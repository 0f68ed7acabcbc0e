#!/usr/bin/env bash
# Builds the Debian packages with CPack, unpacks them into a scratch root (as dpkg would
# install them) and builds and runs the C++17 consumer against what they hold.
set -euo pipefail
build=$1
here=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if ! (cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/debs") > "$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log"
    exit 1
fi
for name in liblomvex1 liblomvex-dev lomvex-sandbox; do
    deb=$(compgen -G "$tmp/debs/${name}_*.deb" | sed -n 1p || true)
    if [ -z "$deb" ]; then
        echo "packages: no $name package was built"; ls "$tmp/debs"; exit 1
    fi
    dpkg-deb -x "$deb" "$tmp/root"
    echo "packages: $(basename "$deb"): $(dpkg-deb -f "$deb" Depends | cut -c1-100)"
done
# The runtime package holds the library only; headers and the CMake package are -dev's.
# (The listing goes to a file first: grep -q stops reading at its first match, and under
# pipefail the listing's broken pipe would fail the check.)
dpkg-deb -c "$tmp"/debs/liblomvex1_*.deb > "$tmp/runtime.list"
grep -q 'liblomvex.so.1' "$tmp/runtime.list" || { echo "liblomvex1 lacks the library"; exit 1; }
grep -q 'liblomvex-headless.so.1' "$tmp/runtime.list" || { echo "liblomvex1 lacks the headless host's library"; exit 1; }
if grep -qE 'include/|cmake/' "$tmp/runtime.list"; then
    echo "liblomvex1 holds development files"; exit 1
fi
test -x "$tmp/root/usr/bin/lomvex-sandbox"
# The C# binding's sources and README are in -dev, and build as they are installed.
csharp=$tmp/root/usr/share/lomvex/csharp
test -f "$csharp/README.md" || { echo "liblomvex-dev lacks the C# binding's README"; exit 1; }
command -v mcs >/dev/null || { echo "packages: Mono's C# compiler (mcs, package mono-mcs) is missing"; exit 1; }
mcs -nologo -target:library -warnaserror -out:"$tmp/Lomvex.dll" "$csharp"/*.cs

libdir=$(dirname "$(find "$tmp/root" -name 'liblomvex.so' -print -quit)")
cmake -S "$here/consumer" -B "$tmp/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/root/usr" >/dev/null
cmake --build "$tmp/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/cmake-build/consumer"
echo "install.packages: the packages install and a consumer builds and runs against them"
