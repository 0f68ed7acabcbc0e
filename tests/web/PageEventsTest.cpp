/*
 * Tests connectPageEvents, which turns bridge notifications into calls on a PageEvents receiver.
 * For each notification it checks the event and argument received in two cases: when a login or
 * recharge page posts the message, and when any other sender reposts the same object. It also
 * checks that only a page's login carries an account, reported before observers hear it, and where
 * the receiver runs among other observers. A recording receiver captures what the SDK would hear.
 */
#include <gtest/gtest.h>

#include "lomvex/PyxConfig.h"
#include "support/RecordingPageEvents.h"
#include "support/TestEnvironment.h"
#include "web/LoginView.h"
#include "web/PageEvents.h"
#include "web/RechargeView.h"

namespace lomvex {
namespace {

struct PageEventsTest : ::testing::Test {
    test::TestEnvironment env;
    // The backend the pages come from (they speak from documents of its origin).
    const bool configured = [this] {
        env.writePyxConfig({{"domain", "https://sdk.example.com"}});
        PyxConfig::sharedInstance()->pyxConfigInit();
        return true;
    }();
    std::shared_ptr<test::RecordingPageEvents> sdk = std::make_shared<test::RecordingPageEvents>();
    NotificationCenter& center() { return env.context().notificationCenter(); }
};

// What the SDK hears for every bridge notification: from a page, and from any other sender.
TEST_F(PageEventsTest, EveryBridgeNotificationIsHeardAsItsEventFromPagesAndOtherSenders) {
    connectPageEvents(sdk);
    auto login = LoginView::sharedInstance()->initWithFrame(2);
    auto recharge = RechargeView::sharedInstance();
    recharge->setUrl(std::string("/pay"));
    recharge->initWithFrame();
    struct Case {
        const char* notification;
        std::shared_ptr<WebView> page;
        Json params;
        std::string event;
        // "whole" is only a marker: the check swaps in the full message that the page sent.
        Json argument;  // "whole" stands for the whole message
    };
    // Each row gives the notification, the page that posts it, the params, the expected event and
    // its argument. The create-order row reduces status, order_id and url to orderId and url. The
    // width row's number is dropped. The hide-login notification is accepted from both pages, and
    // two recharge notifications both map to rechargeSucceeded.
    const Case cases[] = {
        {kSdkLoginFailNotification, login->webview(), "{}", "loginFailed", "whole"},
        {kJsCreateOrderSuccessCallbackNotification,
         login->webview(),
         R"({"status":1,"order_id":"o-1","url":"https://pay.example.com/o-1"})",
         "orderCreated",
         {{"orderId", "o-1"}, {"url", "https://pay.example.com/o-1"}}},
        {kExitAppNotification, login->webview(), nullptr, "exitRequested", nullptr},
        {kShowFloatViewNotification, login->webview(), "true", "floatViewRequested", "true"},
        {kShowSdkWebviewWidthNotification, login->webview(), 5, "loginPageSizeRequested", nullptr},
        {kHideSdkLoginwindowNotification, login->webview(), nullptr, "loginPageHideRequested",
         nullptr},
        {kReloginNotification, login->webview(), nullptr, "reloginRequested", nullptr},
        {kShowCpArticleNotification, login->webview(), R"({"show":false})", "popUpScheduled",
         R"({"show":false})"},
        {kCloseSdkRechargewindowNotification, recharge->webview(), nullptr, "rechargePageClosed",
         nullptr},
        {kHideSdkLoginwindowNotification, recharge->webview(), nullptr, "loginPageHideRequested",
         nullptr},
        {kSdkRechargeSuccessNotification, recharge->webview(), "{}", "rechargeSucceeded", "whole"},
        {kPaymentResultCallbackNotification, recharge->webview(), "{}", "rechargeSucceeded",
         "whole"},
        {kSdkRechargeFailNotification, recharge->webview(), nullptr, "rechargeFailed", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notification);
        // From the page: the SDK hears the event once, with the object the page's row built.
        sdk->heard.clear();
        std::vector<Json> seen;
        // The test's own observer captures the notification's object so it can be reposted below
        // by a sender that is not a page.
        auto token = center().addObserver(c.notification,
                                          [&](const Notification& n) { seen.push_back(n.object); });
        const Json message = {{"methodName", c.notification}, {"params", c.params}};
        env.web().postMessage(*c.page, "ios", Json(message.dump()));
        ASSERT_EQ(sdk->heard.size(), 1u);
        EXPECT_EQ(sdk->heard[0].event, c.event);
        EXPECT_EQ(sdk->heard[0].argument, c.argument == "whole" ? message : c.argument);
        ASSERT_EQ(seen.size(), 1u);

        // From another sender, with the object the page posted: the same event.
        sdk->heard.clear();
        // Reposting the captured object must give the same event and argument, showing the mapping
        // depends on the object, not on which page sent it.
        center().post(c.notification, seen[0]);
        ASSERT_EQ(sdk->heard.size(), 1u);
        EXPECT_EQ(sdk->heard[0].event, c.event);
        EXPECT_EQ(sdk->heard[0].argument, c.argument == "whole" ? message : c.argument);
        // Removed before `seen` goes out of scope, because the observer holds it by reference.
        center().removeObserver(token);
    }
    sdk->heard.clear();
    // Has no page row. Posted with no object, it still reaches accountChangeRequested.
    center().post(kSdkChangeAccountNotification);
    ASSERT_EQ(sdk->heard.size(), 1u);
    EXPECT_EQ(sdk->heard[0].event, "accountChangeRequested");
    env.runUntilIdle();
}

// A page's login carries its account; the same notification from another sender carries none.
TEST_F(PageEventsTest, OnlyAPagesLoginCarriesAnAccount) {
    connectPageEvents(sdk);
    auto login = LoginView::sharedInstance()->initWithFrame(2);
    const Json message = {{"methodName", "sdk_login_success"}, {"params", R"({"uid":"u-5"})"}};
    env.web().postMessage(*login->webview(), "ios", Json(message.dump()));
    center().post(kSdkLoginSuccessNotification, message);
    ASSERT_EQ(sdk->heard.size(), 2u);
    EXPECT_EQ(sdk->heard[0].event, "loginSucceeded");
    EXPECT_EQ(sdk->heard[0].argument, message);
    ASSERT_TRUE(sdk->heard[0].account);
    EXPECT_EQ(sdk->heard[0].account->uid, "u-5");
    EXPECT_EQ(sdk->heard[1].argument, message);
    // Its params hold a uid, yet no account is built, because only a page's message yields one.
    EXPECT_FALSE(sdk->heard[1].account);
    env.runUntilIdle();
}

TEST_F(PageEventsTest, APagesAccountIsReportedBeforeAnyObserverHearsTheLogin) {
    // Registered before the SDK connects, so it runs before the SDK's own observer.
    std::vector<size_t> reportedWhenHeard;
    // Records how many accounts had already been reported at the moment this observer runs.
    center().addObserver(kSdkLoginSuccessNotification, [&](const Notification&) {
        reportedWhenHeard.push_back(sdk->reported.size());
    });
    connectPageEvents(sdk);
    auto login = LoginView::sharedInstance()->initWithFrame(2);
    env.web().postMessage(
        *login->webview(), "ios",
        Json(Json{{"methodName", "sdk_login_success"}, {"params", R"({"uid":7})"}}.dump()));
    ASSERT_EQ(sdk->reported.size(), 1u);
    // The numeric uid 7 arrives as the string "7".
    EXPECT_EQ(sdk->reported[0].uid, "7");
    // The value {1} shows that accountReported ran before even this earlier-registered observer
    // heard the login.
    EXPECT_EQ(reportedWhenHeard, std::vector<size_t>{1});
    // Another sender's login reports no account.
    center().post(kSdkLoginSuccessNotification, Json::object());
    EXPECT_EQ(sdk->reported.size(), 1u);
    env.runUntilIdle();
}

// The receiver runs where it connected among the observers, and is connected once.
TEST_F(PageEventsTest, TheReceiverHearsInItsPlaceAmongTheObserversAndIsConnectedOnce) {
    std::vector<std::string> order;
    center().addObserver(kExitAppNotification,
                         [&](const Notification&) { order.push_back("earlier observer"); });
    // Overrides exitRequested to write into the shared order list instead of `heard`.
    struct Ordered : test::RecordingPageEvents {
        std::vector<std::string>* order;
        void exitRequested() override { order->push_back("receiver"); }
    };
    auto first = std::make_shared<Ordered>();
    first->order = &order;
    connectPageEvents(first);
    center().addObserver(kExitAppNotification,
                         [&](const Notification&) { order.push_back("later observer"); });
    auto second = std::make_shared<Ordered>();
    second->order = &order;
    connectPageEvents(second);
    // Connecting `second`, then `first` again, still leaves one receiver, heard at the place of
    // the first connect.
    connectPageEvents(first);

    int page = 0;
    // Posts the exit event with the address of a local variable as its page.
    announcePageEvent(&page, kExitAppNotification, nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"earlier observer", "receiver", "later observer"}));
    EXPECT_EQ(center().observerCount(kSdkLoginSuccessNotification), 1u);
    // The three exit observers are the two test observers and the single receiver.
    EXPECT_EQ(center().observerCount(kExitAppNotification), 3u);
}

}  // namespace
}  // namespace lomvex
