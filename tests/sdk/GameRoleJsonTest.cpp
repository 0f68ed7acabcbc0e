/*
 * Checks that gameRoleJson turns a GameRoleData into a JSON object of strings. Fields left unset
 * are left out, the event name is always present as decimal text, and profession is never sent.
 * gameRoleJsonText gives the same object as compact text.
 */
#include <gtest/gtest.h>

#include "sdk/UserInfoCenter.h"

namespace lomvex {
namespace {

TEST(GameRoleJson, NilFieldsAreLeftOutAndTheEventIsDecimalText) {
    GameRoleData sparse;
    sparse.setRoleId("r1");
    sparse.setProfession("mage");
    // Of the sent keys only roleid was set, yet eventname appears as "0"; the profession set above
    // does not appear.
    EXPECT_EQ(gameRoleJson(sparse), (Json{{"eventname", "0"}, {"roleid", "r1"}}));

    GameRoleData full;
    // The magnitude is 2^53 + 1, which a double cannot hold exactly, so the expected text shows
    // the number kept digit for digit.
    full.setEventName(-9007199254740993);
    const char* keys[] = {"serverid",      "servername",   "roleid",    "rolename",
                          "rolebalance",   "rolelevel",    "viplevel",  "partyid",
                          "partyname",     "rolegender",   "rolepower", "partyroleid",
                          "partyrolename", "professionid", "friendlist"};
    full.setServerId("serverid");
    full.setServerName("servername");
    full.setRoleId("roleid");
    full.setRoleName("rolename");
    full.setRoleBalance("rolebalance");
    full.setRoleLevel("rolelevel");
    full.setVipLevel("viplevel");
    full.setPartyId("partyid");
    full.setPartyName("partyname");
    full.setRoleGender("rolegender");
    full.setRolePower("rolepower");
    full.setPartyRoleId("partyroleid");
    full.setPartyRoleName("partyrolename");
    full.setProfessionId("professionid");
    full.setFriendList("");
    full.setProfession("never sent");
    Json json = gameRoleJson(full);
    // 15 listed keys plus eventname make 16, so profession is not counted; the empty friend list
    // is still sent.
    EXPECT_EQ(json.size(), 16u);
    EXPECT_EQ(json["eventname"], "-9007199254740993");
    for (const char* key : keys) {
        if (std::string(key) == "friendlist") continue;
        EXPECT_EQ(json[key], key);
    }
    EXPECT_EQ(json["friendlist"], "");
    EXPECT_EQ(gameRoleJsonText(sparse), R"({"eventname":"0","roleid":"r1"})");
}

}  // namespace
}  // namespace lomvex
