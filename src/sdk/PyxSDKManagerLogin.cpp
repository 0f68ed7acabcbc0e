// The login session: showing, hiding and ending it. (Handlers log their names until the
// login web view arrives.)
#include "lomvex/Log.h"
#include "lomvex/PyxSDKManager.h"

namespace lomvex {

void PyxSDKManager::loginSuccess(const Notification&) { log("PyxSDK loginSuccess"); }
void PyxSDKManager::loginFailed(const Notification&) { log("PyxSDK loginFailed"); }
void PyxSDKManager::hideSdkLoginWindow() { log("PyxSDK hideSdkLoginWindow"); }
void PyxSDKManager::sdkChangeAccount() { log("PyxSDK sdkChangeAccount"); }

}  // namespace lomvex
