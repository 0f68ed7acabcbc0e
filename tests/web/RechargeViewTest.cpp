#include <gtest/gtest.h>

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

    void SetUp() override {
        env.writePyxConfig({{"AppId", "10001"}, {"domain", "https://pay.brassvale.com"}});
        PyxConfig::sharedInstance()->pyxConfigInit();
        view->setUrl(std::string("/pay/cashier.aspx?order=O-1"));
        page = view->initWithFrame()->webview();
    }
    std::string lastLoad() { return env.web().loadedURLs(*page).back(); }
};

TEST_F(RechargeViewTest, TheBuildLoadsThePaymentPageBelowTheTopBarAndSetsThePaymentDomain) {
    EXPECT_EQ(page->URL(), "https://pay.brassvale.com/pay/cashier.aspx?order=O-1");
    EXPECT_EQ(page->frame(), makeRect(0, 64, 390, 844 - 120));
    EXPECT_EQ(page->superview(), view);
    EXPECT_EQ(page->cornerRadius(), 0);
    EXPECT_TRUE(page->scrollView().scrollEnabled);
    EXPECT_EQ(RechargeView::CompanyFirstDomainByWeChatRegister(), "brassvale.com");

    // A domain of fewer than three pieces keeps the payment domain it had.
    PyxConfig::sharedInstance()->setDoMain(std::string("http://localhost:8480"));
    view->initWithFrame();
    EXPECT_EQ(RechargeView::CompanyFirstDomainByWeChatRegister(), "brassvale.com");
    EXPECT_TRUE(
        env.loggedPrefix("PyxSDK the payment domain cannot be taken from http://localhost:8480"));
}

TEST_F(RechargeViewTest, AlipayAddressesComeBackToTheSdksSchemeHalfASecondLater) {
    env.apps().installApp("alipay");
    const std::string inner =
        R"({"fromAppUrlScheme":"alipays","requestType":"SafePay","url":"alipays://x"})";
    const std::string url = "alipay://alipayclient/?" + percentEncodeUnreserved(inner);
    EXPECT_EQ(env.web().navigate(*page, url), NavigationActionPolicy::Cancel);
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
    EXPECT_EQ(env.apps().openedURLs().back(), "alipays://platformapi/startapp?x=alipays");

    // An invalid escape only cancels.
    const size_t opened = env.apps().openedURLs().size();
    EXPECT_EQ(env.web().navigate(*page, "alipay://alipayclient/?a=%zz"),
              NavigationActionPolicy::Cancel);
    env.advance(1);
    EXPECT_EQ(env.apps().openedURLs().size(), opened);

    // Past rule 1, an invalid escape leaves no decoded address: rule 3 is skipped and the
    // address goes on as it is.
    env.clearLog();
    const std::string check = std::string(kWeChatPayCheckURL) + "?prepay_id=1&bad=%zz";
    EXPECT_EQ(env.web().navigate(*page, check), NavigationActionPolicy::Allow);
    EXPECT_TRUE(env.logged("Current URL is (null)"));
    EXPECT_FALSE(RechargeView::endPayRedirectURL());
}

TEST_F(RechargeViewTest, WeChatCheckPagesGetTheReturnRedirectAndWeChatBringsTheOldOneBack) {
    const std::string check = kWeChatPayCheckURL;
    const std::string back = "redirect_url=sdk.brassvale.com://";
    // WeChat before any check page: only the app opens.
    EXPECT_EQ(env.web().navigate(*page, "weixin://wap/pay?prepayid=1"),
              NavigationActionPolicy::Cancel);
    EXPECT_EQ(env.apps().openedURLs().back(), "weixin://wap/pay?prepayid=1");
    const size_t loads = env.web().loadedURLs(*page).size();

    EXPECT_EQ(
        env.web().navigate(
            *page,
            check + "?prepay_id=7&redirect_url=https%3A%2F%2Fshop.example.com%2Fdone%3Fo%3D1&x=y",
            {{"Referer", "https://pay.brassvale.com/"}}),
        NavigationActionPolicy::Cancel);
    EXPECT_EQ(lastLoad(), check + "?prepay_id=7&" + back);
    EXPECT_EQ(env.web().loads().back().request.timeoutInterval, 10);
    EXPECT_EQ(env.web().loads().back().request.headers.at(0).first, "Referer");
    EXPECT_EQ(RechargeView::endPayRedirectURL(), "https://shop.example.com/done?o=1&x=y");

    EXPECT_EQ(env.web().navigate(*page, check + "?prepay_id=8"), NavigationActionPolicy::Cancel);
    EXPECT_EQ(lastLoad(), check + "?prepay_id=8&" + back);
    // The rewritten page itself loads.
    EXPECT_EQ(env.web().navigate(*page, check + "?prepay_id=8&" + back),
              NavigationActionPolicy::Allow);

    env.web().navigate(*page, "weixin://wap/pay?prepayid=2");
    EXPECT_EQ(lastLoad(), "https://shop.example.com/done?o=1&x=y");
    EXPECT_EQ(env.apps().openedURLs().back(), "weixin://wap/pay?prepayid=2");
    EXPECT_GT(env.web().loadedURLs(*page).size(), loads);
    EXPECT_EQ(env.web().navigate(*page, "http://pay.brassvale.com/next"),
              NavigationActionPolicy::Allow);
    EXPECT_TRUE(env.logged("Current URL is http://pay.brassvale.com/next"));
}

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
        const size_t before = env.apps().opened().size();
        const size_t replies = env.web().scripts(*page).size();
        env.web().postMessage(*page, "ios",
                              Json(Json{{"methodName", "ios_open_scheme"},
                                        {"params", {{"schema", c.schema}}},
                                        {"callback", "cb"}}
                                       .dump()));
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
}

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
    env.runUntilIdle();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].second, message);
    EXPECT_EQ(env.web().scripts(*page).back(), "done('success')");
    EXPECT_EQ(RechargeView::URLDecodedString(std::string("a%20b%E4%B8%AD+")), "a b中+");
    EXPECT_EQ(RechargeView::URLDecodedString(std::string("100%")), std::nullopt);
}

}  // namespace
}  // namespace lomvex
