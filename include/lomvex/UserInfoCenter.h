// UserInfoCenter: where the SDK keeps the logged-in account (and the role slot that logout
// clears). The accessors are safe from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "lomvex/Export.h"
#include "lomvex/GameRecords.h"

namespace lomvex {

// Holds the logged-in account and the game's role for the SDK's pages.
class LOMVEX_EXPORT UserInfoCenter {
public:
    // The one holder of the process.
    static std::shared_ptr<UserInfoCenter> sharedInstance();

    // The game's role (cleared at logout).
    // @{
    std::shared_ptr<GameRoleData> gameRoleData() const;
    void setGameRoleData(std::shared_ptr<GameRoleData> value);
    // @}
    // The logged-in account (its uid), set when the login page reports success.
    // @{
    std::shared_ptr<SdkUserInfo> sdkUserInfo() const;
    void setSdkUserInfo(std::shared_ptr<SdkUserInfo> value);
    // @}
    // The application's id and key, when the game sets them.
    // @{
    std::shared_ptr<SdkProductInfo> sdkProductInfo() const;
    void setSdkProductInfo(std::shared_ptr<SdkProductInfo> value);
    // @}

private:
    mutable std::mutex mutex_;
    std::shared_ptr<GameRoleData> gameRoleData_;
    std::shared_ptr<SdkUserInfo> sdkUserInfo_;
    std::shared_ptr<SdkProductInfo> sdkProductInfo_;
};

}  // namespace lomvex
