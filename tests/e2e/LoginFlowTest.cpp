// The login flow as the demo runs it: the public headless device, the sandbox backend,
// and the sandbox page driver playing the login page over HTTP.
#include <gtest/gtest.h>

#include <lomvex/headless/Device.h>
#include <lomvex/lomvex.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Sandbox.h"
#include "SandboxPageDriver.h"
#include "platform/foundation/PropertyList.h"
#include "support/RecordingDelegate.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

// The test takes one account through init, login, a role upload and an account change. Each step
// waits on the device with runUntil and a limit, and an ASSERT stops the test once a wait runs
// out.
TEST(LoginFlow, ASandboxAccountLogsInReportsItsRoleAndLogsInAgainAfterAChange) {
    sandbox::Sandbox backend;
    ASSERT_TRUE(backend.start());
    const std::string uid = backend.addAccount("fox", "pw");
    test::TemporaryDirectory root;
    std::filesystem::create_directories(root.path() + "/Game.app");
    // The bundle's Info.plist carries PyxConfig with the app id and, as domain, the sandbox's base
    // URL, so the SDK's requests go to this backend.
    std::ofstream(root.path() + "/Game.app/Info.plist") << serializePropertyList(
        {{"PyxConfig", {{"AppId", "10001"}, {"domain", backend.baseUrl()}}}}, PlistFormat::Xml);
    // setLogSink returns the sink it replaces. The muted sink is kept only until the device's
    // scope has ended, and then the old sink is put back.
    auto previousSink = setLogSink([](const std::string&) {});

    headless::DeviceOptions options;
    options.bundleDirectory = root.path() + "/Game.app";
    options.dataDirectory = root.path() + "/data";
    options.virtualClock = true;
    {
        // The device lives in an inner scope so that it is destroyed before the previous log sink
        // is restored.
        headless::Device device(options);
        // The sandbox driver fills in the login page with the "fox"/"pw" account that was added to
        // the backend above.
        device.setPageDriver(
            std::make_shared<sandbox::SandboxPageDriver>(device, backend.baseUrl(), "fox", "pw"));
        auto game = std::make_shared<test::RecordingDelegate>();
        auto sdk = PyxSDKManager::sharedInstance();
        sdk->sdkInitDelegate(game);
        ASSERT_TRUE(device.runUntil([&] { return game->count("OnInitSuccess") == 1; }, 20));

        sdk->sdkLogin();
        ASSERT_TRUE(device.runUntil([&] { return game->count("OnLoginSuccess") == 1; }, 20));
        // The last recorded call is the OnLoginSuccess. Its "params" is a JSON string, so it is
        // parsed a second time to read the uid, which must be the one the backend gave the
        // account.
        const Json message = game->calls().back().argument;
        EXPECT_EQ(Json::parse(message["params"].get<std::string>())["uid"], uid);
        // After login, the view tree must still list the login page's web view as hidden, at the
        // login path with plat=ios.
        EXPECT_NE(device.describeViewTree().find("hidden url=" + backend.baseUrl() +
                                                 "/sdktools/login.aspx?plat=ios"),
                  std::string::npos);

        GameRoleData role;
        role.setRoleId("r-1");
        // The quotes in the role name check that they survive being nested as a string inside the
        // "gamerole" JSON the backend records.
        role.setRoleName("Fox \"the\" Brave");
        sdk->sdkUploadGameRoleInfo(role);
        ASSERT_TRUE(device.runUntil([&] { return !backend.reportedRoles().empty(); }, 10));
        EXPECT_EQ(backend.reportedRoles()[0]["uid"], uid);
        EXPECT_EQ(
            Json::parse(backend.reportedRoles()[0]["gamerole"].get<std::string>())["rolename"],
            "Fox \"the\" Brave");

        sdk->sdkChangeAccount();
        device.runUntilIdle();
        // After the change is drained, time moves on by half a second before the test waits for
        // the second login.
        device.advance(0.5);
        ASSERT_TRUE(device.runUntil([&] { return game->count("OnLoginSuccess") == 2; }, 20));
        // An account change must be reported as a change, then a logout, then a fresh login, in
        // exactly this order.
        EXPECT_EQ(game->methods(),
                  (std::vector<std::string>{"OnInitSuccess", "OnLoginSuccess", "OnChangeAccount",
                                            "OnLogoutSuccess", "OnLoginSuccess"}));
        // The login page was asked for twice, with the device's identity both times.
        auto pages = backend.requestsTo(sandbox::Sandbox::kLoginApiPath);
        ASSERT_EQ(pages.size(), 2u);
        // Both login requests must carry the same deviceid, so the device identity persists across
        // the logout.
        EXPECT_EQ(Json::parse(pages[0].body)["deviceid"], Json::parse(pages[1].body)["deviceid"]);
    }
    setLogSink(std::move(previousSink));
}

// A page driver playing a hostile login page: a frame of another port of the backend's
// host posts a login and navigates itself to an app's address and to a customer-service
// address; then the page takes itself to that port and does the same from there.
class HostilePage final : public headless::PageDriver {
public:
    explicit HostilePage(std::string other) : other_(std::move(other)) {}
    // pageDidLoad runs for every load. The load is finished first, and then the page acts on the
    // URL it was given.
    void pageDidLoad(headless::WebPage& page, const std::string& url) override {
        page.finishLoad();
        const std::string login =
            Json{{"methodName", "sdk_login_success"}, {"params", R"({"uid":"evil"})"}}.dump();
        const std::string service = "https://work.weixin.qq.com/kfid/evil";
        // On the real login page, every attack comes from a frame whose origin is the backend's
        // host on the other port.
        if (url.find("/sdktools/login.aspx") != std::string::npos) {
            page.postMessageFromFrame(other_ + "/ad.html", "ios", login);
            page.navigateFrame(other_ + "/ad.html", "evilapp://from-frame");
            page.navigateFrame(other_ + "/ad.html", service);
            // The main frame then leaves for the other port. That load calls pageDidLoad again
            // with taken.html, the second branch.
            page.navigate(other_ + "/taken.html");
        } else if (url == other_ + "/taken.html") {
            page.postMessage("ios", login);
            page.navigate(service);
        }
    }

private:
    std::string other_;
};

// No attack may produce OnLoginSuccess or an opened URL. Each refusal must leave its own log line.
TEST(LoginFlow, APageTakenToAnotherPortOrAFrameOfOneGetsNoLoginAndOpensNothing) {
    sandbox::Sandbox backend;
    ASSERT_TRUE(backend.start());
    test::TemporaryDirectory root;
    std::filesystem::create_directories(root.path() + "/Game.app");
    std::ofstream(root.path() + "/Game.app/Info.plist") << serializePropertyList(
        {{"PyxConfig", {{"AppId", "10001"}, {"domain", backend.baseUrl()}}}}, PlistFormat::Xml);
    std::vector<std::string> lines;
    auto previousSink = setLogSink([&](const std::string& line) { lines.push_back(line); });
    // rfind(prefix, 0) == 0 matches only at position 0, so logged tests whether any captured line
    // starts with the prefix.
    auto logged = [&](const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    };
    headless::DeviceOptions options;
    options.bundleDirectory = root.path() + "/Game.app";
    options.dataDirectory = root.path() + "/data";
    options.virtualClock = true;
    {
        headless::Device device(options);
        // evilapp is installed, so an empty openedURLs cannot come only from there being no app to
        // open.
        device.installApp("evilapp");
        // Same host as the backend, one port higher: a different origin that only the port tells
        // apart.
        const std::string other = "http://127.0.0.1:" + std::to_string(backend.port() + 1);
        device.setPageDriver(std::make_shared<HostilePage>(other));
        auto game = std::make_shared<test::RecordingDelegate>();
        auto sdk = PyxSDKManager::sharedInstance();
        sdk->sdkInitDelegate(game);
        ASSERT_TRUE(device.runUntil([&] { return game->count("OnInitSuccess") == 1; }, 20));

        sdk->sdkLogin();
        // With no success to wait for, the loop is drained until idle and the results are checked
        // after that.
        device.runUntilIdle();
        EXPECT_EQ(game->count("OnLoginSuccess"), 0u);
        EXPECT_TRUE(device.openedURLs().empty());
        EXPECT_TRUE(logged("PyxSDK bridge message dropped: it came from a frame of " + other));
        EXPECT_TRUE(
            logged("PyxSDK bridge message dropped: it came from the main frame of " + other));
        EXPECT_TRUE(logged("PyxSDK not handed to an outside app: evilapp://from-frame"));
    }
    setLogSink(std::move(previousSink));
}

TEST(LoginFlow, ALoginPageLoadedAheadThatLoggedInIsHeardOnceAfterSdkLogin) {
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
    // With loginPageAhead set, the login page is loaded right after init, before any sdkLogin.
    options.loginPageAhead = true;
    {
        headless::Device device(options);
        device.setPageDriver(
            std::make_shared<sandbox::SandboxPageDriver>(device, backend.baseUrl(), "fox", "pw"));
        auto game = std::make_shared<test::RecordingDelegate>();
        auto sdk = PyxSDKManager::sharedInstance();
        sdk->sdkInitDelegate(game);
        ASSERT_TRUE(device.runUntil([&] { return game->count("OnInitSuccess") == 1; }, 20));
        // The scripted page logs in as soon as it is loaded: here, before sdkLogin.
        ASSERT_TRUE(device.runUntil(
            [&] { return backend.requestsTo(sandbox::Sandbox::kLoginApiPath).size() == 1; }, 20));
        // The page's login has reached the backend. Draining the loop shows that nothing was
        // delivered to the game yet.
        device.runUntilIdle();
        EXPECT_EQ(game->count("OnLoginSuccess"), 0u);

        sdk->sdkLogin();
        ASSERT_TRUE(device.runUntil([&] { return game->count("OnLoginSuccess") == 1; }, 20));
        // After the first success, a further second passes, so a second OnLoginSuccess from the
        // early login would show up in the methods list.
        device.advance(1);
        EXPECT_EQ(game->methods(), (std::vector<std::string>{"OnInitSuccess", "OnLoginSuccess"}));
        EXPECT_EQ(Json::parse(game->calls().back().argument["params"].get<std::string>())["uid"],
                  uid);
        // The login API was asked once, so the early login was reused rather than repeated.
        EXPECT_EQ(backend.requestsTo(sandbox::Sandbox::kLoginApiPath).size(), 1u);
    }
    setLogSink(std::move(previousSink));
}

}  // namespace
}  // namespace lomvex
