#!/usr/bin/env bash
# The shared library exports the public API and the version symbols, and nothing else, and
# every function and variable the public headers declare links.
# Usage: exported_symbols.sh LIBRARY INCLUDE_DIRECTORY CXX CLANGXX PYTHON [DESKTOP_LIBRARY]
set -euo pipefail
lib=$1 include=$2 cxx=$3 clangxx=${4:-} python=${5:-} desktop_lib=${6:-}
here=$(dirname "$0")
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
if [ "$soname" != "liblomvex.so.1" ]; then
    echo "unexpected SONAME: '$soname'"
    exit 1
fi
symbols=$(nm -D --defined-only "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^ +/, ""); print }' | c++filt)
for required in lomvexVersionNumber lomvexVersionString "lomvex::PyxSDKManager::sharedInstance()" \
        "lomvex::UserInfoCenter::sharedInstance()" "lomvex::PyxNetWork::networkingStatus" "lomvex::md5" \
        "lomvex::postNotification(" "lomvex::TQSDKReachability::reachabilityForInternetConnection()" \
        "lomvex::TQSDKNetworkReachabilityManager::sharedManager()" \
        lomvex_sdk_shared lomvex_sdk_init lomvex_sdk_show_recharge lomvex_device_create lomvex_device_run_until \
        lomvex_sdk_run_callbacks lomvex_post_json lomvex_result_text; do
    if ! grep -qF -- "$required" <<<"$symbols"; then
        echo "missing export: $required"
        exit 1
    fi
done
# Weak instantiations of the C++ runtime's own templates (std::, __gnu_cxx::) are emitted
# with default visibility by the compiler; they are not API and are allowed, unless they
# carry a third-party type.
# Every C name declared in lomvex_c.h is exported, and no other C name is.
header=$(dirname "$0")/../../include/lomvex/lomvex_c.h
declared=$(grep -oE '\blomvex_[a-z_]+\(' "$header" | tr -d '(' | sort -u)
for name in $declared; do
    if ! grep -qx -- "$name" <<<"$symbols"; then
        echo "missing C export: $name"
        exit 1
    fi
done
cnames=$(grep -E '^lomvex_[a-z_]+$' <<<"$symbols" | sort -u)
if [ "$cnames" != "$declared" ]; then
    echo "C exports differ from lomvex_c.h:"
    diff <(echo "$declared") <(echo "$cnames") || true
    exit 1
fi
stray=$(grep -vE '^(lomvexVersion(Number|String)$|lomvex_[a-z_]+$|lomvex::|(typeinfo|typeinfo name|vtable) for lomvex::)' <<<"$symbols" |
        grep -vE '^(([a-z]+ )*)?((typeinfo|typeinfo name|vtable|guard variable) for )?(std|__gnu_cxx)::[^ ]' |
        grep -vE '^(typeinfo|typeinfo name) for (void|bool|int|long|char|double)( \(\*\))?( )?\(.*\)$' || true)
third=$(grep -vE '^lomvex::' <<<"$symbols" | grep -E 'nlohmann|curl|plist|httplib|Gif' || true)
stray="$stray$third"
if [ -n "$stray" ]; then
    echo "symbols exported beyond the public API:"
    echo "$stray" | head -n 20
    exit 1
fi
# Internal classes stay inside.
if grep -qE '^lomvex::(RunLoop|URLSession|ProcessContext|NotificationCenter|IAPManager|LoginView)' <<<"$symbols"; then
    echo "internal classes are exported"
    exit 1
fi
echo "exported_symbols: $(wc -l <<<"$symbols") symbols, all public"

# A program that references every function and variable the public headers declare without
# defining (the compiler lists them from the headers) links against the library.
if [ -z "$clangxx" ] || [ -z "$python" ]; then
    echo "the declarations check needs clang++ and python3 (./dev installs them)"
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declarations_link() {  # LIBRARY HEADER...
    local library=$1
    shift
    "$python" "$here/public_declarations.py" "$clangxx" "$include" "$@" > "$work/declared.cpp"
    if ! "$cxx" -w "$work/declared.cpp" -o "$work/declared" "$library" 2> "$work/link.log"; then
        echo "declared in the public headers but not exported by $(basename "$library"):"
        grep -o "undefined reference to .*" "$work/link.log" | sort -u || cat "$work/link.log"
        exit 1
    fi
    echo "exported_symbols: $(grep -c '^    reinterpret_cast' "$work/declared.cpp") declarations link against $(basename "$library")"
}
declarations_link "$lib" "$include"/lomvex/*.h "$include"/lomvex/headless/*.h
if [ -n "$desktop_lib" ]; then
    declarations_link "$desktop_lib" "$include"/lomvex/*.h "$include"/lomvex/headless/*.h "$include"/lomvex/desktop/*.h
fi
