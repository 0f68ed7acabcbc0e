/*
 * Tests the overlays the login page's bridge messages drive over the host view: the floating ball,
 * the scheduled pop-up web view, the exit prompt, the mask, and the login and pop-up frames on
 * wide and tall screens. SetUp initialises the SDK, calls sdkLogin and clears the log, so each
 * test starts with a login page up and an empty log. pageSays posts a message on the "ios" handler
 * to the login page, or to a given page, and runs the loop until idle. schedule wraps its params
 * in a show_cp_article message, and popup returns the temp view's web view or null.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ball/SuspendView.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "sdk/ManagerAccess.h"
#include "support/RecordingDelegate.h"
#include "support/TestEnvironment.h"
#include "web/LoginView.h"
#include "web/TempView.h"

namespace lomvex {
namespace {

test::EnvironmentOptions onScreen(Size size, int orientation) {
    test::EnvironmentOptions options;
    options.screenSize = size;
    options.statusBarOrientation = orientation;
    return options;
}

// An initialised, logged-in SDK with its login page in place.
struct OverlaysTest : ::testing::Test {
    test::TestEnvironment env;
    std::shared_ptr<test::RecordingDelegate> game = std::make_shared<test::RecordingDelegate>();
    std::shared_ptr<PyxSDKManager> sdk = PyxSDKManager::sharedInstance();
    // The pop-up address the schedules use. Later schedules with other addresses are checked
    // against it.
    const std::string notice = "https://cdn.example.com/notice.html";

    explicit OverlaysTest(test::EnvironmentOptions options = {}) : env(options) {}
    void SetUp() override {
        env.writePyxConfig({{"AppId", "10001"}, {"domain", "https://sdk.example.com"}});
        test::initialiseSdk(env, game);
        sdk->sdkLogin();
        env.clearLog();
    }
    // Assumes the login view exists, which SetUp's sdkLogin ensures.
    std::shared_ptr<WebView> loginPage() { return PyxSDKManagerAccess::loginView(*sdk)->webview(); }
    void pageSays(const Json& message, std::shared_ptr<WebView> page = nullptr) {
        env.web().postMessage(page ? *page : *loginPage(), "ios", Json(message.dump()));
        env.runUntilIdle();
    }
    void schedule(const Json& params) {
        pageSays({{"methodName", "show_cp_article"}, {"params", params}});
    }
    std::shared_ptr<WebView> popup() {
        return PyxSDKManagerAccess::tempView(*sdk) ? PyxSDKManagerAccess::tempView(*sdk)->webview()
                                                   : nullptr;
    }
};

TEST_F(OverlaysTest, TheFloatFlagShowsTheBallOnlyForTheExactTextTrue) {
    pageSays({{"methodName", "show_float_view"}, {"params", "true"}});
    auto ball = PyxSDKManagerAccess::existingSuspendView(*sdk);
    ASSERT_TRUE(ball);
    EXPECT_EQ(ball->superview(), env.hostView());
    EXPECT_EQ(ball->center().x, 390);
    EXPECT_FALSE(ball->isHidden());
    // Each flag that is not exactly the text "true" hides the ball: other case, "1", a JSON bool,
    // null and "false". "true" is sent first each time so every flag starts from a shown ball.
    for (const Json& flag : {Json("True"), Json("1"), Json(true), Json(nullptr), Json("false")}) {
        SCOPED_TRACE(flag.dump());
        pageSays({{"methodName", "show_float_view"}, {"params", "true"}});
        EXPECT_FALSE(ball->isHidden());
        pageSays({{"methodName", "show_float_view"}, {"params", flag}});
        EXPECT_TRUE(ball->isHidden());
    }
    pageSays({{"methodName", "show_float_view"}, {"params", "true"}});
    // Repeating "true" keeps the same ball, and it sits in the host view only once.
    EXPECT_EQ(PyxSDKManagerAccess::existingSuspendView(*sdk), ball);
    EXPECT_EQ(
        std::count(env.hostView()->subviews().begin(), env.hostView()->subviews().end(), ball), 1);

    // A tap opens the user centre in the login page, asking for 'ver'.
    ball->btn()->sendTouchUpInside();
    // The tap's script runs on the loop, hence the run before reading the page's scripts.
    env.runUntilIdle();
    EXPECT_EQ(env.web().scripts(*loginPage()).back(), "JsShowUsercenter('ver')");
    EXPECT_TRUE(env.logged("PyxSDK 按钮点击事件"));
    // Logout takes the ball away; a later "true" makes a new one.
    sdk->sdkLogout();
    EXPECT_FALSE(ball->superview());
    EXPECT_FALSE(PyxSDKManagerAccess::existingSuspendView(*sdk));
}

TEST_F(OverlaysTest, AScheduleShowsAtOnceAndAgainAfterEachDelayFromItsArrival) {
    // Both 5 s delays count from the schedule's arrival, not one after the other. Both fire at 5
    // s, leaving nothing pending.
    schedule(Json{{"show", true}, {"url", notice}, {"seconds", {5, 5}}}.dump());
    ASSERT_TRUE(popup());
    EXPECT_EQ(popup()->superview(), env.hostView());
    EXPECT_EQ(popup()->URL(), notice);
    EXPECT_TRUE(env.logged("PyxSDK 弹窗是否显示：是"));
    EXPECT_TRUE(env.logged("PyxSDK 弹窗URL：" + notice));
    EXPECT_TRUE(env.logged("PyxSDK 弹窗 第2个间隔：5秒"));

    // Hidden by hand so the repeat at 5 s can be seen showing it again.
    popup()->setHidden(true);
    env.advance(4.9);
    EXPECT_TRUE(popup()->isHidden());
    env.advance(0.1);
    EXPECT_FALSE(popup()->isHidden());
    EXPECT_EQ(env.loop().pendingCount(), 0u);  // both repeats were due at 5 s

    // "show" false hides at once and after each delay; a new address loads nothing new.
    schedule(Json{{"show", false}, {"url", "https://other.example.com"}, {"seconds", {1}}});
    // "show" false hides at once. After its 1 s delay it hides again, even though it was made
    // visible in between.
    EXPECT_TRUE(popup()->isHidden());
    popup()->setHidden(false);
    env.advance(1);
    EXPECT_TRUE(popup()->isHidden());
    schedule(Json{{"show", true}, {"url", "https://other.example.com"}});
    EXPECT_FALSE(popup()->isHidden());
    // The existing pop-up keeps the first address. The new url is not loaded, so there is still a
    // single load.
    EXPECT_EQ(popup()->URL(), notice);
    EXPECT_EQ(env.web().loadedURLs(*popup()).size(), 1u);
}

TEST_F(OverlaysTest, SchedulesOfTheWrongShapeAreLoggedAndChangeNothing) {
    struct Case {
        const char* name;
        Json params;
        const char* log;
    };
    const Case cases[] = {
        {"not JSON", "{show: true", "PyxSDK 弹窗 JSON解析失败："},
        {"a JSON array", "[1, 2]", "PyxSDK 弹窗 不支持的object类型：NSArray"},
        {"a number", 7, "PyxSDK 弹窗 不支持的object类型：NSNumber"},
        {"seconds not a list", Json{{"show", true}, {"seconds", 5}}.dump(),
         "PyxSDK 弹窗 \"seconds\" is not a list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.clearLog();
        schedule(c.params);
        EXPECT_TRUE(env.loggedPrefix(c.log));
        // A rejected schedule builds no pop-up and leaves no timer pending.
        EXPECT_FALSE(popup());
        EXPECT_EQ(env.loop().pendingCount(), 0u);
    }
    env.clearLog();
    // Every item with an integer value is scheduled: a negative delay fires at once, text
    // reads as its leading integer (0 without one), true as 1, a day-long delay is kept and
    // one beyond what the clock counts is held at the longest it can.
    schedule(Json{{"show", true},
                  {"url", notice},
                  {"seconds", {-1, 1e12, "x", Json::object(), true, "2", 86400}}});
    ASSERT_TRUE(popup());
    EXPECT_TRUE(env.logged("PyxSDK 弹窗 第1个间隔：-1秒"));
    EXPECT_TRUE(env.logged("PyxSDK 弹窗 第3个间隔：0秒"));
    EXPECT_TRUE(env.loggedPrefix("PyxSDK 弹窗 第4个间隔 has no integer value"));
    EXPECT_TRUE(env.logged("PyxSDK 弹窗 第5个间隔：1秒"));
    // Trace: -1 and "x" (0) fire at once and the object is skipped. That leaves 1e12, true (1),
    // "2" and 86400 pending. After 2 s, the 1 and 2 have fired, leaving 2. At 86400 s only the
    // capped one is left.
    EXPECT_EQ(env.loop().pendingCount(), 4u);  // -1 and "x" fired at once
    env.advance(2);
    EXPECT_EQ(env.loop().pendingCount(), 2u);
    env.advance(86400 - 2);
    EXPECT_EQ(env.loop().pendingCount(), 1u);
    // The cap is INT64_MAX nanoseconds counted in whole seconds, less the 86400 s already passed.
    EXPECT_NEAR(*env.loop().nextDelay(), double(INT64_MAX / 1000000000) - 86400, 1);
    // Without an address a first pop-up cannot be built.
    test::TestEnvironment fresh;
    PyxSDKManager::sharedInstance()->showTempView(std::nullopt, true);
    PyxSDKManager::sharedInstance()->showTempView(std::string(), true);
    // Neither a missing nor an empty address builds a temp view.
    EXPECT_FALSE(PyxSDKManagerAccess::tempView(*PyxSDKManager::sharedInstance()));
}

TEST_F(OverlaysTest, TheExitPromptEndsTheGameOnlyWhenConfirmed) {
    pageSays({{"methodName", "exit_app"}});
    auto& app = env.context().application();
    // A single alert: cancel first, with the cancel style, then confirm.
    ASSERT_EQ(app.presentedAlerts().size(), 1u);
    const auto& alert = *app.presentedAlerts().back();
    EXPECT_EQ(alert.title, "退出游戏");
    EXPECT_EQ(alert.message, "确定要退出游戏吗？");
    ASSERT_EQ(alert.actions.size(), 2u);
    EXPECT_EQ(alert.actions[0].title, "取消");
    EXPECT_EQ(alert.actions[0].style, UIAlertActionStyleCancel);
    EXPECT_EQ(alert.actions[1].title, "确定");
    // The game's exit hook runs on the main thread once the player confirmed, before the
    // process ends.
    std::vector<std::string> hooked;
    // The hook records which thread it ran on and whether the exit had already happened when it
    // ran.
    sdk->setExitHook([&] {
        hooked.push_back(env.context().mainLoop().isCurrentThread() ? "main" : "other");
        hooked.push_back(env.exitStatus() ? "after" : "before");
    });
    // Cancelling neither exits nor calls the hook.
    EXPECT_TRUE(app.chooseAlertAction("取消"));
    EXPECT_FALSE(env.exitStatus());
    EXPECT_TRUE(hooked.empty());
    pageSays({{"methodName", "exit_app"}});
    EXPECT_TRUE(app.chooseAlertAction("确定"));
    EXPECT_EQ(env.exitStatus(), 0);
    EXPECT_EQ(hooked, (std::vector<std::string>{"main", "before"}));
    // The exit path tells the game delegate nothing.
    EXPECT_TRUE(game->calls().empty());
    // A hook that throws ends the game all the same.
    env.clearExitStatus();
    // The exit status is still 0 when the hook throws.
    sdk->setExitHook([] { throw std::runtime_error("save failed"); });
    pageSays({{"methodName", "exit_app"}});
    EXPECT_TRUE(app.chooseAlertAction("确定"));
    EXPECT_EQ(env.exitStatus(), 0);
    sdk->setExitHook(nullptr);
}

TEST_F(OverlaysTest, TheMaskHidesTheLoginAndShowsTheBall) {
    pageSays({{"methodName", "show_float_view"}, {"params", "false"}});
    // With the float flag false, the mask creates no ball.
    sdk->hideByMask(nullptr);
    EXPECT_FALSE(PyxSDKManagerAccess::existingSuspendView(*sdk));
    pageSays({{"methodName", "show_float_view"}, {"params", "true"}});
    pageSays({{"methodName", "show_float_view"}, {"params", "no"}});
    // "no" after "true" leaves a hidden ball. The mask shows it again and hides the login page.
    sdk->hideByMask(nullptr);
    EXPECT_TRUE(loginPage()->isHidden());
    EXPECT_FALSE(PyxSDKManagerAccess::existingSuspendView(*sdk)->isHidden());
}

struct Landscape : OverlaysTest {
    Landscape() : OverlaysTest(onScreen({844, 390}, 3)) {}
};

TEST_F(Landscape, FramesForTheWideScreen) {
    pageSays({{"methodName", "hide_sdk_loginwindow"}});
    // The params are ignored. The page hidden just before is shown again with the wide frame.
    pageSays({{"methodName", "show_sdk_webview_width"}, {"params", "ignored"}});
    EXPECT_FALSE(loginPage()->isHidden());
    const Rect f = loginPage()->frame();
    // These equal 0.2 and 0.6 of the 844 width, and a 16-point inset top and bottom of the 390
    // height (390 − 32 = 358).
    EXPECT_NEAR(f.origin.x, 168.8, 1e-9);
    EXPECT_EQ(f.origin.y, 16);
    EXPECT_NEAR(f.size.width, 506.4, 1e-9);
    EXPECT_EQ(f.size.height, 358);
    schedule(Json{{"show", true}, {"url", notice}});
    // The 390-wide pop-up is centred on the 844 width: (844 − 390) / 2 = 227.
    EXPECT_EQ(popup()->frame(), makeRect(227, 0, 390, 410));
    // The user centre is asked for in 'ver' whatever the orientation.
    PyxSDKManagerAccess::suspendViewButtonClick(*sdk, nullptr);
    env.runUntilIdle();
    EXPECT_EQ(env.web().scripts(*loginPage()).back(), "JsShowUsercenter('ver')");
}

TEST_F(OverlaysTest, FramesForTheTallScreen) {
    // An empty notification is enough to lay out the tall frame.
    sdk->changeSdkWebview(Notification{});
    const Rect f = loginPage()->frame();
    EXPECT_EQ(f.origin.x, 39);
    EXPECT_NEAR(f.origin.y, 126.6, 1e-9);
    EXPECT_EQ(f.size.width, 312);
    EXPECT_NEAR(f.size.height, 590.8, 1e-9);
    schedule(Json{{"show", true}, {"url", notice}});
    EXPECT_EQ(popup()->frame(), makeRect(0, 227, 390, 410));
    EXPECT_EQ(popup()->cornerRadius(), 14);
    EXPECT_TRUE(popup()->configuration().allowsInlineMediaPlayback);
    EXPECT_EQ(popup()->configuration().mediaTypesRequiringUserActionForPlayback,
              WKAudiovisualMediaTypeNone);
}

TEST_F(OverlaysTest, ThePopupHandsWeChatLinksToWeChatAndKeepsEverythingElse) {
    schedule(Json{{"show", true}, {"url", notice}});
    auto page = popup();
    env.clearLog();
    // Without the weixin app installed, the navigation is cancelled and the failure line is
    // logged.
    EXPECT_EQ(env.web().navigate(*page, "weixin://biz/ww/profile/abc"),
              NavigationActionPolicy::Cancel);
    env.runUntilIdle();
    EXPECT_TRUE(env.logged("无法打开微信链接，可能未安装微信或微信不支持此协议"));
    env.apps().installApp("weixin");
    EXPECT_EQ(env.web().navigate(*page, "weixin://biz/ww/profile/abc"),
              NavigationActionPolicy::Cancel);
    env.runUntilIdle();
    EXPECT_TRUE(env.logged("跳转结果: 成功"));
    EXPECT_EQ(env.apps().openedURLs(), std::vector<std::string>{"weixin://biz/ww/profile/abc"});
    // A frame inside the pop-up page hands nothing over.
    env.clearLog();
    // A navigation from a subframe is cancelled, but nothing more is opened.
    EXPECT_EQ(env.web().navigateInFrame(*page, "weixin://biz/ww/profile/frame"),
              NavigationActionPolicy::Cancel);
    env.runUntilIdle();
    EXPECT_EQ(env.apps().openedURLs().size(), 1u);
    EXPECT_TRUE(
        env.logged("PyxSDK not handed to an outside app: weixin://biz/ww/profile/frame "
                   "(it is not the main frame's navigation)"));

    // Its bridge: the login page's table without "open_browser"; its own page hides itself.
    const size_t scripts = env.web().scripts(*page).size();
    // The pop-up does not know "open_browser", so it gets no callback script.
    pageSays({{"methodName", "open_browser"}, {"params", "https://example.com"}, {"callback", "f"}},
             page);
    EXPECT_EQ(env.web().scripts(*page).size(), scripts);
    // Hiding from the pop-up hides both the pop-up and the login page, and replies to callback f
    // with 'success'.
    pageSays({{"methodName", "hide_sdk_loginwindow"}, {"callback", "f"}}, page);
    EXPECT_TRUE(page->isHidden());
    EXPECT_TRUE(loginPage()->isHidden());
    ASSERT_FALSE(env.web().scripts(*page).empty());
    EXPECT_EQ(env.web().scripts(*page).back(), "f('success')");

    // Everything else loads in the pop-up (which is then a page of that address: it no
    // longer speaks to the SDK, nor hands anything over).
    EXPECT_EQ(env.web().navigate(*page, std::string(kCustomerServicePrefix) + "x"),
              NavigationActionPolicy::Allow);
    EXPECT_TRUE(env.loggedPrefix("PyxSDK 在发送请求之前，决定是否跳转：<WKNavigationAction: "));
    EXPECT_EQ(env.web().navigate(*page, "weixin://biz/ww/profile/abc"),
              NavigationActionPolicy::Cancel);
    env.runUntilIdle();
    EXPECT_EQ(env.apps().openedURLs().size(), 1u);
}

}  // namespace
}  // namespace lomvex
