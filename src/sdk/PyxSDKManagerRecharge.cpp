// Recharge and payment routing. (Handlers log their names until the recharge view and the
// purchase manager arrive.)
#include "lomvex/Log.h"
#include "lomvex/PyxSDKManager.h"
#include "sdk/ManagerState.h"

namespace lomvex {

// The recharge view arrives with the recharge routing; until then there is nothing to remove.
void PyxSDKManager::removeRechargeViews() {}

void PyxSDKManager::SdkShowPay(const Notification&) { log("PyxSDK SdkShowPay"); }
void PyxSDKManager::sdkCloseRechangeView(const Notification&) { log("PyxSDK sdkCloseRechangeView"); }
void PyxSDKManager::paySuccess(const Notification&) { log("PyxSDK paySuccess"); }
void PyxSDKManager::payNoResult(const Notification&) { log("PyxSDK payNoResult"); }

}  // namespace lomvex
