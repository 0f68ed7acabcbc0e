/*
 * Keeps the process-wide user, role and product records, and builds the game role JSON used for
 * role upload and recharge. sharedInstance returns the ProcessContext singleton. Each getter and
 * setter locks mutex_, so any thread reads or replaces a whole shared_ptr. gameRoleJson always
 * writes "eventname" and writes other fields only when set; gameRoleJsonText turns the result into
 * text.
 */
#include "sdk/UserInfoCenter.h"

#include "platform/ProcessContext.h"
#include "platform/foundation/JsonUtil.h"

namespace lomvex {

std::shared_ptr<UserInfoCenter> UserInfoCenter::sharedInstance() {
    return ProcessContext::current().singleton<UserInfoCenter>();
}

// The returned copy keeps the record alive even after a later set replaces it.
std::shared_ptr<GameRoleData> UserInfoCenter::gameRoleData() const {
    std::lock_guard lock(mutex_);
    return gameRoleData_;
}
void UserInfoCenter::setGameRoleData(std::shared_ptr<GameRoleData> value) {
    std::lock_guard lock(mutex_);
    gameRoleData_ = std::move(value);
}
std::shared_ptr<SdkUserInfo> UserInfoCenter::sdkUserInfo() const {
    std::lock_guard lock(mutex_);
    return sdkUserInfo_;
}
void UserInfoCenter::setSdkUserInfo(std::shared_ptr<SdkUserInfo> value) {
    std::lock_guard lock(mutex_);
    sdkUserInfo_ = std::move(value);
}
std::shared_ptr<SdkProductInfo> UserInfoCenter::sdkProductInfo() const {
    std::lock_guard lock(mutex_);
    return sdkProductInfo_;
}
void UserInfoCenter::setSdkProductInfo(std::shared_ptr<SdkProductInfo> value) {
    std::lock_guard lock(mutex_);
    sdkProductInfo_ = std::move(value);
}

Json gameRoleJson(const GameRoleData& role) {
    Json json = Json::object();
    // The number is written as decimal text: eventName 2 gives "2".
    json["eventname"] = std::to_string(role.eventName());
    auto put = [&](const char* key, const OptString& value) {
        if (value) json[key] = *value;
    };
    put("serverid", role.serverId());
    put("servername", role.serverName());
    put("roleid", role.roleId());
    put("rolename", role.roleName());
    put("rolebalance", role.roleBalance());
    put("rolelevel", role.roleLevel());
    put("viplevel", role.vipLevel());
    put("partyid", role.partyId());
    put("partyname", role.partyName());
    put("rolegender", role.roleGender());
    put("rolepower", role.rolePower());
    put("partyroleid", role.partyRoleId());
    put("partyrolename", role.partyRoleName());
    put("professionid", role.professionId());
    put("friendlist", role.friendList());
    return json;
}

std::string gameRoleJsonText(const GameRoleData& role) {
    return toJsonText(gameRoleJson(role));
}

}  // namespace lomvex
