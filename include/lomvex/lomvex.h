// Everything a game includes.
#pragma once

#include "lomvex/GameRecords.h"
#include "lomvex/Json.h"
#include "lomvex/Log.h"
#include "lomvex/Notification.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKDelegate.h"
#include "lomvex/PyxSDKManager.h"
#include "lomvex/Version.h"
