// The page's side of a script-message round trip, shared by the SDK's engine benchmarks and
// the bare engine's program: the page posts a login page's message to "ios", native code
// answers by evaluating "onLoginDone('success')" in the page, and the answer posts the next
// message; after `count` answers the page notes its own time per round trip, in
// microseconds, where kRoundTripResult reads it.
#pragma once

#include <string>

namespace lomvex::bench {

// The message: "sdk_login_success" with the callback "onLoginDone", as the login page posts it.
inline constexpr const char* kRoundTripBody =
    R"({"methodName":"sdk_login_success","params":"{\"uid\":\"100001\",\"token\":\"t-100001-2BB16029-3B42-4306-8EAA-17001B760F69\"}","callback":"onLoginDone"})";

// Evaluates to the time per round trip as text, or "undefined" while the chain runs.
inline constexpr const char* kRoundTripResult = "String(window.__lomvexTrip)";

inline std::string roundTripScript(int count) {
    std::string quoted = "'";
    for (const char* c = kRoundTripBody; *c; ++c) {
        if (*c == '\\' || *c == '\'') quoted += '\\';
        quoted += *c;
    }
    quoted += "'";
    const std::string n = std::to_string(count);
    return "(function () { var left = " + n + ", body = " + quoted +
           ", start; delete window.__lomvexTrip;"
           " window.onLoginDone = function () {"
           "  if (--left > 0) { window.webkit.messageHandlers.ios.postMessage(body); return; }"
           "  window.__lomvexTrip = (performance.now() - start) * 1000 / " +
           n +
           "; };"
           " start = performance.now(); window.webkit.messageHandlers.ios.postMessage(body);"
           " })(); true";
}

}  // namespace lomvex::bench
