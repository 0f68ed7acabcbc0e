// The game role JSON; UserInfoCenter itself is public (lomvex/UserInfoCenter.h).
#pragma once

#include "lomvex/GameRecords.h"
#include "lomvex/UserInfoCenter.h"

namespace lomvex {

// The game role JSON: sixteen lower-case keys, nil fields left out, "eventname" as
// decimal text; compact UTF-8 text.
Json gameRoleJson(const GameRoleData& role);
std::string gameRoleJsonText(const GameRoleData& role);

}  // namespace lomvex
