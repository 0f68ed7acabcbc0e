// The script bridge and the page calls: any message a page may post, and any text a game
// or a page may hand over, must leave every script the SDK evaluates a plain call of
// string literals: no text may end its literal and run as script.
//
// Input: a bridge message body, then (after a line feed) text used as role name, role id,
// order number and amount of a role report and a recharge.
#include "FuzzSupport.h"
#include "lomvex/GameRecords.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "platform/foundation/JavaScript.h"
#include "sdk/ManagerAccess.h"
#include "support/RecordingDelegate.h"
#include "web/LoginView.h"

namespace {

using namespace lomvex;

// True when `script` is exactly `path('...','...')`: an identifier path called with string
// literals in which every quote and backslash is escaped and no line ends.
bool isPlainCall(const std::string& script) {
    const size_t open = script.find('(');
    if (open == std::string::npos || script.empty() || script.back() != ')' ||
        !isJavaScriptIdentifierPath(std::string_view(script).substr(0, open)))
        return false;
    size_t i = open + 1;
    const size_t end = script.size() - 1;
    if (i == end) return true;
    for (;;) {
        if (script[i] != '\'') return false;
        for (++i;; ++i) {
            if (i >= end) return false;
            const unsigned char c = static_cast<unsigned char>(script[i]);
            if (c == '\'') break;
            if (c == '\n' || c == '\r') return false;
            if (c == 0xE2 && i + 2 < end && static_cast<unsigned char>(script[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(script[i + 2]) == 0xA8 ||
                 static_cast<unsigned char>(script[i + 2]) == 0xA9))
                return false;
            if (c == '\\') {
                if (++i >= end || script[i] == '\n' || script[i] == '\r') return false;
            }
        }
        if (++i == end) return true;
        if (script[i] != ',') return false;
        ++i;
    }
}

fuzz::Environment environment(300, [](test::TestEnvironment& env) {
    // The login page is the backend's: it speaks from a document of a trusted origin.
    env.writePyxConfig({{"domain", "https://sdk.example.com"}});
    PyxConfig::sharedInstance()->pyxConfigInit();
    test::initialiseSdk(env, std::make_shared<test::RecordingDelegate>(), 2, std::string("u1"));
});
size_t checked = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& env = environment.get();
    if (env.web().evaluations().size() < checked) checked = 0;
    const std::string_view input = fuzz::text(data, size);
    const size_t cut = input.find('\n');
    const std::string body(input.substr(0, cut));
    const std::string text(cut == std::string_view::npos ? std::string_view()
                                                         : input.substr(cut + 1));

    auto sdk = PyxSDKManager::sharedInstance();
    if (auto login = PyxSDKManagerAccess::loginView(*sdk); login && login->webview())
        env.web().postMessage(*login->webview(), "ios", Json(body));
    env.runUntilIdle();

    GameRoleData role;
    role.setRoleName(text);
    role.setRoleId(text);
    role.setServerName(text);
    sdk->sdkUploadGameRoleInfo(role);
    OrderInfo order;
    order.setCpOrderID(text);
    order.setAmount(text);
    order.setGoodsName(text);
    order.setExtrasParams(text);
    sdk->SdkShowRecharge(role, order);
    env.runUntilIdle();

    const auto& evaluations = env.web().evaluations();
    for (; checked < evaluations.size(); ++checked)
        if (!isPlainCall(evaluations[checked].script))
            fuzz::finding("a script that is not a plain call of string literals: " +
                          evaluations[checked].script);
    return 0;
}
