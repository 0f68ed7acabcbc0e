// Overlays and pop-ups: the login view's size, the floating ball, announcements and the
// exit prompt. (Handlers log their names until the overlays arrive.)
#include "lomvex/Log.h"
#include "lomvex/PyxSDKManager.h"
#include "sdk/ManagerState.h"

namespace lomvex {

void PyxSDKManager::showExitGameAlert() { log("PyxSDK showExitGameAlert"); }
void PyxSDKManager::showFloatWindow(const Notification&) { log("PyxSDK showFloatWindow"); }
void PyxSDKManager::changeSdkWebview(const Notification&) { log("PyxSDK changeSdkWebview"); }
void PyxSDKManager::showCpArticle(const Notification&) { log("PyxSDK showCpArticle"); }

void ManagerBallDelegate::suspendViewButtonClick(View*) { log("PyxSDK suspendViewButtonClick"); }
void ManagerBallDelegate::showHideAlertView() {}

}  // namespace lomvex
