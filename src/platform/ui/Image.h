// Images are public: see lomvex/Image.h.
#pragma once

#include "lomvex/Image.h"
