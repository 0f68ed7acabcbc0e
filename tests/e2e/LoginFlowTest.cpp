// The login flow as the demo runs it: the public headless device, the sandbox backend,
// and the sandbox page driver playing the login page over HTTP.
#include <gtest/gtest.h>

#include <lomvex/headless/Device.h>
#include <lomvex/lomvex.h>

#include <filesystem>
#include <fstream>

#include "Sandbox.h"
#include "SandboxPageDriver.h"
#include "platform/foundation/PropertyList.h"
#include "support/RecordingDelegate.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

TEST(LoginFlow, ASandboxAccountLogsInReportsItsRoleAndLogsInAgainAfterAChange) {
    sandbox::Sandbox backend;
    ASSERT_TRUE(backend.start());
    const std::string uid = backend.addAccount("fox", "pw");
    test::TemporaryDirectory root;
    std::filesystem::create_directories(root.path() + "/Game.app");
    std::ofstream(root.path() + "/Game.app/Info.plist") << serializePropertyList(
        {{"PyxConfig", {{"AppId", "10001"}, {"domain", backend.baseUrl()}}}}, PlistFormat::Xml);
    auto previousSink = setLogSink([](const std::string&) {});

    headless::DeviceOptions options;
    options.bundleDirectory = root.path() + "/Game.app";
    options.dataDirectory = root.path() + "/data";
    options.virtualClock = true;
    {
        headless::Device device(options);
        device.setPageDriver(
            std::make_shared<sandbox::SandboxPageDriver>(device, backend.baseUrl(), "fox", "pw"));
        auto game = std::make_shared<test::RecordingDelegate>();
        auto sdk = PyxSDKManager::sharedInstance();
        sdk->sdkInitDelegate(game);
        ASSERT_TRUE(device.runUntil([&] { return game->count("OnInitSuccess") == 1; }, 20));

        sdk->sdkLogin();
        ASSERT_TRUE(device.runUntil([&] { return game->count("OnLoginSuccess") == 1; }, 20));
        const Json message = game->calls().back().argument;
        EXPECT_EQ(Json::parse(message["params"].get<std::string>())["uid"], uid);
        EXPECT_NE(device.describeViewTree().find("hidden url=" + backend.baseUrl() +
                                                 "/sdktools/login.aspx?plat=ios"),
                  std::string::npos);

        GameRoleData role;
        role.setRoleId("r-1");
        role.setRoleName("Fox \"the\" Brave");
        sdk->sdkUploadGameRoleInfo(role);
        ASSERT_TRUE(device.runUntil([&] { return !backend.reportedRoles().empty(); }, 10));
        EXPECT_EQ(backend.reportedRoles()[0]["uid"], uid);
        EXPECT_EQ(
            Json::parse(backend.reportedRoles()[0]["gamerole"].get<std::string>())["rolename"],
            "Fox \"the\" Brave");

        sdk->sdkChangeAccount();
        device.runUntilIdle();
        device.advance(0.5);
        ASSERT_TRUE(device.runUntil([&] { return game->count("OnLoginSuccess") == 2; }, 20));
        EXPECT_EQ(game->methods(),
                  (std::vector<std::string>{"OnInitSuccess", "OnLoginSuccess", "OnChangeAccount",
                                            "OnLogoutSuccess", "OnLoginSuccess"}));
        // The login page was asked for twice, with the device's identity both times.
        auto pages = backend.requestsTo(sandbox::Sandbox::kLoginApiPath);
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_EQ(Json::parse(pages[0].body)["deviceid"], Json::parse(pages[1].body)["deviceid"]);
    }
    setLogSink(std::move(previousSink));
}

}  // namespace
}  // namespace lomvex
