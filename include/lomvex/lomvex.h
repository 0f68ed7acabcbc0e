// Everything a game includes.
#pragma once

#include "lomvex/DeviceIdentity.h"
#include "lomvex/GameRecords.h"
#include "lomvex/GifImage.h"
#include "lomvex/Json.h"
#include "lomvex/Log.h"
#include "lomvex/NetworkReachability.h"
#include "lomvex/Notification.h"
#include "lomvex/PaymentResult.h"
#include "lomvex/ProgressHUD.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxNetWork.h"
#include "lomvex/PyxSDKDelegate.h"
#include "lomvex/PyxSDKManager.h"
#include "lomvex/UserInfoCenter.h"
#include "lomvex/Version.h"
#include "lomvex/lomvex_version.h"
