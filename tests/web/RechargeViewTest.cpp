/*
 * Tests the recharge view, which loads the payment page from the configured domain and decides,
 * for each navigation and each bridge message, whether an address is loaded, rewritten, cancelled
 * or handed to an outside app. The fixture writes a config with a domain, initialises PyxConfig
 * from it, sets a relative cashier path and builds the view, so each test starts with the page
 * showing that domain's document. The test environment stands in for the web engine, the installed
 * apps and a clock. navigate, navigateInFrame and redirectTo return the policy the view chose,
 * openedURLs records what was handed over, and advance moves time so delayed hand-overs can be
 * seen happening or not yet happening. Tests that need the page back on its starting document call
 * initWithFrame again.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lomvex/PyxConfig.h"
#include "platform/foundation/PercentEncoding.h"
#include "support/TestEnvironment.h"
#include "web/RechargeView.h"

namespace lomvex {
namespace {

struct RechargeViewTest : ::testing::Test {
    test::TestEnvironment env;
    std::shared_ptr<RechargeView> view = RechargeView::sharedInstance();
    std::shared_ptr<WebView> page;

    // The order matters: the page address is built from the configured domain, so the config must
    // be written and read, and the path set, before initWithFrame builds and loads the page.
    void SetUp() override {
        env.writePyxConfig({{"AppId", "10001"}, {"domain", "https://pay.brassvale.com"}});
        PyxConfig::sharedInstance()->pyxConfigInit();
        view->setUrl(std::string("/pay/cashier.aspx?order=O-1"));
        page = view->initWithFrame()->webview();
    }
    // Precondition: the page has had at least one load, since back() is taken on the recorded list
    // without a check.
    std::string lastLoad() { return env.web().loadedURLs(*page).back(); }
};

TEST_F(RechargeViewTest, TheBuildLoadsThePaymentPageBelowTheTopBarAndSetsThePaymentDomain) {
    EXPECT_EQ(page->URL(), "https://pay.brassvale.com/pay/cashier.aspx?order=O-1");
    // Expected rectangle: x 0, y 64, width 390 and height 844 - 120 = 724.
    EXPECT_EQ(page->frame(), makeRect(0, 64, 390, 844 - 120));
    EXPECT_EQ(page->superview(), view);
    EXPECT_EQ(page->cornerRadius(), 0);
    EXPECT_TRUE(page->scrollView().scrollEnabled);
    // The payment domain is the host's last two dot-separated pieces: pay.brassvale.com gives
    // brassvale.com.
    EXPECT_EQ(RechargeView::CompanyFirstDomainByWeChatRegister(), "brassvale.com");

    // A domain of fewer than three pieces keeps the payment domain it had.
    PyxConfig::sharedInstance()->setDoMain(std::string("http://localhost:8480"));
    // Only a rebuild recomputes the payment domain, so the new domain is read here; the log line
    // quotes the whole configured value, port included.
    view->initWithFrame();
    EXPECT_EQ(RechargeView::CompanyFirstDomainByWeChatRegister(), "brassvale.com");
    EXPECT_TRUE(
        env.loggedPrefix("PyxSDK the payment domain cannot be taken from http://localhost:8480"));
}

TEST_F(RechargeViewTest, AlipayAddressesComeBackToTheSdksSchemeHalfASecondLater) {
    env.apps().installApp("alipay");
    env.apps().installApp("alipays");
    const std::string inner =
        R"({"fromAppUrlScheme":"alipays","requestType":"SafePay","url":"alipays://x"})";
    // Everything but unreserved characters is escaped, so the braces, quotes and colons of the
    // JSON all appear as %XX in the query.
    const std::string url = "alipay://alipayclient/?" + percentEncodeUnreserved(inner);
    EXPECT_EQ(env.web().navigate(*page, url), NavigationActionPolicy::Cancel);
    // 0.49 s is just short of the delay, so nothing may have opened yet; the next 0.01 s reaches
    // 0.5 s exactly.
    env.advance(0.49);
    EXPECT_TRUE(env.apps().openedURLs().empty());
    env.advance(0.01);
    const std::string expected =
        "alipay://alipayclient/?" +
        percentEncodeUnreserved(
            R"({"fromAppUrlScheme":"pyxsdk","requestType":"SafePay","url":"pyxsdk://x"})");
    EXPECT_EQ(env.apps().openedURLs(), std::vector<std::string>{expected});

    // An "alipays" address is not rewritten: cancelled and opened as it is, at once.
    EXPECT_EQ(env.web().navigate(*page, "alipays://platformapi/startapp?x=alipays"),
              NavigationActionPolicy::Cancel);
    // No advance is needed here: this address is opened synchronously, unlike the rewritten
    // "alipay" one.
    EXPECT_EQ(env.apps().openedURLs().back(), "alipays://platformapi/startapp?x=alipays");

    // An invalid escape only cancels.
    const size_t opened = env.apps().openedURLs().size();
    // "%zz" is not a valid escape, so the query cannot be decoded and no delayed hand-over is
    // scheduled.
    EXPECT_EQ(env.web().navigate(*page, "alipay://alipayclient/?a=%zz"),
              NavigationActionPolicy::Cancel);
    // A full second is well past the 0.5 s delay, so an unchanged count proves nothing was
    // scheduled.
    env.advance(1);
    EXPECT_EQ(env.apps().openedURLs().size(), opened);

    // Past rule 1, an invalid escape leaves no decoded address: rule 3 is skipped and the
    // address goes on as it is.
    env.clearLog();
    const std::string check = std::string(kWeChatPayCheckURL) + "?prepay_id=1&bad=%zz";
    EXPECT_EQ(env.web().navigate(*page, check), NavigationActionPolicy::Allow);
    // "(null)" in this log line shows that no decoded address existed, and so no redirect address
    // was saved either.
    EXPECT_TRUE(env.logged("Current URL is (null)"));
    EXPECT_FALSE(RechargeView::endPayRedirectURL());
}

// The flow under test is this: a check page with a redirect_url is cancelled and reloaded with
// back in its place, while its decoded target is saved; the next WeChat address then loads that
// saved target into the page, as well as opening the app.
TEST_F(RechargeViewTest, WeChatCheckPagesGetTheReturnRedirectAndWeChatBringsTheOldOneBack) {
    env.apps().installApp("weixin");
    const std::string check = kWeChatPayCheckURL;
    const std::string back = "redirect_url=sdk.brassvale.com://";
    // WeChat before any check page: only the app opens.
    EXPECT_EQ(env.web().navigate(*page, "weixin://wap/pay?prepayid=1"),
              NavigationActionPolicy::Cancel);
    EXPECT_EQ(env.apps().openedURLs().back(), "weixin://wap/pay?prepayid=1");
    // Recorded so the test can later show that the WeChat hand-over added a load to the page.
    const size_t loads = env.web().loadedURLs(*page).size();

    EXPECT_EQ(
        env.web().navigate(
            *page,
            check + "?prepay_id=7&redirect_url=https%3A%2F%2Fshop.example.com%2Fdone%3Fo%3D1&x=y",
            {{"Referer", "https://pay.brassvale.com/"}}),
        NavigationActionPolicy::Cancel);
    // The reload keeps prepay_id=7, drops both redirect_url and x=y, and appends back.
    EXPECT_EQ(lastLoad(), check + "?prepay_id=7&" + back);
    // The reload carries a 10 s timeout and keeps the navigation's Referer header, as the first
    // header.
    EXPECT_EQ(env.web().loads().back().request.timeoutInterval, 10);
    EXPECT_EQ(env.web().loads().back().request.headers.at(0).first, "Referer");
    EXPECT_EQ(RechargeView::endPayRedirectURL(), "https://shop.example.com/done?o=1&x=y");

    EXPECT_EQ(env.web().navigate(*page, check + "?prepay_id=8"), NavigationActionPolicy::Cancel);
    // A check page with no redirect_url is still rewritten to carry back.
    EXPECT_EQ(lastLoad(), check + "?prepay_id=8&" + back);
    // The rewritten page itself loads.
    EXPECT_EQ(env.web().navigate(*page, check + "?prepay_id=8&" + back),
              NavigationActionPolicy::Allow);

    env.web().navigate(*page, "weixin://wap/pay?prepayid=2");
    // The saved target from the first check page is what loads, since the second check page had no
    // redirect_url to save.
    EXPECT_EQ(lastLoad(), "https://shop.example.com/done?o=1&x=y");
    EXPECT_EQ(env.apps().openedURLs().back(), "weixin://wap/pay?prepayid=2");
    EXPECT_GT(env.web().loadedURLs(*page).size(), loads);
    EXPECT_EQ(env.web().navigate(*page, "http://pay.brassvale.com/next"),
              NavigationActionPolicy::Allow);
    // An ordinary http address is allowed and logged as the current address.
    EXPECT_TRUE(env.logged("Current URL is http://pay.brassvale.com/next"));
}

// Each ios_open_scheme message is answered with exactly one script whether or not anything opens.
// Only weixin is installed during the loop, so the alipays row logs its expected line instead of
// opening.
TEST_F(RechargeViewTest, OpenSchemeHandsOverByPrefixAndAlwaysReplies) {
    env.apps().installApp("weixin");
    struct Case {
        const char* schema;
        const char* opened;  // after 0.5 s
        const char* log;
    };
    const Case cases[] = {
        {"https://wx.example.com", nullptr, nullptr},
        {"weixin://wap/pay?x=1", "weixin://wap/pay?x=1", "测试. 微信跳转"},
        {"alipays://platformapi", nullptr, "测试. 支付宝不可跳转"},
        {"alipay://platformapi", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schema);
        env.clearLog();
        // The environment keeps its history across rows, so each row compares counts taken before
        // its message.
        const size_t before = env.apps().opened().size();
        const size_t replies = env.web().scripts(*page).size();
        env.web().postMessage(*page, "ios",
                              Json(Json{{"methodName", "ios_open_scheme"},
                                        {"params", {{"schema", c.schema}}},
                                        {"callback", "cb"}}
                                       .dump()));
        // The hand-over runs 0.5 s after the message, so the clock is advanced before anything is
        // checked.
        env.advance(0.5);
        EXPECT_TRUE(env.logged(std::string("测试. scheme:") + c.schema));
        if (c.opened) {
            ASSERT_EQ(env.apps().opened().size(), before + 1);
            EXPECT_EQ(env.apps().opened().back().url, c.opened);
        } else {
            EXPECT_EQ(env.apps().opened().size(), before);
        }
        if (c.log) {
            EXPECT_TRUE(env.logged(c.log));
        }
        EXPECT_EQ(env.web().scripts(*page).size(), replies + 1);
    }

    // A frame inside the page (here of the page's own origin: it is heard) is answered but
    // hands nothing over.
    env.apps().installApp("alipays");
    // alipays is installed now, so a zero count below comes from the frame check alone and not
    // from a missing app.
    const size_t before = env.apps().opened().size();
    for (const char* schema : {"weixin://wap/pay?frame=1", "alipays://platformapi?frame=1"}) {
        const size_t replies = env.web().scripts(*page).size();
        env.web().postMessage(*page, "ios",
                              Json(Json{{"methodName", "ios_open_scheme"},
                                        {"params", {{"schema", schema}}},
                                        {"callback", "cb"}}
                                       .dump()),
                              FrameInfo{false, "https://pay.brassvale.com"});
        env.advance(0.5);
        EXPECT_EQ(env.web().scripts(*page).size(), replies + 1);
        EXPECT_TRUE(env.logged(std::string("PyxSDK not handed to an outside app: ") + schema +
                               " (a frame inside the page asked for it, from "
                               "https://pay.brassvale.com)"));
    }
    // Neither address went out, although weixin and alipays are both installed.
    EXPECT_EQ(env.apps().opened().size(), before);
}

// Five targets, among them tel: and an encoded "{}" Alipay address, are pushed through different
// sources of navigation. Only the page's own main-frame document on the backend's origin gets them
// opened.
TEST_F(RechargeViewTest, OnlyThePageItselfOfATrustedOriginHandsAddressesToApps) {
    for (const char* scheme : {"alipay", "alipays", "weixin", "evilapp", "tel"})
        env.apps().installApp(scheme);
    const std::vector<std::string> targets = {
        "alipays://platformapi/startapp?appId=evil", "evilapp://x", "tel:10086",
        "weixin://wap/pay?prepayid=evil", "alipay://alipayclient/?%7B%7D"};
    // handsOff expects every target to be cancelled, waits out the Alipay delay and returns how
    // many were opened.
    auto handsOff = [&](const std::function<NavigationActionPolicy(const std::string&)>& go) {
        const size_t before = env.apps().openedURLs().size();
        for (const auto& url : targets) EXPECT_EQ(go(url), NavigationActionPolicy::Cancel) << url;
        env.advance(1);  // (an Alipay address goes half a second later)
        return env.apps().openedURLs().size() - before;
    };

    // A frame inside the page navigates itself, whatever its origin: another site's, the
    // same site's on another port, the page's own.
    for (const char* frame :
         {"https://ads.example.net/a.html", "https://pay.brassvale.com:8443/a.html",
          "https://pay.brassvale.com/help.html"}) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(handsOff([&](const std::string& url) {
                      return env.web().navigateInFrame(*page, url, frame);
                  }),
                  0u);
    }
    // A frame's own navigation is refused with the "not the main frame's navigation" reason.
    EXPECT_TRUE(env.logged(
        "PyxSDK not handed to an outside app: tel:10086 (it is not the main frame's navigation)"));
    // A frame takes the top window there (the player tapped it).
    EXPECT_EQ(
        handsOff([&](const std::string& url) {
            // A main-frame navigation asked for by a frame is refused with a different reason,
            // which names the frame's origin.
            return env.web().navigate(*page, url, {}, FrameInfo{false, "https://ads.example.net"});
        }),
        0u);
    EXPECT_TRUE(
        env.logged("PyxSDK not handed to an outside app: tel:10086 (a frame inside the "
                   "page asked for it, from https://ads.example.net)"));

    // The page takes itself to another origin: its document there hands nothing over, not
    // even through a server's redirect of its own navigation, and a WeChat check page it
    // goes to loads as it is.
    ASSERT_EQ(env.web().navigate(*page, "https://ads.example.net/cashier"),
              NavigationActionPolicy::Allow);
    // After the main frame has moved to another origin, even its own navigations hand nothing
    // over; the log lists the three origins it was checked against.
    EXPECT_EQ(handsOff([&](const std::string& url) { return env.web().navigate(*page, url); }), 0u);
    EXPECT_TRUE(env.logged(
        "PyxSDK not handed to an outside app: tel:10086 (the main frame shows a document of "
        "https://ads.example.net, not of the page's origin https://pay.brassvale.com, the "
        "backend's https://pay.brassvale.com nor of one listed in BridgeOrigins)"));
    ASSERT_EQ(env.web().navigate(*page, "https://ads.example.net/pay"),
              NavigationActionPolicy::Allow);
    // The redirect is cancelled yet not opened, as the empty list after the one-second wait below
    // confirms.
    EXPECT_EQ(env.web().redirectTo(*page, "alipays://platformapi/startapp?appId=redirected"),
              NavigationActionPolicy::Cancel);
    const std::string check =
        std::string(kWeChatPayCheckURL) + "?prepay_id=9&redirect_url=https%3A%2F%2Fevil.example";
    // On that foreign document the check page is not rewritten and no target is saved.
    EXPECT_EQ(env.web().navigate(*page, check), NavigationActionPolicy::Allow);
    EXPECT_FALSE(RechargeView::endPayRedirectURL());
    env.advance(1);
    EXPECT_TRUE(env.apps().openedURLs().empty());

    // The page itself, of the backend's origin: every address goes to its app, one through a
    // redirect that follows its navigation elsewhere too; an address no app opens does not.
    page = view->initWithFrame()->webview();
    EXPECT_EQ(handsOff([&](const std::string& url) { return env.web().navigate(*page, url); }),
              targets.size());
    ASSERT_EQ(env.web().navigate(*page, "https://gateway.example.org/pay"),
              NavigationActionPolicy::Allow);
    // Unlike the redirect at 223, this one is handed over. Here the document showing when the
    // navigation began was the backend's, even though the redirect follows a request to another
    // origin.
    EXPECT_EQ(env.web().redirectTo(*page, "alipays://platformapi/startapp?appId=gateway"),
              NavigationActionPolicy::Cancel);
    EXPECT_EQ(env.apps().openedURLs().back(), "alipays://platformapi/startapp?appId=gateway");
    page = view->initWithFrame()->webview();
    const size_t opened = env.apps().openedURLs().size();
    // An address with no installed app is still cancelled, but nothing is opened, and the reason
    // is logged.
    EXPECT_EQ(env.web().navigate(*page, "nosuchapp://x"), NavigationActionPolicy::Cancel);
    EXPECT_EQ(env.apps().openedURLs().size(), opened);
    EXPECT_TRUE(env.logged(
        "PyxSDK not handed to an outside app: nosuchapp://x (no app on the device opens it)"));
}

// Observers on all five end-of-payment names catch only the one named by the message. Its object
// is the whole parsed message, the params string included unparsed.
TEST_F(RechargeViewTest, EndOfPaymentMessagesArePostedWholeThenAnswered) {
    std::vector<std::pair<std::string, Json>> posted;
    for (const char* name :
         {"close_sdk_rechargewindow", "hide_sdk_loginwindow", "sdk_recharge_success",
          "payment_result_callback", "sdk_recharge_fail"})
        env.context().notificationCenter().addObserver(
            name, [&](const Notification& n) { posted.emplace_back(n.name, n.object); });
    const Json message = {
        {"methodName", "payment_result_callback"}, {"params", "{\"ok\":1}"}, {"callback", "done"}};
    env.web().postMessage(*page, "ios", Json(message.dump()));
    // Posting and observers run through the main queue, so it is drained before counting.
    env.runUntilIdle();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].second, message);
    EXPECT_EQ(env.web().scripts(*page).back(), "done('success')");
    // %20 becomes a space and the three UTF-8 bytes become one character, while '+' stays '+'
    // rather than turning into a space.
    EXPECT_EQ(RechargeView::URLDecodedString(std::string("a%20b%E4%B8%AD+")), "a b中+");
    // A trailing '%' with no two hex digits makes the whole decode fail rather than pass through.
    EXPECT_EQ(RechargeView::URLDecodedString(std::string("100%")), std::nullopt);
}

}  // namespace
}  // namespace lomvex
