#!/usr/bin/env bash
# The SDK's library (liblomvex) exports the public API, the version symbols and the
# host-facing platform services, and nothing else; the headless host's library
# (liblomvex-headless) exports the device and the C interface, and holds no copy of the
# SDK; every function and variable the public headers declare links.
# Usage: exported_symbols.sh LIBRARY HEADLESS_LIBRARY INCLUDE_DIRECTORY[:GENERATED_INCLUDE] CXX CLANGXX PYTHON [DESKTOP_LIBRARY]
set -euo pipefail
lib=$1 headless_lib=$2 includes=$3 cxx=$4 clangxx=${5:-} python=${6:-} desktop_lib=${7:-}
include=${includes%%:*}
here=$(dirname "$0")
soname_of() { readelf -d "$1" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p'; }
exports_of() { nm -D --defined-only "$1" | awk '{ $1 = ""; $2 = ""; sub(/^ +/, ""); print }' | c++filt; }
for pair in "$lib liblomvex.so.1" "$headless_lib liblomvex-headless.so.1"; do
    set -- $pair
    if [ "$(soname_of "$1")" != "$2" ]; then
        echo "unexpected SONAME of $(basename "$1"): '$(soname_of "$1")', not $2"
        exit 1
    fi
done
symbols=$(exports_of "$lib")
headless_symbols=$(exports_of "$headless_lib")
require() {  # SYMBOLS NAME...
    local have=$1
    shift
    for required in "$@"; do
        if ! grep -qF -- "$required" <<<"$have"; then
            echo "missing export: $required"
            exit 1
        fi
    done
}
require "$symbols" lomvexVersionNumber lomvexVersionString "lomvex::PyxSDKManager::sharedInstance()" \
        "lomvex::UserInfoCenter::sharedInstance()" "lomvex::PyxNetWork::networkingStatus" "lomvex::md5" \
        "lomvex::postNotification(" "lomvex::TQSDKReachability::reachabilityForInternetConnection()" \
        "lomvex::TQSDKNetworkReachabilityManager::sharedManager()" "lomvex::RunLoop::" "lomvex::ProcessContext::"
require "$headless_symbols" lomvex_sdk_shared lomvex_sdk_init lomvex_sdk_show_recharge lomvex_device_create \
        lomvex_device_run_until lomvex_sdk_run_callbacks lomvex_post_json lomvex_result_text \
        "lomvex::headless::Device::Device("
# One copy of the SDK per process: the headless host defines nothing of the SDK's own.
copied=$(grep -E '^lomvex::(PyxSDKManager|UserInfoCenter|PyxNetWork|PyxConfig|RunLoop|ProcessContext|NotificationCenter|IAPManager)::' <<<"$headless_symbols" || true)
if [ -n "$copied" ]; then
    echo "liblomvex-headless holds a copy of the SDK:"
    echo "$copied" | head -n 10
    exit 1
fi
if grep -qE '^lomvex_' <<<"$symbols"; then
    echo "liblomvex exports C names; they belong to liblomvex-headless"
    exit 1
fi
# Weak instantiations of the C++ runtime's own templates (std::, __gnu_cxx::) are emitted
# with default visibility by the compiler; they are not API and are allowed, unless they
# carry a third-party type.
# Every C name declared in lomvex_c.h is exported, and no other C name is.
header=$(dirname "$0")/../../include/lomvex/lomvex_c.h
declared=$(grep -oE '\blomvex_[a-z_]+\(' "$header" | tr -d '(' | sort -u)
for name in $declared; do
    if ! grep -qx -- "$name" <<<"$headless_symbols"; then
        echo "missing C export: $name"
        exit 1
    fi
done
cnames=$(grep -E '^lomvex_[a-z_]+$' <<<"$headless_symbols" | sort -u)
if [ "$cnames" != "$declared" ]; then
    echo "C exports differ from lomvex_c.h:"
    diff <(echo "$declared") <(echo "$cnames") || true
    exit 1
fi
stray=$(grep -vE '^(lomvexVersion(Number|String)$|lomvex_[a-z_]+$|lomvex::|(typeinfo|typeinfo name|vtable) for lomvex::)' <<<"$symbols"$'\n'"$headless_symbols" |
        grep -vE '^(([a-z]+ )*)?((typeinfo|typeinfo name|vtable|guard variable) for )?(std|__gnu_cxx)::[^ ]' |
        grep -vE '^(typeinfo|typeinfo name) for (void|bool|int|long|char|double)( \(\*\))?( )?\(.*\)$' || true)
third=$(grep -vE '^lomvex::' <<<"$symbols"$'\n'"$headless_symbols" | grep -E 'nlohmann|curl|plist|httplib|Gif' || true)
stray="$stray$third"
if [ -n "$stray" ]; then
    echo "symbols exported beyond the public API:"
    echo "$stray" | head -n 20
    exit 1
fi
# The features' own classes stay inside; the platform's services leave only as far as the
# hosts need them.
if grep -qE '^((typeinfo|typeinfo name|vtable) for )?lomvex::(URLSession|IAPManager|LoginView|RechargeView|TempView|ScriptBridge|SuspendView|HeadlessWebEngine|SandboxStorefront)\b' <<<"$symbols"$'\n'"$headless_symbols"; then
    echo "internal classes are exported"
    exit 1
fi
echo "exported_symbols: $(wc -l <<<"$symbols") symbols in liblomvex, $(wc -l <<<"$headless_symbols") in liblomvex-headless, all public or host-facing"

# A program that references every function and variable the public headers declare without
# defining (the compiler lists them from the headers) links against the library.
if [ -z "$clangxx" ] || [ -z "$python" ]; then
    echo "the declarations check needs clang++ and python3 (./dev installs them)"
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declarations_link() {  # "LIBRARY..." HEADER...
    local library=$1
    shift
    "$python" "$here/public_declarations.py" "$clangxx" "$includes" "$@" > "$work/declared.cpp"
    # shellcheck disable=SC2086
    if ! "$cxx" -w "$work/declared.cpp" -o "$work/declared" $library 2> "$work/link.log"; then
        echo "declared in the public headers but not exported by $(basename "${library%% *}"):"
        grep -o "undefined reference to .*" "$work/link.log" | sort -u || cat "$work/link.log"
        exit 1
    fi
    echo "exported_symbols: $(grep -c '^    reinterpret_cast' "$work/declared.cpp") declarations link against $(basename "$library")"
}
declarations_link "$headless_lib $lib" "$include"/lomvex/*.h "$include"/lomvex/headless/*.h
if [ -n "$desktop_lib" ]; then
    declarations_link "$desktop_lib $headless_lib $lib" "$include"/lomvex/*.h "$include"/lomvex/headless/*.h "$include"/lomvex/desktop/*.h
fi
