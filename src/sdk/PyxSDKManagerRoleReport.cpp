// Role reporting: the game's role goes to the login page through "JsUploadGameRoleInfo".
#include "lomvex/GameRecords.h"
#include "lomvex/Log.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/JavaScript.h"
#include "platform/foundation/PercentEncoding.h"
#include "sdk/ManagerState.h"
#include "sdk/UserInfoCenter.h"

namespace lomvex {

OptString PyxSDKManager::urlEncodeString(const OptString& text) const {
    if (!text) return std::nullopt;
    return percentEncodeUnreserved(*text);
}

void PyxSDKManager::sdkUploadGameRoleInfo(const GameRoleData& role) {
    log("PyxSDK sdkUploadGameRoleInfo");
    auto user = UserInfoCenter::sharedInstance()->sdkUserInfo();
    OptString uid = user ? user->uid() : std::nullopt;
    OptString appId = PyxConfig::sharedInstance()->appId();
    if (!uid) {
        log("PyxSDK sdkUploadGameRoleInfo dropped: no logged-in user");
        return;
    }
    if (!appId) {
        log("PyxSDK sdkUploadGameRoleInfo dropped: no application id");
        return;
    }
    const std::string gamerole = *urlEncodeString(gameRoleJsonText(role));
    // Each slot of JsUploadGameRoleInfo('uid','appid','sign','gamerole') is a single-quoted
    // string: what goes in is escaped so that the page receives exactly this text.
    const std::string script = "JsUploadGameRoleInfo('" + jsSingleQuotedContent(*uid) + "','" +
                               jsSingleQuotedContent(*appId) + "','','" +
                               jsSingleQuotedContent(gamerole) + "')";
    ProcessContext::current().mainLoop().async([this, script] {
        auto view = state_->loginView;
        if (!view || !view->webview()) {
            log("PyxSDK sdkUploadGameRoleInfo dropped: no login page");
            return;
        }
        view->webview()->evaluateJavaScript(script, nullptr);
    });
}

}  // namespace lomvex
