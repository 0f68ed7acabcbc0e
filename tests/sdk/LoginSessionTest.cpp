/*
 * Tests PyxSDKManager's login session: sdkLogin laying the login web page over the host view, and
 * the page's "ios" bridge messages deciding login success or failure. They also cover logout and
 * account change, the login frame by engine id and screen, and role reports sent to the page as
 * scripts. The fixture initialises the SDK in SetUp with engine id 2. Subclasses pass screen
 * options through the constructor and re-run initialise with engine 1. pageSays posts a message
 * and then runs the loop until idle, so every check after it sees all the effects the message
 * queued. Delays are driven with env.advance.
 */
#include <gtest/gtest.h>

#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "lomvex/headless/Device.h"
#include "sdk/ManagerAccess.h"
#include "sdk/UserInfoCenter.h"
#include "support/RecordingDelegate.h"
#include "support/TestEnvironment.h"
#include "web/LoginView.h"

namespace lomvex {
namespace {

// Environment options for a given screen size and status-bar orientation. The subclasses use them
// for portrait and landscape.
test::EnvironmentOptions screen(Size size, int orientation) {
    test::EnvironmentOptions options;
    options.screenSize = size;
    options.statusBarOrientation = orientation;
    return options;
}

// An initialised SDK (the game's own Initconfig keeps the backend out of it).
struct LoginSessionTest : ::testing::Test {
    test::TestEnvironment env;
    std::shared_ptr<test::RecordingDelegate> game = std::make_shared<test::RecordingDelegate>();
    std::shared_ptr<PyxSDKManager> sdk = PyxSDKManager::sharedInstance();

    // The options reach the environment before SetUp runs, so a subclass's screen applies at
    // initialisation.
    explicit LoginSessionTest(test::EnvironmentOptions options = {}) : env(options) {}
    void SetUp() override { initialise(2); }
    // The engine id goes to initialiseSdk. SetUp uses 2 and the engine-one subclasses use 1, and
    // the expected login frames differ with it.
    void initialise(int64_t engineId) {
        env.writePyxConfig({{"AppId", "10001"}, {"domain", "https://sdk.example.com"}});
        test::initialiseSdk(env, game, engineId);
    }
    // Null when the manager holds no login view, as before login, after logout or when login was
    // refused.
    std::shared_ptr<WebView> page() {
        return PyxSDKManagerAccess::loginView(*sdk)
                   ? PyxSDKManagerAccess::loginView(*sdk)->webview()
                   : nullptr;
    }
    void pageSays(const Json& message) {
        env.web().postMessage(*page(), "ios", Json(message.dump()));
        env.runUntilIdle();
    }
    // Sends a login success with a "cb" callback for the given uid, through the current login
    // page.
    void logIn(const std::string& uid = "u-1") {
        pageSays({{"methodName", "sdk_login_success"},
                  {"params", Json{{"uid", uid}}.dump()},
                  {"callback", "cb"}});
    }
};

TEST_F(LoginSessionTest, LoginLaysTheLoginPageOverTheGameOnce) {
    auto gameView = std::make_shared<View>();
    env.hostView()->addSubview(gameView);
    sdk->sdkLogin();
    ASSERT_TRUE(page());
    EXPECT_TRUE(sdk->isLoginFlag());
    EXPECT_EQ(page()->superview(), env.hostView());
    // The last subview is the topmost, so the page lies over the game view.
    EXPECT_EQ(env.hostView()->subviews().back(), page());
    EXPECT_FALSE(page()->isHidden());
    EXPECT_EQ(page()->frame(), makeRect(0, 0, 390, 864));

    // A second call only brings the same page forward.
    env.hostView()->bringSubviewToFront(gameView);
    // A second sdkLogin reloads nothing and logs nothing more. It only moves the page back above
    // gameView.
    sdk->sdkLogin();
    EXPECT_EQ(env.web().loads().size(), 1u);
    EXPECT_EQ(env.hostView()->subviews().back(), page());
    EXPECT_EQ(env.logCount("PyxSDK login"), 1u);
}

TEST_F(LoginSessionTest,
       APageWhoseProcessKeepsEndingIsLoadedAgainLaterEachTimeAndShownLiveAtTheNextLogin) {
    sdk->sdkLogin();
    // Counts the loads of whatever web view is the current page at the time of the call.
    auto loads = [&] { return env.web().loadedURLs(*page()).size(); };
    ASSERT_EQ(loads(), 1u);
    const std::string again =
        "PyxSDK loading https://sdk.example.com/sdktools/login.aspx again: its page process ended";

    // The first end: loaded again at once.
    env.web().terminateContent(*page());
    env.runUntilIdle();
    EXPECT_EQ(loads(), 2u);
    EXPECT_EQ(env.web().loads().back().request.url, env.web().loads().front().request.url);
    EXPECT_TRUE(env.logged("网页加载内容进程终止"));
    EXPECT_TRUE(env.logged(again));
    // Ending again within a minute: after 1 s, then 2 s.
    for (const auto& [delay, times] : {std::pair{1.0, 2}, std::pair{2.0, 3}}) {
        const size_t before = loads();
        env.web().terminateContent(*page());
        env.runUntilIdle();
        EXPECT_TRUE(env.logged(
            "PyxSDK page process ended " + std::to_string(times) +
            " times in a row; loading https://sdk.example.com/sdktools/login.aspx again in " +
            std::to_string(int(delay)) + " s"));
        EXPECT_TRUE(page()->awaitsReload());
        env.advance(delay - 0.01);
        EXPECT_EQ(loads(), before);
        env.advance(0.01);
        EXPECT_EQ(loads(), before + 1);
    }
    // While it waits (4 s now), the next login shows it live: loaded again at once, and
    // not once more when the delay is over.
    env.web().terminateContent(*page());
    env.runUntilIdle();
    const size_t waiting = loads();
    sdk->sdkLogin();
    EXPECT_EQ(loads(), waiting + 1);
    EXPECT_FALSE(page()->awaitsReload());
    env.advance(10);
    EXPECT_EQ(loads(), waiting + 1);
    // A page that lived a minute since is loaded again at once when it ends.
    env.advance(61);
    env.web().terminateContent(*page());
    env.runUntilIdle();
    EXPECT_EQ(loads(), waiting + 2);
    // The view's next page ends nothing of the old one's waiting: a new page starts afresh.
    env.web().terminateContent(*page());
    env.runUntilIdle();
    EXPECT_TRUE(page()->awaitsReload());
    // This manual load is the only one counted. The delayed reload that was pending adds nothing
    // within the next 60 s.
    page()->loadRequest(page()->lastRequest());
    env.advance(60);
    EXPECT_EQ(loads(), waiting + 3);
}

TEST_F(LoginSessionTest, LoginIsRefusedBeforeInitialisationAndWhileLoggedIn) {
    // With the init flag cleared, sdkLogin writes only the refusal line and creates no view.
    sdk->setIsInitSuccess(false);
    sdk->sdkLogin();
    EXPECT_EQ(env.logLines(), std::vector<std::string>{"PyxSDK 请先初始化，成功后调用登录"});
    EXPECT_FALSE(page());
    sdk->setIsInitSuccess(true);
    sdk->sdkLogin();
    logIn();
    env.clearLog();
    // After a successful login, another sdkLogin writes only the already-logged-in line.
    sdk->sdkLogin();
    EXPECT_EQ(env.logLines(), std::vector<std::string>{"PyxSDK 当前已登录"});
}

TEST_F(LoginSessionTest, ThePagesVerdictReachesTheGame) {
    sdk->sdkLogin();
    // "params" is a JSON string. calls[0] shows the game gets the whole failure message back
    // unchanged.
    const Json failure = {{"methodName", "sdk_login_fail"},
                          {"params", "{\"msg\":\"wrong password\"}"}};
    pageSays(failure);
    EXPECT_FALSE(sdk->isLoginSuccess());
    EXPECT_FALSE(page()->isHidden());

    logIn("u-77");
    EXPECT_TRUE(sdk->isLoginSuccess());
    // On success the page is hidden but stays attached to the host view.
    EXPECT_TRUE(page()->isHidden());
    EXPECT_EQ(page()->superview(), env.hostView());
    EXPECT_EQ(UserInfoCenter::sharedInstance()->sdkUserInfo()->uid(), "u-77");
    auto calls = game->calls();
    ASSERT_EQ(game->methods(), (std::vector<std::string>{"OnLoginFailed", "OnLoginSuccess"}));
    EXPECT_EQ(calls[0].argument, failure);
    EXPECT_EQ(calls[1].argument["methodName"], "sdk_login_success");
    // The game's callback runs on the test's own thread.
    EXPECT_EQ(calls[1].thread, std::this_thread::get_id());
    EXPECT_TRUE(env.logged("PyxSDK 登录成功"));
}

TEST_F(LoginSessionTest, APageThatHidesItselfIsNotShownAgainUntilLogout) {
    sdk->sdkLogin();
    // The page's hide request makes a later sdkLogin leave it hidden. Only logout, 0.5 s later,
    // shows a freshly loaded page (2 loads).
    pageSays({{"methodName", "hide_sdk_loginwindow"}});
    sdk->sdkLogin();
    EXPECT_TRUE(page()->isHidden());
    sdk->sdkLogout();
    env.advance(0.5);
    EXPECT_FALSE(page()->isHidden());
    EXPECT_EQ(env.web().loads().size(), 2u);
}

TEST_F(LoginSessionTest, LogoutEndsTheSessionAndBringsTheLoginPageBackHalfASecondLater) {
    sdk->sdkLogin();
    logIn();
    auto oldPage = page();
    PyxSDKManagerAccess::suspendView(*sdk);
    // A role is put in place so logout can be seen clearing it along with the user info.
    UserInfoCenter::sharedInstance()->setGameRoleData(std::make_shared<GameRoleData>());
    sdk->sdkLogout();
    EXPECT_FALSE(sdk->isLoginSuccess());
    EXPECT_FALSE(sdk->isLoginFlag());
    EXPECT_FALSE(oldPage->superview());
    EXPECT_FALSE(PyxSDKManagerAccess::loginView(*sdk));
    EXPECT_FALSE(UserInfoCenter::sharedInstance()->sdkUserInfo());
    EXPECT_FALSE(UserInfoCenter::sharedInstance()->gameRoleData());
    EXPECT_EQ(game->methods().back(), "OnLogoutSuccess");

    // The reopen fires exactly at 0.5 s: at 0.49 s there is still one load, at 0.5 s a new page is
    // loaded and attached.
    env.advance(0.49);
    EXPECT_EQ(env.web().loads().size(), 1u);
    env.advance(0.01);
    ASSERT_EQ(env.web().loads().size(), 2u);
    EXPECT_NE(page(), oldPage);
    EXPECT_EQ(page()->superview(), env.hostView());
}

TEST_F(LoginSessionTest, LogoutWithoutALoginStillTellsTheGameAndReopensTheLogin) {
    sdk->sdkLogout();
    EXPECT_EQ(game->methods(), std::vector<std::string>{"OnLogoutSuccess"});
    env.advance(0.5);
    EXPECT_TRUE(page());
    EXPECT_TRUE(sdk->isLoginFlag());
}

TEST_F(LoginSessionTest, ChangingAccountTellsTheGameThenLogsOut) {
    // Before any login, changing account tells the game nothing.
    sdk->sdkChangeAccount();
    env.runUntilIdle();
    EXPECT_TRUE(game->calls().empty());

    sdk->sdkLogin();
    logIn();
    // The page's "relogin" gives OnChangeAccount, then OnLogoutSuccess, and the login page is
    // reloaded 0.5 s later.
    pageSays({{"methodName", "relogin"}});
    EXPECT_EQ(game->methods(),
              (std::vector<std::string>{"OnLoginSuccess", "OnChangeAccount", "OnLogoutSuccess"}));
    env.advance(0.5);
    EXPECT_EQ(env.web().loads().size(), 2u);

    // Any in-process sender may ask for the change too.
    logIn();
    // The "sdk_change_account" notification takes the same path as the page's request.
    env.context().notificationCenter().post("sdk_change_account");
    env.runUntilIdle();
    EXPECT_EQ(game->count("OnChangeAccount"), 2u);
}

struct PortraitEngineOne : LoginSessionTest {
    // Portrait 390 × 844 screen, used with engine 1.
    PortraitEngineOne() : LoginSessionTest(screen({390, 844}, 1)) {}
    void SetUp() override { initialise(1); }
};

TEST_F(PortraitEngineOne, TheLoginPageTakesTheLowerSeventyPercent) {
    sdk->sdkLogin();
    // The page takes the lower seventy percent: y = 0.3 × 844 = 253.2, height = 0.7 × 844 = 590.8.
    EXPECT_EQ(page()->frame(), makeRect(0, 0.3 * 844, 390, 0.7 * 844));
}

struct LandscapeEngineOne : LoginSessionTest {
    LandscapeEngineOne() : LoginSessionTest(screen({844, 390}, 3)) {}
    void SetUp() override { initialise(1); }
};

TEST_F(LandscapeEngineOne, TheLoginPageKeepsItsOwnFrame) {
    sdk->sdkLogin();
    // Status-bar orientation 3 reads as "hor".
    EXPECT_EQ(sdk->orientation(), "hor");
    EXPECT_EQ(page()->frame(), makeRect(0, 0, 844, 410));
}

struct RoleReportTest : LoginSessionTest {
    std::string lastScript() { return env.web().scripts(*page()).back(); }
};

TEST_F(RoleReportTest, TheRoleReachesThePageEncodedInTheFourthSlot) {
    sdk->sdkLogin();
    logIn("u-1");
    GameRoleData role;
    role.setRoleName("O'Brien's sign");
    role.setRoleId("r1");
    sdk->sdkUploadGameRoleInfo(role);
    // Measured after the call but before the loop runs, because the report is queued, not run
    // inline.
    const size_t before = env.web().scripts(*page()).size();
    env.runUntilIdle();
    ASSERT_EQ(env.web().scripts(*page()).size(), before + 1);
    // Four arguments: uid, AppId, an empty third, and the URL-encoded role JSON with eventname
    // "0". The apostrophes become %27, so they cannot end the quoted script argument.
    EXPECT_EQ(lastScript(),
              "JsUploadGameRoleInfo('u-1','10001','','%7B%22eventname%22%3A%220%22%2C%22roleid%22%"
              "3A%22r1%22%2C"
              "%22rolename%22%3A%22O%27Brien%27s%20sign%22%7D')");
}

TEST_F(RoleReportTest, TheUrlEncodingEscapesEverythingButUnreservedCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {" ", "%20"}, {"\"", "%22"},       {"{", "%7B"},
        {":", "%3A"}, {"中", "%E4%B8%AD"}, {"a-b_c.d~e", "a-b_c.d~e"},
        {"'", "%27"}, {"%", "%25"},        {",", "%2C"},
    };
    // Letters, digits and -_.~ pass unchanged. Every other character is percent-encoded byte by
    // byte in UTF-8, so 中 becomes three escapes.
    for (const auto& [in, out] : cases) EXPECT_EQ(sdk->urlEncodeString(std::string(in)), out) << in;
}

TEST_F(RoleReportTest, AHostileUidReachesThePageAsText) {
    sdk->sdkLogin();
    // The uid carries a quote, parentheses, a backslash and a newline. parsePageCall must recover
    // it unchanged as the first argument.
    const std::string uid = "'); alert(1); ('\\\n";
    logIn(uid);
    auto config = PyxConfig::sharedInstance();
    GameRoleData role;
    role.setRoleId("r1");
    sdk->sdkUploadGameRoleInfo(role);
    env.runUntilIdle();
    std::string name;
    std::vector<std::string> args;
    ASSERT_TRUE(headless::parsePageCall(lastScript(), name, args)) << lastScript();
    EXPECT_EQ(name, "JsUploadGameRoleInfo");
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], uid);
    EXPECT_EQ(args[2], "");
}

TEST_F(RoleReportTest, ReportsRunInOrderAfterTheCallAndAreDroppedWithoutAUserOrAPage) {
    GameRoleData role;
    sdk->sdkUploadGameRoleInfo(role);
    // With no user, the report is dropped at once with a log line.
    EXPECT_TRUE(env.logged("PyxSDK sdkUploadGameRoleInfo dropped: no logged-in user"));

    UserInfoCenter::sharedInstance()->setSdkUserInfo(std::make_shared<SdkUserInfo>());
    UserInfoCenter::sharedInstance()->sdkUserInfo()->setUid("u");
    sdk->sdkUploadGameRoleInfo(role);
    env.runUntilIdle();
    // With a user but no login page, it is dropped when the queued report runs.
    EXPECT_TRUE(env.logged("PyxSDK sdkUploadGameRoleInfo dropped: no login page"));

    sdk->sdkLogin();
    const size_t before = env.web().scripts(*page()).size();
    role.setRoleLevel("1");
    sdk->sdkUploadGameRoleInfo(role);
    role.setRoleLevel("2");
    sdk->sdkUploadGameRoleInfo(role);
    // Both reports are still queued. They then run in call order, each carrying the level set at
    // its call (1, then 2).
    EXPECT_EQ(env.web().scripts(*page()).size(), before);
    env.runUntilIdle();
    auto scripts = env.web().scripts(*page());
    ASSERT_EQ(scripts.size(), before + 2);
    EXPECT_NE(scripts[before].find("%22rolelevel%22%3A%221%22"), std::string::npos);
    EXPECT_NE(scripts[before + 1].find("%22rolelevel%22%3A%222%22"), std::string::npos);
}

}  // namespace
}  // namespace lomvex
