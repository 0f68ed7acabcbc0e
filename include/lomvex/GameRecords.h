// The records through which a game hands its data to the SDK.
//
// The game fills a GameRoleData for role reporting and recharge, and an OrderInfo for each
// recharge. Text fields may be nil (nullopt), which is not the same as "": a nil field is
// left out of what is sent. The SDK reads a record during the call and keeps no reference.
#pragma once

#include <cstdint>
#include <string>

#include "lomvex/Json.h"

namespace lomvex {

// The game's role: reported with sdkUploadGameRoleInfo and sent with each recharge.
class GameRoleData {
public:
    // The kind of role event being reported (entering a server, levelling up...), as the
    // game numbers it; 0 when never set.
    // @{
    int64_t eventName() const { return eventName_; }
    void setEventName(int64_t value) { eventName_ = value; }
    // @}
    // The game server the role lives on.
    // @{
    const OptString& serverId() const { return serverId_; }
    void setServerId(OptString value) { serverId_ = std::move(value); }
    // @}
    // The game server's name as players see it.
    // @{
    const OptString& serverName() const { return serverName_; }
    void setServerName(OptString value) { serverName_ = std::move(value); }
    // @}
    // The role's id in the game.
    // @{
    const OptString& roleId() const { return roleId_; }
    void setRoleId(OptString value) { roleId_ = std::move(value); }
    // @}
    // The role's name.
    // @{
    const OptString& roleName() const { return roleName_; }
    void setRoleName(OptString value) { roleName_ = std::move(value); }
    // @}
    // The role's balance of the game's currency.
    // @{
    const OptString& roleBalance() const { return roleBalance_; }
    void setRoleBalance(OptString value) { roleBalance_ = std::move(value); }
    // @}
    // The role's level.
    // @{
    const OptString& roleLevel() const { return roleLevel_; }
    void setRoleLevel(OptString value) { roleLevel_ = std::move(value); }
    // @}
    // The role's VIP level.
    // @{
    const OptString& vipLevel() const { return vipLevel_; }
    void setVipLevel(OptString value) { vipLevel_ = std::move(value); }
    // @}
    // The id of the role's party (guild).
    // @{
    const OptString& partyId() const { return partyId_; }
    void setPartyId(OptString value) { partyId_ = std::move(value); }
    // @}
    // The name of the role's party (guild).
    // @{
    const OptString& partyName() const { return partyName_; }
    void setPartyName(OptString value) { partyName_ = std::move(value); }
    // @}
    // The role's gender.
    // @{
    const OptString& roleGender() const { return roleGender_; }
    void setRoleGender(OptString value) { roleGender_ = std::move(value); }
    // @}
    // The role's combat power.
    // @{
    const OptString& rolePower() const { return rolePower_; }
    void setRolePower(OptString value) { rolePower_ = std::move(value); }
    // @}
    // The id of the role's rank in its party.
    // @{
    const OptString& partyRoleId() const { return partyRoleId_; }
    void setPartyRoleId(OptString value) { partyRoleId_ = std::move(value); }
    // @}
    // The name of the role's rank in its party.
    // @{
    const OptString& partyRoleName() const { return partyRoleName_; }
    void setPartyRoleName(OptString value) { partyRoleName_ = std::move(value); }
    // @}
    // The id of the role's profession (class).
    // @{
    const OptString& professionId() const { return professionId_; }
    void setProfessionId(OptString value) { professionId_ = std::move(value); }
    // @}
    // The role's profession (class); kept for the game, never sent.
    // @{
    const OptString& profession() const { return profession_; }
    void setProfession(OptString value) { profession_ = std::move(value); }
    // @}
    // The role's friends, as the game writes them.
    // @{
    const OptString& friendList() const { return friendList_; }
    void setFriendList(OptString value) { friendList_ = std::move(value); }
    // @}

private:
    int64_t eventName_ = 0;
    OptString serverId_, serverName_, roleId_, roleName_, roleBalance_, roleLevel_, vipLevel_,
        partyId_, partyName_, roleGender_, rolePower_, partyRoleId_, partyRoleName_, professionId_,
        profession_, friendList_;
};

// One recharge: the goods, their price and the game's own order id.
class OrderInfo {
public:
    // The goods' id in the game (for App Store goods, the product the store sells).
    // @{
    const OptString& goodsID() const { return goodsID_; }
    void setGoodsID(OptString value) { goodsID_ = std::move(value); }
    // @}
    // The goods' name.
    // @{
    const OptString& goodsName() const { return goodsName_; }
    void setGoodsName(OptString value) { goodsName_ = std::move(value); }
    // @}
    // The game's own order id.
    // @{
    const OptString& cpOrderID() const { return cpOrderID_; }
    void setCpOrderID(OptString value) { cpOrderID_ = std::move(value); }
    // @}
    // How many of the goods are bought.
    // @{
    int32_t payCount() const { return payCount_; }
    void setPayCount(int32_t value) { payCount_ = value; }
    // @}
    // The price in currency units as decimal text, for example "6" or "6.00".
    // @{
    const OptString& amount() const { return amount_; }
    void setAmount(OptString value) { amount_ = std::move(value); }
    // @}
    // The goods' description.
    // @{
    const OptString& goodsDesc() const { return goodsDesc_; }
    void setGoodsDesc(OptString value) { goodsDesc_ = std::move(value); }
    // @}
    // Extra text the game passes through to its own server.
    // @{
    const OptString& extrasParams() const { return extrasParams_; }
    void setExtrasParams(OptString value) { extrasParams_ = std::move(value); }
    // @}

private:
    OptString goodsID_, goodsName_, cpOrderID_;
    int32_t payCount_ = 0;
    OptString amount_, goodsDesc_, extrasParams_;
};

// The account the login page reported.
class SdkUserInfo {
public:
    // The user id the login page reported.
    // @{
    const OptString& uid() const { return uid_; }
    void setUid(OptString value) { uid_ = std::move(value); }
    // @}

private:
    OptString uid_;
};

// The application's id and key, as a record.
class SdkProductInfo {
public:
    // The application id.
    // @{
    const OptString& appId() const { return appId_; }
    void setAppId(OptString value) { appId_ = std::move(value); }
    // @}
    // The application key.
    // @{
    const OptString& appkey() const { return appkey_; }
    void setAppkey(OptString value) { appkey_ = std::move(value); }
    // @}

private:
    OptString appId_, appkey_;
};

}  // namespace lomvex
