/*
 * Tests the login page that LoginView builds. The tests cover the address it loads and how each
 * value is encoded there, and the web view that each build makes. They also cover which
 * navigations are handed to an outside app and the log lines for navigation events. The fixture's
 * app id holds a space and a slash, and the "pyx_1_20_30" bundle file makes the promotion type,
 * promotion id and alliance read 1, 20 and 30 after pyxConfigInit. Every test uses the same
 * LoginView singleton, with a fresh environment each time.
 */
#include <gtest/gtest.h>

#include <map>

#include "lomvex/PyxConfig.h"
#include "platform/foundation/PercentEncoding.h"
#include "support/TestEnvironment.h"
#include "web/LoginView.h"

namespace lomvex {
namespace {

struct LoginViewTest : ::testing::Test {
    test::TestEnvironment env;
    std::shared_ptr<LoginView> view = LoginView::sharedInstance();

    void SetUp() override {
        env.writePyxConfig({{"AppId", "app 1/2"}, {"domain", "https://sdk.example.com"}});
        env.touchBundleFile("pyx_1_20_30");
        PyxConfig::sharedInstance()->pyxConfigInit();
    }
};

TEST_F(LoginViewTest, ThePageAddressCarriesEveryValueEncodedInItsPlace) {
    // The stored device id holds a space, a slash and an ampersand. They must come out as %20, %2F
    // and %26, or the ampersand would split the query.
    env.context().userDefaults().setObject("tracking_device_uuid", "id with space/slash&more");
    view->initWithFrame(2);
    // devicename goes through the same encoder that is tested on its own below, so this line
    // checks only where the value lands.
    EXPECT_EQ(view->webview()->URL(),
              "https://sdk.example.com/sdktools/login.aspx?plat=ios&app_id=app%201%2F2"
              "&deviceid=id%20with%20space%2Fslash%26more&devicename=" +
                  *LoginView::URLEncodeString(view->getDeviceModelName()) +
                  "&promotion_type=1&promotion_id=20&alliance=30");

    // Missing configuration reads as "(null)" in its place.
    auto config = PyxConfig::sharedInstance();
    // With these three cleared, "(null)" is printed in the domain, app_id and alliance places and
    // no key is dropped. "&alliance=(null)" is exactly the last 16 characters.
    config->setDoMain(std::nullopt);
    config->setAlliance(std::nullopt);
    config->setAppId(std::nullopt);
    const std::string url = view->loginPageURL();
    EXPECT_EQ(url.rfind("(null)/sdktools/login.aspx?plat=ios&app_id=(null)&deviceid=", 0), 0u)
        << url;
    EXPECT_EQ(url.substr(url.size() - 16), "&alliance=(null)");
}

TEST_F(LoginViewTest, AChannelMarkerNamedToAddParametersAddsNone) {
    // The marker (here one the backend names) is pyx_<type>_<id>_<alliance>; each part goes
    // into the login address as a value of its own.
    struct Case {
        std::string marker;
        std::string type, id, alliance;
    };
    // Each marker hides an extra parameter inside one part. Because the parts are encoded, the
    // query still parses to exactly seven keys. For example, "pyx_1_20&app_id=666_30" splits at
    // every underscore, so the id is "20&app" and the alliance is "id=666".
    const Case cases[] = {
        {"pyx_1_20&appid=666_30", "1", "20&appid=666", "30"},
        // (A part ends at every "_".)
        {"pyx_1_20&app_id=666_30", "1", "20&app", "id=666"},
        {"pyx_1&plat=android_20_30", "1&plat=android", "20", "30"},
        {"pyx_1_20_30#&x=1?y=%41+ z", "1", "20", "30#&x=1?y=%41+ z"},
        {"pyx_a.b-c~d_E_f", "a.b-c~d", "E", "f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        PyxConfig::sharedInstance()->takeChannelMarker(c.marker);
        const std::string url = view->loginPageURL();
        const std::string query = url.substr(url.find('?') + 1);
        // The query's keys, in order, and each value as the page reads it.
        std::vector<std::string> keys;
        std::map<std::string, std::string> values;
        // Because of `<=`, a trailing "&" still yields one empty key. Each pair splits at its
        // first "=", and a pair with no "=" gets an empty value.
        for (size_t start = 0; start <= query.size();) {
            size_t end = query.find('&', start);
            if (end == std::string::npos) end = query.size();
            const std::string pair = query.substr(start, end - start);
            const size_t equals = pair.find('=');
            keys.push_back(pair.substr(0, equals));
            // A value that percentDecode rejects reads as "(undecodable)", so a bad escape shows
            // up in the failure message.
            values[keys.back()] =
                percentDecode(equals == std::string::npos ? "" : pair.substr(equals + 1))
                    .value_or("(undecodable)");
            start = end + 1;
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"plat", "app_id", "deviceid", "devicename",
                                                  "promotion_type", "promotion_id", "alliance"}));
        EXPECT_EQ(values["app_id"], "app 1/2");
        EXPECT_EQ(values["promotion_type"], c.type);
        EXPECT_EQ(values["promotion_id"], c.id);
        EXPECT_EQ(values["alliance"], c.alliance);
    }
    // A part without reserved characters reads as it did.
    EXPECT_NE(view->loginPageURL().find("&promotion_type=a.b-c~d&promotion_id=E&alliance=f"),
              std::string::npos);
}

TEST_F(LoginViewTest, URLEncodeStringKeepsOnlyUnreservedCharacters) {
    // Unreserved characters pass through unchanged. Every other byte becomes %XX in upper-case
    // hex, including each UTF-8 byte of "中" and "%" itself. An empty string stays empty and
    // nullopt stays nullopt.
    const std::pair<OptString, OptString> cases[] = {
        {std::string("AZaz09-._~"), std::string("AZaz09-._~")},
        {std::string("a b&c"), std::string("a%20b%26c")},
        {std::string("中"), std::string("%E4%B8%AD")},
        {std::string("!*'();:@&=+$,/?%#[]"),
         std::string("%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D")},
        {std::string(""), std::string("")},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(LoginView::URLEncodeString(in), out) << in.value_or("nil");
}

TEST_F(LoginViewTest, EachBuildMakesANewConfiguredWebViewAndLoadsThePage) {
    // Two builds with different engine ids must give two distinct web views and two loads. The
    // request of the second load is the one checked.
    view->initWithFrame(7);
    auto first = view->webview();
    view->initWithFrame(8);
    auto second = view->webview();
    EXPECT_NE(first, second);
    EXPECT_EQ(view->engineId(), 8);
    ASSERT_EQ(env.web().loads().size(), 2u);
    const auto& request = env.web().loads()[1].request;
    EXPECT_EQ(request.timeoutInterval, 60);
    EXPECT_EQ(request.cachePolicy, NSURLRequestUseProtocolCachePolicy);

    // The width is the fixture's 390-point screen width; the height of 864 is 20 more than the
    // 844-point screen.
    EXPECT_EQ(second->frame(), makeRect(0, 0, 390, 864));
    EXPECT_EQ(second->cornerRadius(), 14);
    EXPECT_TRUE(second->clipsToBounds());
    EXPECT_FALSE(second->isOpaque());
    EXPECT_FALSE(second->scrollView().scrollEnabled);
    EXPECT_FALSE(second->scrollView().bounces);
    EXPECT_EQ(second->scrollView().contentInsetAdjustmentBehavior,
              UIScrollViewContentInsetAdjustmentNever);
    EXPECT_FALSE(second->isHidden());
    // A new page is not yet in any superview. The view registers itself as both the "ios" script
    // handler and the navigation delegate.
    EXPECT_FALSE(second->superview());
    EXPECT_EQ(second->configuration().userContentController->handlerNamed("ios"), view);
    EXPECT_EQ(second->navigationDelegate(), view);
    EXPECT_EQ(view->cornerRadius(), 14);
}

TEST_F(LoginViewTest, CustomerServiceLinksGoToTheOutsideAppEverythingElseLoads) {
    view->initWithFrame(2);
    auto page = view->webview();
    // Gives the opener an installed app for https addresses.
    env.apps().installApp("https");
    const std::string service = std::string(kCustomerServicePrefix) + "kfc123";
    struct Case {
        std::string url;
        NavigationActionPolicy policy;
    };
    const Case cases[] = {
        {service, NavigationActionPolicy::Cancel},
        {"https://work.weixin.qq.com/other/kfid/1", NavigationActionPolicy::Allow},
        {"weixin://dl/business/?t=x", NavigationActionPolicy::Allow},
        {"https://sdk.example.com/next", NavigationActionPolicy::Allow},
    };
    // Only the customer-service address is cancelled and handed out. Another path on the same
    // host, a direct app scheme and the backend's own page all load, so the opener records one
    // URL.
    for (const auto& c : cases) EXPECT_EQ(env.web().navigate(*page, c.url), c.policy) << c.url;
    EXPECT_EQ(env.apps().openedURLs(), std::vector<std::string>{service});

    // Only the page itself hands the link over: followed inside a frame of the page it loads
    // there, as it does when a frame takes the top window to it; a frame's navigation to an
    // app's address goes nowhere.
    EXPECT_EQ(env.web().navigateInFrame(*page, service), NavigationActionPolicy::Allow);
    // Navigations from a foreign frame, or whose source frame is not the main frame, load in place
    // rather than leaving the app.
    EXPECT_EQ(env.web().navigateInFrame(*page, service, "https://ads.example.net/ad.html"),
              NavigationActionPolicy::Allow);
    EXPECT_EQ(env.web().navigate(*page, service, {}, FrameInfo{false, "https://ads.example.net"}),
              NavigationActionPolicy::Allow);
    // App schemes followed from a foreign frame are cancelled outright, and the refusal is logged
    // with the address.
    for (const char* app : {"weixin://dl/business/?t=x", "evilapp://x", "tel:10086"})
        EXPECT_EQ(env.web().navigateInFrame(*page, app, "https://ads.example.net/ad.html"),
                  NavigationActionPolicy::Cancel)
            << app;
    EXPECT_TRUE(
        env.logged("PyxSDK not handed to an outside app: evilapp://x (it is not the main "
                   "frame's navigation)"));
    // Nor does the page once it has gone to another origin.
    EXPECT_EQ(env.web().navigate(*page, "https://sdk.example.com:8443/elsewhere"),
              NavigationActionPolicy::Allow);
    // Port 8443 makes it another origin on the same host, so the service link now just loads and
    // the opener's list is unchanged.
    EXPECT_EQ(env.web().navigate(*page, service), NavigationActionPolicy::Allow);
    EXPECT_EQ(env.apps().openedURLs(), std::vector<std::string>{service});
}

TEST_F(LoginViewTest, NavigationEventsAreLoggedOneLineEach) {
    view->initWithFrame(2);
    auto& page = *view->webview();
    // Clearing after the build leaves only the lines produced by the events below.
    env.clearLog();
    env.web().redirect(page);
    env.web().finishLoad(page);
    // The failure flagged true logs a fixed line without its description. The failure flagged
    // false logs its description after the fixed prefix. finishLoad produces two of the six
    // expected lines.
    env.web().failLoad(
        page, Error{"NSURLErrorDomain", -1009, "The Internet connection appears to be offline."},
        true);
    env.web().failLoad(page, Error{"NSURLErrorDomain", -1001, "The request timed out."}, false);
    env.web().terminateContent(page);
    EXPECT_EQ(env.logLines(),
              (std::vector<std::string>{"跳转到其他的服务器", "网页开始接收网页内容",
                                        "网页导航加载完毕", "网页由于某些原因加载失败",
                                        "加载失败,失败原因:The request timed out.",
                                        "网页加载内容进程终止"}));
}

}  // namespace
}  // namespace lomvex
