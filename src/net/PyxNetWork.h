// The backend client is public: see lomvex/PyxNetWork.h.
#pragma once

#include "lomvex/PyxNetWork.h"
