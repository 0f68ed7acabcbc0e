// UserInfoCenter: where the SDK keeps the logged-in account (and the role slot that logout
// clears). Main thread, except that the accessors are safe from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "lomvex/GameRecords.h"

namespace lomvex {

class UserInfoCenter {
public:
    static std::shared_ptr<UserInfoCenter> sharedInstance();

    std::shared_ptr<GameRoleData> gameRoleData() const;
    void setGameRoleData(std::shared_ptr<GameRoleData> value);
    std::shared_ptr<SdkUserInfo> sdkUserInfo() const;
    void setSdkUserInfo(std::shared_ptr<SdkUserInfo> value);
    std::shared_ptr<SdkProductInfo> sdkProductInfo() const;
    void setSdkProductInfo(std::shared_ptr<SdkProductInfo> value);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<GameRoleData> gameRoleData_;
    std::shared_ptr<SdkUserInfo> sdkUserInfo_;
    std::shared_ptr<SdkProductInfo> sdkProductInfo_;
};

// The game role JSON: sixteen lower-case keys, nil fields left out, "eventname" as
// decimal text; compact UTF-8 text.
Json gameRoleJson(const GameRoleData& role);
std::string gameRoleJsonText(const GameRoleData& role);

}  // namespace lomvex
