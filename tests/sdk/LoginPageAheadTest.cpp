// The login page loaded ahead (DeviceOptions::loginPageAhead): loaded in a hidden view once
// initialisation has succeeded, taken by the next sdkLogin, with what the page did
// meanwhile reaching the SDK once, in order, after sdkLogin.
#include <gtest/gtest.h>

#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "sdk/InitReply.h"
#include "sdk/ManagerAccess.h"
#include "support/RecordingDelegate.h"
#include "support/TestEnvironment.h"
#include "web/LoginView.h"

namespace lomvex {
namespace {

// Every login-page load is matched against this prefix with rfind(..., 0), which is a starts-with
// test. A load whose query adds to it, such as "&alliance=77", still counts.
const char* const kLoginAddress = "https://sdk.example.com/sdktools/login.aspx";

// Builds a bridge message the way the page posts it: a JSON string whose "params" is itself a JSON
// string holding n. failuresHeard unpacks both layers to read n back, so each failure can be told
// apart by its number.
Json failure(int n) {
    return Json(Json{{"methodName", "sdk_login_fail"}, {"params", Json{{"n", n}}.dump()}}.dump());
}

// An initialised SDK whose login page was loaded ahead and not yet taken.
struct LoginPageAhead {
    test::TestEnvironment env;
    std::shared_ptr<test::RecordingDelegate> game = std::make_shared<test::RecordingDelegate>();
    std::shared_ptr<PyxSDKManager> sdk = PyxSDKManager::sharedInstance();
    // The web view of the page loaded ahead, or null when loadLoginPageAhead built none. Tests
    // assert it before using it.
    std::shared_ptr<WebView> hidden;

    // The order matters: config, then initialisation, then the explicit load ahead. That way
    // hidden is captured before any sdkLogin can take the page.
    LoginPageAhead() {
        env.writePyxConfig({{"AppId", "10001"}, {"domain", "https://sdk.example.com"}});
        test::initialiseSdk(env, game);
        PyxSDKManagerAccess::loadLoginPageAhead(*sdk);
        auto ahead = LoginView::sharedInstance()->pageAhead();
        if (ahead) hidden = ahead->webview();
    }
    // Null when the manager has no login view. Tests compare it with hidden to tell whether
    // sdkLogin took the page loaded ahead or built a new one.
    std::shared_ptr<WebView> shown() const {
        auto view = PyxSDKManagerAccess::loginView(*sdk);
        return view ? view->webview() : nullptr;
    }
    // Counts loads of every web view whose URL starts with kLoginAddress. A page loaded ahead plus
    // a fresh one at a changed query therefore gives 2.
    size_t loginPageLoads() {
        size_t n = 0;
        for (const auto& load : env.web().loads())
            n += load.request.url.rfind(kLoginAddress, 0) == 0;
        return n;
    }
    // The "n" of each OnLoginFailed the game heard, in order.
    std::vector<int> failuresHeard() const {
        std::vector<int> heard;
        for (const auto& call : game->calls())
            if (call.method == "OnLoginFailed")
                heard.push_back(Json::parse(call.argument["params"].get<std::string>())["n"]);
        return heard;
    }
};

// Runs once with the option off and once on, each time in a fresh environment. The status-1 init
// reply is what starts the load ahead.
TEST(LoginPageAheadTest, ASucceededInitialisationLoadsTheLoginPageHiddenOnlyWhenAsked) {
    for (const bool ahead : {false, true}) {
        test::TestEnvironment env;
        env.writePyxConfig({{"AppId", "10001"}, {"domain", "https://sdk.example.com"}});
        auto game = std::make_shared<test::RecordingDelegate>();
        test::initialiseSdk(env, game);
        // The option is set before handleInitReply so the reply sees it.
        env.context().setLoginPageAhead(ahead);
        handleInitReply(*PyxSDKManager::sharedInstance(), Json{{"status", 1}}, std::nullopt);
        env.runUntilIdle();
        // The ASSERT ends this pass before loads()[0] is read when the count is wrong.
        ASSERT_EQ(env.web().loads().size(), ahead ? 1u : 0u) << ahead;
        EXPECT_EQ(game->count("OnInitSuccess"), 1u);
        if (!ahead) continue;
        auto page = env.web().loads()[0].webView.lock();
        ASSERT_TRUE(page);
        EXPECT_EQ(env.web().loads()[0].request.url.rfind(kLoginAddress, 0), 0u);
        EXPECT_EQ(env.web().loads()[0].request.timeoutInterval, 60);
        EXPECT_TRUE(page->isHidden());
        // The page is hidden and in no view hierarchy, so nothing of it is on screen.
        EXPECT_FALSE(page->superview());
        // No login view yet, and nothing of the page reached the log.
        EXPECT_FALSE(PyxSDKManagerAccess::loginView(*PyxSDKManager::sharedInstance()));
        EXPECT_FALSE(env.logged("开始加载"));
    }
}

TEST(LoginPageAheadTest, OnePageIsLoadedAheadAndNoneWhileALoginPageIsUpOrThePlayerIsIn) {
    LoginPageAhead t;
    // A second call while a page is already held adds no load.
    PyxSDKManagerAccess::loadLoginPageAhead(*t.sdk);
    EXPECT_EQ(t.loginPageLoads(), 1u);

    t.sdk->sdkLogin();
    // Once sdkLogin has taken the page, pageAhead is empty, and a call while the login page is up
    // loads nothing.
    PyxSDKManagerAccess::loadLoginPageAhead(*t.sdk);
    EXPECT_EQ(t.loginPageLoads(), 1u);
    EXPECT_FALSE(LoginView::sharedInstance()->pageAhead());

    t.env.web().postMessage(
        *t.shown(), "ios",
        Json(Json{{"methodName", "sdk_login_success"}, {"params", Json{{"uid", "u-7"}}.dump()}}
                 .dump()));
    t.env.runUntilIdle();
    ASSERT_TRUE(t.sdk->isLoginSuccess());
    // Clearing the login flag leaves isLoginSuccess true. The check below therefore shows that a
    // logged-in player alone blocks a load ahead.
    t.sdk->setIsLoginFlag(false);
    PyxSDKManagerAccess::loadLoginPageAhead(*t.sdk);
    EXPECT_EQ(t.loginPageLoads(), 1u);
}

TEST(LoginPageAheadTest, SdkLoginShowsThePageLoadedAheadAndTheSdkHearsItsLoadOnceAfterwards) {
    LoginPageAhead t;
    ASSERT_TRUE(t.hidden);
    // Finishing the load while hidden must not log the navigation-finished line, because the
    // page's events are held until sdkLogin.
    t.env.web().finishLoad(*t.hidden);
    t.env.runUntilIdle();
    EXPECT_FALSE(t.env.logged("网页导航加载完毕"));

    t.sdk->sdkLogin();
    // The very same web view is reused. It is unhidden, attached to the host view with the full
    // frame, and has scrolling off.
    EXPECT_EQ(t.shown(), t.hidden);
    EXPECT_FALSE(t.hidden->isHidden());
    EXPECT_EQ(t.hidden->superview(), t.env.hostView());
    EXPECT_EQ(t.hidden->frame(), makeRect(0, 0, 390, 864));
    EXPECT_FALSE(t.hidden->scrollView().scrollEnabled);
    EXPECT_EQ(t.loginPageLoads(), 1u);
    // The held events go out on the run loop, not inside sdkLogin, so the loop must run before the
    // log is read.
    t.env.runUntilIdle();
    // The load's events, as the SDK would have heard them, once each and in order.
    std::vector<std::string> navigation;
    // Only the three navigation lines are kept, so other log lines cannot disturb the order check.
    for (const auto& line : t.env.logLines())
        if (line == "开始加载" || line == "网页开始接收网页内容" || line == "网页导航加载完毕")
            navigation.push_back(line);
    EXPECT_EQ(navigation,
              (std::vector<std::string>{"开始加载", "网页开始接收网页内容", "网页导航加载完毕"}));
    // From now on the page is the login view's own.
    EXPECT_EQ(t.hidden->configuration().userContentController->handlerNamed("ios"),
              LoginView::sharedInstance());
    EXPECT_EQ(t.hidden->navigationDelegate(), LoginView::sharedInstance());
    EXPECT_EQ(t.hidden->UIDelegate(), LoginView::sharedInstance());
}

TEST(LoginPageAheadTest, WhatThePagePostedBeforeSdkLoginArrivesOnceInOrderBeforeWhatFollows) {
    LoginPageAhead t;
    ASSERT_TRUE(t.hidden);
    // Messages posted before and after finishLoad while hidden are all held. The game hears none
    // of them until sdkLogin.
    t.env.web().postMessage(*t.hidden, "ios", failure(1));
    t.env.web().finishLoad(*t.hidden);
    t.env.web().postMessage(*t.hidden, "ios", failure(2));
    t.env.runUntilIdle();
    EXPECT_TRUE(t.failuresHeard().empty());

    t.sdk->sdkLogin();
    // Posted after sdkLogin, before what was held went out: it comes after it.
    t.env.web().postMessage(*t.hidden, "ios", failure(3));
    t.env.runUntilIdle();
    t.env.web().postMessage(*t.hidden, "ios", failure(4));
    t.env.runUntilIdle();
    // Messages 1 and 2 were held. Message 3 was posted after sdkLogin but before the held ones
    // were flushed, and it still follows them.
    EXPECT_EQ(t.failuresHeard(), (std::vector<int>{1, 2, 3, 4}));

    // A login through the same page.
    t.env.web().postMessage(
        *t.hidden, "ios",
        Json(Json{{"methodName", "sdk_login_success"}, {"params", Json{{"uid", "u-7"}}.dump()}}
                 .dump()));
    t.env.runUntilIdle();
    EXPECT_EQ(t.game->count("OnLoginSuccess"), 1u);
    EXPECT_TRUE(t.sdk->isLoginSuccess());
}

TEST(LoginPageAheadTest, APageThatDidWhatCannotBeHeldIsLoadedAgainAtSdkLogin) {
    // A customer-service address: a navigation the hidden page may not perform unseen.
    const std::string service = std::string(kCustomerServicePrefix) + "kfc1";
    struct Case {
        const char* name;
        std::function<void(LoginPageAhead&)> act;
        const char* why;
    };
    // Each case spoils the hidden page in one way. The "why" text is the reason the log line must
    // end with.
    const Case cases[] = {
        {"alert", [](LoginPageAhead& t) { EXPECT_TRUE(t.env.web().alert(*t.hidden, "hi")); },
         "it raised a panel before it was shown"},
        {"confirm",
         [](LoginPageAhead& t) { EXPECT_EQ(t.env.web().confirm(*t.hidden, "sure?"), false); },
         "it raised a panel before it was shown"},
        {"customer service",
         [&](LoginPageAhead& t) {
             EXPECT_EQ(t.env.web().navigate(*t.hidden, service), NavigationActionPolicy::Cancel);
         },
         "it asked for https://work.weixin.qq.com/kfid/kfc1 before it was shown"},
        {"provisional failure",
         [](LoginPageAhead& t) {
             t.env.web().failLoad(*t.hidden, Error{"NSURLErrorDomain", -1004, "no server"}, true);
         },
         "its load failed: no server"},
        {"failure",
         [](LoginPageAhead& t) {
             t.env.web().failLoad(*t.hidden, Error{"NSURLErrorDomain", -1005, "lost"}, false);
         },
         "its load failed: lost"},
        {"process ended", [](LoginPageAhead& t) { t.env.web().terminateContent(*t.hidden); },
         "its page process ended"},
        {"too many messages",
         [](LoginPageAhead& t) {
             // The loop runs kMaxHeldMessages + 1 times, one past the limit, so the limit is
             // exceeded.
             for (size_t i = 0; i <= PreloadedPage::kMaxHeldMessages; ++i)
                 t.env.web().postMessage(*t.hidden, "ios", failure(int(i)));
         },
         "it posted more than 256 messages or 4194304 characters before it was shown"},
    };
    for (const auto& c : cases) {
        LoginPageAhead t;
        ASSERT_TRUE(t.hidden) << c.name;
        // Posted before the page is spoiled, to show that held messages are dropped together with
        // it.
        t.env.web().postMessage(*t.hidden, "ios", failure(1));
        c.act(t);
        t.env.runUntilIdle();
        EXPECT_TRUE(t.env.logged(std::string("PyxSDK the page loaded ahead (") + kLoginAddress +
                                 ") will be loaded again: " + c.why))
            << c.name;
        t.sdk->sdkLogin();
        t.env.runUntilIdle();
        ASSERT_TRUE(t.shown()) << c.name;
        // A new web view replaces the spoiled one. It is loaded exactly once, and pageAhead is
        // cleared.
        EXPECT_NE(t.shown(), t.hidden) << c.name;
        EXPECT_EQ(t.env.web().loadedURLs(*t.shown()).size(), 1u) << c.name;
        EXPECT_FALSE(LoginView::sharedInstance()->pageAhead()) << c.name;
        // What the spoiled page did is not the shown page's: nothing of it reaches the game.
        EXPECT_TRUE(t.failuresHeard().empty()) << c.name;
        // No outside URL was opened, so the customer-service navigation of the spoiled page went
        // nowhere.
        EXPECT_TRUE(t.env.apps().openedURLs().empty()) << c.name;
    }
}

TEST(LoginPageAheadTest, APageLoadedAheadForAnotherAddressIsNotShown) {
    LoginPageAhead t;
    ASSERT_TRUE(t.hidden);
    t.env.web().finishLoad(*t.hidden);
    // The channel changed since (a marker the backend named): the address is another.
    PyxConfig::sharedInstance()->setAlliance(std::string("77"));
    t.sdk->sdkLogin();
    t.env.runUntilIdle();
    EXPECT_NE(t.shown(), t.hidden);
    // Two loads: the one made ahead at the old address, and a fresh one at the address now
    // carrying alliance=77.
    EXPECT_EQ(t.loginPageLoads(), 2u);
    EXPECT_NE(t.shown()->URL().find("&alliance=77"), std::string::npos);
    EXPECT_TRUE(
        t.env.logged("PyxSDK the login page loaded ahead is not used: the address or "
                     "the screen changed since; it is loaded again"));
}

}  // namespace
}  // namespace lomvex
