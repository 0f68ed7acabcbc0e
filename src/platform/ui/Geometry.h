// Geometry is public: see lomvex/Geometry.h.
#pragma once

#include "lomvex/Geometry.h"
