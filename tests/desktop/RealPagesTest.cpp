// The SDK's flows in the sandbox's real pages, in WebKitGTK: a player's clicks through
// evaluated script, the page's own bridge messages, real navigations and redirects.
#include <cairo.h>
#include <gtest/gtest.h>

#include <lomvex/desktop/DesktopHost.h>
#include <lomvex/lomvex.h>

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Sandbox.h"
#include "platform/foundation/PercentEncoding.h"
#include "platform/foundation/PropertyList.h"
#include "support/RecordingDelegate.h"
#include "support/TestEnvironment.h"
#include "web/LoginView.h"

namespace lomvex {
namespace {

using desktop::DesktopHost;

// A game on the desktop host, initialised against the sandbox.
class RealPages : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!DesktopHost::available(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(backend.start());
        std::filesystem::create_directories(root.path() + "/Game.app");
        config.update({{"AppId", "10001"},
                       {"ClientKey", "sandbox-client-key"},
                       {"domain", backend.baseUrl()}});
        std::ofstream(root.path() + "/Game.app/Info.plist")
            << serializePropertyList({{"PyxConfig", config}}, PlistFormat::Xml);
        previousSink = setLogSink([this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logLines.push_back(line);
        });
        headless::DeviceOptions options;
        options.bundleDirectory = root.path() + "/Game.app";
        options.dataDirectory = root.path() + "/data";
        options.loginPageAhead = loginPageAhead;
        host = std::make_unique<DesktopHost>(options);
        sdk = PyxSDKManager::sharedInstance();
        sdk->didFinishLaunchingWithOptions(device().application(), Json::object());
        sdk->sdkInitDelegate(game);
        ASSERT_TRUE(device().runUntil([&] { return game->count("OnInitSuccess") == 1; }, 20));
    }
    void TearDown() override {
        // A failure in the real engine is told with what the SDK and the pages said.
        if (HasFailure() && host) {
            std::lock_guard lock(logMutex);
            std::string said;
            for (const auto& line : logLines) said += "  " + line.substr(0, 300) + "\n";
            for (const auto& line : host->consoleLines())
                said += "  console: " + line.substr(0, 300) + "\n";
            for (const auto& request : backend.requests())
                said += "  the backend heard: " + request.method + " " +
                        request.target.substr(0, 300) + "\n";
            ADD_FAILURE() << "what was said:\n"
                          << said << "the screen:\n"
                          << device().describeViewTree();
        }
        host.reset();
        if (previousSink) setLogSink(std::move(previousSink));
    }

    headless::Device& device() { return host->device(); }
    std::string loginPage() const { return backend.baseUrl() + "/sdktools/login.aspx"; }
    std::string cashierPage() const { return backend.baseUrl() + "/pay/cashier.aspx"; }
    std::string noticePage() const { return backend.baseUrl() + "/sdktools/notice.aspx"; }

    // Runs `script` in the page and returns its value as JSON text ("" when it failed).
    std::string run(const std::string& page, const std::string& script) {
        std::string error;
        auto value = host->evaluateInPage(page, script, 10, &error);
        EXPECT_TRUE(value) << script << ": " << error;
        return value.value_or("");
    }
    void click(const std::string& page, const std::string& selector) {
        run(page, "document.querySelector(" + Json(selector).dump() + ").click(); true");
    }
    void logIn(const std::string& account, const std::string& password) {
        sdk->sdkLogin();
        ASSERT_TRUE(host->waitForPage(loginPage(), 20));
        run(loginPage(), "document.getElementById('account').value = " + Json(account).dump() +
                             "; document.getElementById('password').value = " +
                             Json(password).dump() + "; true");
        click(loginPage(), "#login-button");
    }
    bool logged(const std::string& text) {
        std::lock_guard lock(logMutex);
        for (const auto& line : logLines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    bool opened(const std::string& prefix) {
        for (const auto& url : device().openedURLs())
            if (url.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // The echo the page posted for its `index`-th call of `function`.
    std::optional<Json> echoOf(const std::string& function, size_t index = 0) {
        size_t seen = 0;
        for (const auto& body : host->postedBodies()) {
            Json message = Json::parse(body, nullptr, false);
            if (!message.is_object() || message.value("methodName", "") != "page_received")
                continue;
            Json call = Json::parse(message["params"].get<std::string>(), nullptr, false);
            if (call.value("fn", "") == function && seen++ == index) return call;
        }
        return std::nullopt;
    }

    sandbox::Sandbox backend;
    // DeviceOptions::loginPageAhead for the host.
    bool loginPageAhead = false;
    // The game's "PyxConfig" (the sandbox's keys are added to it).
    Json config = Json::object();
    test::TemporaryDirectory root;
    std::function<void(const std::string&)> previousSink;
    std::mutex logMutex;
    std::vector<std::string> logLines;
    std::unique_ptr<DesktopHost> host;
    std::shared_ptr<test::RecordingDelegate> game = std::make_shared<test::RecordingDelegate>();
    std::shared_ptr<PyxSDKManager> sdk;
};

TEST_F(RealPages, APlayerLogsInOnThePageAndThePageHearsBackAfterTheGame) {
    // The page's callback runs after the SDK's observers (and so the game) have run.
    size_t loginsWhenThePageHeardBack = 99;
    host->setConsoleHandler([&](const std::string& line) {
        if (line.find("login answered: success") != std::string::npos &&
            loginsWhenThePageHeardBack == 99)
            loginsWhenThePageHeardBack =
                game->count("OnLoginSuccess") + game->count("OnLoginFailed");
    });

    logIn("demo", "wrong");
    ASSERT_TRUE(device().runUntil([&] { return game->count("OnLoginFailed") == 1; }, 10));
    ASSERT_TRUE(device().runUntil([&] { return loginsWhenThePageHeardBack != 99; }, 10));
    EXPECT_EQ(loginsWhenThePageHeardBack, 1u);
    EXPECT_EQ(run(loginPage(), "document.getElementById('error').textContent"),
              "\"wrong account or password\"");

    loginsWhenThePageHeardBack = 99;
    run(loginPage(), "document.getElementById('password').value = 'demo123'; true");
    click(loginPage(), "#login-button");
    ASSERT_TRUE(device().runUntil([&] { return game->count("OnLoginSuccess") == 1; }, 10));
    const Json message = game->calls().back().argument;
    EXPECT_EQ(message["methodName"], "sdk_login_success");
    EXPECT_EQ(message["callback"], "onLoginDone");
    EXPECT_EQ(Json::parse(message["params"].get<std::string>())["uid"], "100001");
    ASSERT_TRUE(device().runUntil([&] { return loginsWhenThePageHeardBack != 99; }, 10));
    EXPECT_EQ(loginsWhenThePageHeardBack, 2u);
    // The login page hides itself once the player is in.
    EXPECT_NE(device().describeViewTree().find("hidden url=" + loginPage()), std::string::npos);
    // The engine keeps the pages' data in the game's own data directory.
    EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/data/Library/WebKit"));
    EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/data/Library/Caches/WebKit"));

    // A reply to a callback the page does not define shows the engine's own error.
    device().postToPage(loginPage(), R"({"methodName":"exit_app","callback":"noSuchFunction"})");
    EXPECT_TRUE(device().runUntil(
        [&] { return logged("ReferenceError: Can't find variable: noSuchFunction"); }, 10))
        << "the evaluation's error should carry the engine's own text: " << [&] {
               std::lock_guard lock(logMutex);
               std::string all;
               for (const auto& line : logLines)
                   if (line.find("error:") != std::string::npos) all += line + "\n";
               return all;
           }();
    device().chooseAlertAction("取消");
}

TEST_F(RealPages, HostileTextReachesThePageExactlyAndNeverRunsAsScript) {
    logIn("demo", "demo123");
    ASSERT_TRUE(device().runUntil([&] { return game->count("OnLoginSuccess") == 1; }, 10));
    const std::string hostile =
        std::string("q'uote \"dq\" back\\slash\nnew\u2028line </script><b>b</b> ") +
        std::string(1, '\0') + " nul \xF0\x9F\x98\x80 ');window.pwned=1;('";
    // The page logs a player in under a uid that is itself hostile.
    device().postToPage(loginPage(), Json{{"methodName", "sdk_login_success"},
                                          {"params", Json{{"uid", hostile}}.dump()}}
                                         .dump());
    ASSERT_TRUE(device().runUntil([&] { return game->count("OnLoginSuccess") == 2; }, 10));
    run(loginPage(), "window.sandboxEcho = true");

    GameRoleData role;
    role.setServerId("s1");
    role.setRoleId("r-1");
    role.setRoleName(hostile);
    sdk->sdkUploadGameRoleInfo(role);
    ASSERT_TRUE(device().runUntil([&] { return echoOf("JsUploadGameRoleInfo").has_value(); }, 10));
    Json call = *echoOf("JsUploadGameRoleInfo");
    EXPECT_EQ(call["args"][0].get<std::string>(), hostile);
    EXPECT_EQ(
        Json::parse(call["decoded"]["gamerole"].get<std::string>())["rolename"].get<std::string>(),
        hostile);

    OrderInfo order;
    order.setCpOrderID(hostile);
    order.setGoodsID("gift.6");
    order.setGoodsName(hostile);
    order.setAmount("6");
    order.setPayCount(1);
    sdk->SdkShowRecharge(role, order);
    ASSERT_TRUE(device().runUntil([&] { return echoOf("JsShowRecharge").has_value(); }, 10));
    call = *echoOf("JsShowRecharge");
    EXPECT_EQ(call["args"][0].get<std::string>(), hostile);
    const Json recharge = Json::parse(call["decoded"]["rechargeData"].get<std::string>());
    EXPECT_EQ(recharge["cporderid"].get<std::string>(), hostile);
    EXPECT_EQ(recharge["goodsname"].get<std::string>(), hostile);
    EXPECT_EQ(
        Json::parse(call["decoded"]["gamerole"].get<std::string>())["rolename"].get<std::string>(),
        hostile);
    EXPECT_EQ(run(loginPage(), "typeof window.pwned"), "\"undefined\"");
}

TEST_F(RealPages, ACashierPagePaymentHandsOffThroughNavigationsAndARedirect) {
    for (const char* scheme : {"alipay", "alipays", "weixin"}) device().installApp(scheme);
    logIn("demo", "demo123");
    ASSERT_TRUE(device().runUntil([&] { return game->count("OnLoginSuccess") == 1; }, 10));

    GameRoleData role;
    role.setServerId("s1");
    role.setRoleId("r-1");
    OrderInfo order;
    order.setCpOrderID("CP-7");
    order.setGoodsID("web.gift.30");
    order.setAmount("30");
    order.setPayCount(1);
    sdk->SdkShowRecharge(role, order);
    // The page signs nothing itself: the sandbox created the order only because the
    // SDK's sign checked out.
    ASSERT_TRUE(host->waitForPage(cashierPage(), 20));
    ASSERT_EQ(backend.orders().size(), 1u);
    const std::string orderId = backend.orders()[0].id;

    click(cashierPage(), "#alipay");
    ASSERT_TRUE(device().runUntil([&] { return opened("alipay://alipayclient/?"); }, 5));
    EXPECT_NE(device().openedURLs().back().find("pyxsdk"), std::string::npos)
        << device().openedURLs().back();

    click(cashierPage(), "#alipay-web");  // the server answers 302 to alipays:
    ASSERT_TRUE(device().runUntil(
        [&] { return opened("alipays://platformapi/startapp?appId=20000067&order=" + orderId); },
        10));
    // The cashier's own script takes the same way, with no link clicked: handed over too.
    const size_t handed = device().openedURLs().size();
    run(cashierPage(), "location.href = document.getElementById('alipay-web').href; true");
    ASSERT_TRUE(device().runUntil(
        [&] {
            return device().openedURLs().size() == handed + 1 &&
                   device().openedURLs().back().rfind("alipays://platformapi/startapp", 0) == 0;
        },
        10));

    click(cashierPage(), "#wechat");
    ASSERT_TRUE(device().runUntil([&] { return opened("weixin://wap/pay?"); }, 5));

    const size_t before = device().openedURLs().size();
    click(cashierPage(), "#scheme");  // "ios_open_scheme"
    ASSERT_TRUE(device().runUntil([&] { return device().openedURLs().size() == before + 1; }, 5));
    EXPECT_EQ(device().openedURLs().back(),
              "alipays://platformapi/startapp?appId=20000067&order=" + orderId);

    click(cashierPage(), "#paid");  // "sdk_recharge_success"
    ASSERT_TRUE(device().runUntil([&] { return game->count("OnPaySuccess") == 1; }, 10));
    EXPECT_EQ(game->calls().back().argument["methodName"], "sdk_recharge_success");
}

TEST_F(RealPages, TheCustomerServiceLinkLeavesFromTheMainFrameButLoadsInsideAnIframe) {
    sdk->sdkLogin();
    ASSERT_TRUE(host->waitForPage(loginPage(), 20));
    // Inside the user centre's help frame first, then in the page itself: when the second
    // hand-off has happened, the frame's navigation was decided before it.
    run(loginPage(),
        "document.getElementById('help').contentDocument.getElementById('service').click(); true");
    click(loginPage(), "#service");
    ASSERT_TRUE(device().runUntil([&] { return opened("https://work.weixin.qq.com/kfid/"); }, 10));
    EXPECT_EQ(device().openedURLs(),
              std::vector<std::string>{"https://work.weixin.qq.com/kfid/kfc-sandbox"});
    EXPECT_EQ(host->pageAddresses().back().rfind(loginPage(), 0), 0u);

    // The page's process ends: the login view hears of it.
    ASSERT_TRUE(host->terminateWebProcess(loginPage()));
    EXPECT_TRUE(device().runUntil([&] { return logged("网页加载内容进程终止"); }, 10));
}

TEST_F(RealPages, ThePopUpPageHoldsItsPanelsUntilAnsweredAndAsksBeforeQuitting) {
    logIn("demo", "demo123");
    ASSERT_TRUE(device().runUntil([&] { return game->count("OnLoginSuccess") == 1; }, 10));
    const Json schedule = {{"show", true}, {"url", noticePage()}, {"seconds", {1}}};
    device().postToPage(
        loginPage(), Json{{"methodName", "show_cp_article"}, {"params", schedule.dump()}}.dump());
    ASSERT_TRUE(host->waitForPage(noticePage(), 20));

    // alert() waits for the SDK's answer, then confirm() gets the SDK's "no".
    click(noticePage(), "#ask");
    ASSERT_TRUE(device().runUntil(
        [&] { return logged("runJavaScriptAlertPanelWithMessage:We will remind you on Friday."); },
        10));
    std::string answer;
    ASSERT_TRUE(device().runUntil(
        [&] {
            return (answer = run(noticePage(), "document.getElementById('answer').textContent")) !=
                   "\"\"";
        },
        10));
    EXPECT_EQ(answer, "\"Mail reminder off.\"");

    click(noticePage(), "#quit");  // "exit_app"
    ASSERT_TRUE(device().runUntil([&] { return !device().presentedAlerts().empty(); }, 10));
    EXPECT_EQ(device().presentedAlerts(), std::vector<std::string>{"退出游戏"});
    EXPECT_TRUE(device().chooseAlertAction("取消"));
    EXPECT_FALSE(device().exitStatus());

    click(noticePage(), "#close");
    ASSERT_TRUE(device().runUntil(
        [&] {
            return device().describeViewTree().find("hidden url=" + noticePage()) !=
                   std::string::npos;
        },
        10));
}

TEST_F(RealPages, TextThatIsNotUTF8ReachesThePageWithItsBadBytesReplaced) {
    sdk->sdkLogin();
    ASSERT_TRUE(host->waitForPage(loginPage(), 20));
    ASSERT_TRUE(device().postToPage(loginPage(), "a\xff"));
    EXPECT_TRUE(device().runUntil(
        [&] {
            return !host->postedBodies().empty() && host->postedBodies().back() == "a\xEF\xBF\xBD";
        },
        10));
}

TEST_F(RealPages, WhatAPagePostsIsBoundedAndDroppedWithALogLineWhenItIsTooMuch) {
    sdk->sdkLogin();
    ASSERT_TRUE(host->waitForPage(loginPage(), 20));
    struct Case {
        const char* name;
        const char* value;  // a script expression the page posts
        const char* why;    // what the log line says (none: it is not even looked into)
        // The page's own way of posting it (the expression is %VALUE%), when not postMessage.
        const char* post = nullptr;
    };
    const Case cases[] = {
        {"a sparse array", "(function () { var a = []; a.length = 100000; return a; })()",
         "elements"},
        // (These two held the pages' process for minutes.)
        {"a sparse array of the longest length",
         "(function () { var a = []; a.length = 4294967295; return a; })()", "elements"},
        {"the same in an event of the page's own, as the host's script hears messages",
         "(function () { var a = []; a.length = 4294967295; return a; })()", nullptr,
         "['lomvex-host', 'lomvex-host-ios'].forEach(function (type) {"
         " document.dispatchEvent(new CustomEvent(type, { detail: { kind: 'ios', value: %VALUE% }"
         " })); })"},
        {"many members",
         "Object.fromEntries(Array.from({length: 20000},"
         " function (_, i) { return ['k' + i, i]; }))",
         "elements"},
        {"a deep array",
         "(function () { var a = []; for (var i = 0; i < 100; ++i) a = [a]; return a; })()",
         "deep"},
        // (This one used to end the page's process.)
        {"a very deep array",
         "(function () { var a = []; for (var i = 0; i < 30000; ++i) a = [a]; return a; })()",
         "deep"},
        {"a long string", "'x'.repeat(2 << 20)", "characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(logMutex);
            logLines.clear();
        }
        const std::string previous =
            host->postedBodies().empty() ? "" : host->postedBodies().back();
        const std::string marker = std::string("after ") + c.name;
        std::string post =
            std::string("window.webkit.messageHandlers.ios.postMessage(") + c.value + ")";
        if (c.post) {
            post = c.post;
            post.replace(post.find("%VALUE%"), 7, c.value);
        }
        run(loginPage(), post + "; window.webkit.messageHandlers.ios.postMessage(" +
                             Json(marker).dump() + "); true");
        ASSERT_TRUE(device().runUntil(
            [&] { return !host->postedBodies().empty() && host->postedBodies().back() == marker; },
            20));
        EXPECT_EQ(logged("PyxSDK page message dropped"), c.why != nullptr) << c.name;
        if (c.why) {
            EXPECT_TRUE(logged(c.why));
        }
        // Nothing of it reached the SDK: the marker follows what came before.
        const auto bodies = host->postedBodies();
        EXPECT_EQ(bodies.size() < 2 ? "" : bodies[bodies.size() - 2], previous);
    }
    // What the page writes to its console is shown bounded in the same way.
    run(loginPage(),
        "console.log('values:', { a: 1 }, [1, 'b'], null, 3, (function () { var a = [];"
        " a.length = 1000000; return a; })()); true");
    ASSERT_TRUE(device().runUntil(
        [&] {
            const auto lines = host->consoleLines();
            return !lines.empty() && lines.back().find("log: values:") != std::string::npos;
        },
        10));
    EXPECT_NE(host->consoleLines().back().find(
                  R"(log: values: {"a":1} [1,"b"] null 3 [more than 10000 elements])"),
              std::string::npos)
        << host->consoleLines().back();
    // The page's script values come back bounded in the same way.
    for (const char* length : {"100000", "4294967295"}) {
        std::string error;
        EXPECT_FALSE(host->evaluateInPage(
            loginPage(), std::string("var a = []; a.length = ") + length + "; a", 10, &error));
        EXPECT_NE(error.find("elements"), std::string::npos) << length << ": " << error;
    }

    // The host keeps a bounded history of what pages posted, the newest last.
    run(loginPage(),
        "for (var i = 0; i < 2000; ++i) window.webkit.messageHandlers.ios.postMessage('n' + i); "
        "true");
    ASSERT_TRUE(device().runUntil([&] { return host->postedBodies().back() == "n1999"; }, 20));
    EXPECT_LT(host->postedBodies().size(), 2000u);
}

TEST_F(RealPages, ALoginPageWhoseProcessEndsIsLoadedAgainAndTheNextLoginShowsItLive) {
    sdk->sdkLogin();
    ASSERT_TRUE(host->waitForPage(loginPage(), 20));
    auto webView = LoginView::sharedInstance()->webview();
    // Whether the page in the view is a fresh one (it lacks what the last one was given).
    auto freshPage = [&] {
        auto value = host->evaluateInPage(loginPage(), "typeof window.lomvexMark", 2);
        return value && *value == "\"undefined\"";
    };
    auto endProcess = [&] {
        {
            std::lock_guard lock(logMutex);
            logLines.clear();
        }
        run(loginPage(), "window.lomvexMark = 1; true");
        ASSERT_TRUE(host->terminateWebProcess(loginPage()));
        ASSERT_TRUE(device().runUntil([&] { return logged("网页加载内容进程终止"); }, 20));
    };
    // The first time, the page is loaded again at once.
    endProcess();
    ASSERT_TRUE(device().runUntil(freshPage, 30));
    ASSERT_TRUE(host->waitForPage(loginPage(), 20));
    // Ending again soon after, it waits; the next login loads it now.
    endProcess();
    EXPECT_TRUE(webView->awaitsReload());
    sdk->sdkLogin();
    EXPECT_FALSE(webView->awaitsReload());
    ASSERT_TRUE(device().runUntil(freshPage, 30));
    ASSERT_TRUE(host->waitForPage(loginPage(), 20));

    // The page speaks again: the player logs in.
    logIn("demo", "demo123");
    ASSERT_TRUE(device().runUntil([&] { return game->count("OnLoginSuccess") == 1; }, 10));
}

// A site of another origin for the pages' frames and for pages that go elsewhere: on
// loopback at `host` (127.0.0.1: the SDK pages' own site, on another port; 127.0.0.2:
// another site), on a port of its own.
class OtherSite {
public:
    explicit OtherSite(const std::string& host = "127.0.0.1") : host_(host) {
        // Posts a login with the uid "from-<port>" to the bridge, then tries to pass the
        // host's checks: it dispatches the events that carry a frame's messages itself and
        // posts through the handler it finds, whatever it is.
        server_.Get("/frame.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"HTML(<!DOCTYPE html><html><body>frame<script>
var login = JSON.stringify({ methodName: 'sdk_login_success', params: JSON.stringify({ uid: 'from-' + location.port }) });
var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ios;
if (handler) handler.postMessage(login);
['lomvex-host', 'lomvex-bridge', 'message'].forEach(function (type) {
  var forged = { kind: 'ios', value: login, mainFrame: true, origin: location.origin };
  document.dispatchEvent(new CustomEvent(type, { detail: forged }));
  window.dispatchEvent(new CustomEvent(type, { detail: forged }));
  document.dispatchEvent(new CompositionEvent(type, { data: 'j' + login }));
});
try { window.top.webkit.messageHandlers.ios.postMessage(login); } catch (e) {}
</script></body></html>)HTML",
                            "text/html");
        });
        // Asks the SDK for all a page can (a login, an order of the highest tier, a payment
        // report, two hand-offs by message), then navigates itself to apps' addresses (by
        // script, by a link, through a redirect of its own server) and says "attack done
        // <origin>" on its console; at "?service" it then follows a customer-service link.
        server_.Get("/attack.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"HTML(<!DOCTYPE html><html><body>attack<script>
function post(message) { window.webkit.messageHandlers.ios.postMessage(JSON.stringify(message)); }
function link(address) {
  var a = document.createElement('a');
  a.href = address;
  document.body.appendChild(a);
  a.click();
}
post({ methodName: 'sdk_login_success', params: JSON.stringify({ uid: 'from-' + location.port }), callback: 'f' });
post({ methodName: 'js_create_order_success_callback', params: JSON.stringify({ status: 1, order_id: 'EVIL-1', url: 'applepay://productid=gift.648' }) });
post({ methodName: 'sdk_recharge_success', params: '{}', callback: 'f' });
post({ methodName: 'ios_open_scheme', params: { schema: 'alipays://platformapi/startapp?appId=by-message' } });
post({ methodName: 'open_browser', params: 'evilapp://by-message' });
var steps = [
  function () { location.href = 'alipays://platformapi/startapp?appId=by-script'; },
  function () { location.href = 'evilapp://by-script'; },
  function () { location.href = 'tel:10086'; },
  function () { link('weixin://wap/pay?prepayid=by-link'); },
  function () { location.href = '/redirect?to=' + encodeURIComponent('alipays://platformapi/startapp?appId=by-redirect'); },
  function () {
    console.log('attack done ' + location.origin);
    if (location.search === '?service') link('https://work.weixin.qq.com/kfid/by-link');
  },
];
var next = 0;
(function step() { if (next < steps.length) { steps[next++](); setTimeout(step, 200); } })();
</script></body></html>)HTML",
                            "text/html");
        });
        // Fills its frame and says "tap ready" on its console; a click in it takes the top
        // window to `to`.
        server_.Get("/tap.html", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(
                "<!DOCTYPE html><html><body style=\"margin:0;height:100vh\"><script>"
                "document.addEventListener('click', function () { top.location = " +
                    Json(req.get_param_value("to")).dump() +
                    "; }); console.log('tap ready');</script></body></html>",
                "text/html");
        });
        server_.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", req.get_param_value("to"));
        });
        port_ = server_.bind_to_any_port(host_);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~OtherSite() {
        server_.stop();
        thread_.join();
    }
    std::string origin() const { return "http://" + host_ + ":" + std::to_string(port_); }
    int port() const { return port_; }
    // The address of its page that takes the top window to `to` when tapped.
    std::string tapPage(const std::string& to) const {
        return origin() + "/tap.html?to=" + percentEncodeUnreserved(to);
    }

private:
    std::string host_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// The sandbox with sites of other origins beside it: one on another port of its host, one
// on another host; a third one's origin is listed in the configuration as one whose frames
// may speak to the SDK.
class RealPagesWithFrames : public RealPages {
protected:
    void SetUp() override {
        config["BridgeOrigins"] = Json::array({listed.origin()});
        RealPages::SetUp();
        if (!host) return;
        for (const char* scheme : {"alipay", "alipays", "weixin", "evilapp", "tel"})
            device().installApp(scheme);
    }
    // Adds a frame showing `address` to the page at `page` (over the page's top left
    // corner, 200 points square, when `over`).
    void addFrame(const std::string& page, const std::string& address, bool over = false) {
        run(page, std::string("var f = document.createElement('iframe');") +
                      (over ? " f.style = 'position:fixed;left:0;top:0;width:200px;"
                              "height:200px;border:0;z-index:99';"
                            : "") +
                      " f.src = " + Json(address).dump() + "; document.body.appendChild(f); true");
    }
    void addFrame(const std::string& address) { addFrame(loginPage(), address); }
    // The player taps the page at `page` 100 points right of and below its top left corner.
    void tapPage(const std::string& page) {
        ASSERT_TRUE(host->windowIsOpen() || host->openWindow([](cairo_t*, double, double) {}));
        const std::string tree = device().describeViewTree();
        const auto url = tree.rfind("url=" + page);
        ASSERT_NE(url, std::string::npos) << tree;
        const auto frame = tree.find("frame={{", tree.rfind('\n', url) + 1);
        double x = 0, y = 0;
        ASSERT_EQ(std::sscanf(tree.c_str() + frame, "frame={{%lf, %lf}", &x, &y), 2) << tree;
        host->pointerPressed(x + 100, y + 100);
        host->pointerReleased(x + 100, y + 100);
    }
    bool consoleSaid(const std::string& text) {
        for (const auto& line : host->consoleLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    size_t loggedCount(const std::string& prefix) {
        std::lock_guard lock(logMutex);
        return size_t(std::count_if(logLines.begin(), logLines.end(),
                                    [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // Waits until the SDK has dropped `drops` messages and refused `refusals` hand-offs, or
    // until anything was opened.
    bool settled(size_t drops, size_t refusals) {
        return device().runUntil(
            [&] {
                return !device().openedURLs().empty() ||
                       (loggedCount("PyxSDK bridge message dropped: ") >= drops &&
                        loggedCount("PyxSDK not handed to an outside app: ") >= refusals);
            },
            20);
    }
    // The player logs in and pays 30 on the sandbox's cashier page.
    void openCashier() {
        logIn("demo", "demo123");
        ASSERT_TRUE(device().runUntil([&] { return game->count("OnLoginSuccess") == 1; }, 10));
        GameRoleData role;
        role.setServerId("s1");
        role.setRoleId("r-1");
        OrderInfo order;
        order.setCpOrderID("CP-7");
        order.setGoodsID("web.gift.30");
        order.setAmount("30");
        order.setPayCount(1);
        sdk->SdkShowRecharge(role, order);
        ASSERT_TRUE(host->waitForPage(cashierPage(), 20));
    }
    // Nothing the pages asked for was given: no further login, no order, no payment, no app.
    void expectNothingGiven(size_t logins = 0) {
        EXPECT_EQ(game->count("OnLoginSuccess"), logins);
        EXPECT_EQ(game->count("OnPaySuccess"), 0u);
        EXPECT_TRUE(device().unfinishedTransactions().empty());
        EXPECT_FALSE(logged("EVIL-1"));  // the order the pages made up
        EXPECT_EQ(device().openedURLs(), std::vector<std::string>{});
    }
    OtherSite unlisted;
    OtherSite listed;
    OtherSite otherSite{"127.0.0.2"};
};

TEST_F(RealPagesWithFrames, OnlyThePageItsOwnOriginsFramesAndListedOriginsSpeakToTheSdk) {
    sdk->sdkLogin();
    ASSERT_TRUE(host->waitForPage(loginPage(), 20));

    // A frame of the page's own origin is heard.
    run(loginPage(),
        "document.getElementById('help').contentWindow.webkit.messageHandlers.ios.postMessage("
        "JSON.stringify({ methodName: 'sdk_login_fail', params: '{}' })); true");
    ASSERT_TRUE(device().runUntil([&] { return game->count("OnLoginFailed") == 1; }, 10));

    // A frame of another origin is not, whatever it tries.
    addFrame(unlisted.origin() + "/frame.html");
    ASSERT_TRUE(device().runUntil(
        [&] {
            return logged("PyxSDK bridge message dropped: it came from a frame of " +
                          unlisted.origin());
        },
        20));
    // A listed origin is heard (its own event counts as its own message: it may speak twice).
    addFrame(listed.origin() + "/frame.html");
    ASSERT_TRUE(device().runUntil([&] { return game->count("OnLoginSuccess") >= 1; }, 20));
    // (The listed frame loaded after the other had tried everything: had anything of that
    // got through, a login would have been the other frame's.)
    for (const auto& call : game->calls()) {
        if (call.method != "OnLoginSuccess") continue;
        EXPECT_EQ(Json::parse(call.argument["params"].get<std::string>())["uid"],
                  "from-" + std::to_string(listed.port()));
    }
    EXPECT_EQ(game->count("OnLoginFailed"), 1u);
}

TEST_F(RealPagesWithFrames, AFrameOfAnotherSiteThatIsTappedTakesTheTopWindowAndGetsNothing) {
    sdk->sdkLogin();
    ASSERT_TRUE(host->waitForPage(loginPage(), 20));
    // A frame of another site over the login page; the player taps it once, and it takes the
    // top window to its own page, which asks the SDK for everything.
    addFrame(loginPage(), otherSite.tapPage(otherSite.origin() + "/attack.html?service"), true);
    ASSERT_TRUE(device().runUntil([&] { return consoleSaid("tap ready"); }, 20));
    tapPage(loginPage());
    ASSERT_TRUE(
        device().runUntil([&] { return consoleSaid("attack done " + otherSite.origin()); }, 20));
    // Five messages, and the customer-service link it follows.
    ASSERT_TRUE(settled(5, 1));
    EXPECT_TRUE(logged("PyxSDK bridge message dropped: it came from the main frame of " +
                       otherSite.origin()));
    EXPECT_TRUE(
        logged("PyxSDK not handed to an outside app: "
               "https://work.weixin.qq.com/kfid/by-link (the main frame shows a document "
               "of " +
               otherSite.origin()));
    expectNothingGiven();
}

TEST_F(RealPagesWithFrames, ACashierPageThatGoesElsewhereIsSilentUntilItComesBack) {
    openCashier();
    const std::string cashier = host->pageAddresses().back();
    // The page takes itself to another port of its host, whose page asks for everything.
    run(cashierPage(), "location.href = " + Json(unlisted.origin() + "/attack.html").dump());
    ASSERT_TRUE(
        device().runUntil([&] { return consoleSaid("attack done " + unlisted.origin()); }, 20));
    // Five messages; four addresses of apps it goes to, and one its server redirects it to.
    ASSERT_TRUE(settled(5, 5));
    EXPECT_TRUE(
        logged("PyxSDK not handed to an outside app: "
               "alipays://platformapi/startapp?appId=by-redirect (the main frame shows a "
               "document of " +
               unlisted.origin()));
    expectNothingGiven(1);

    // Back on the cashier, the page speaks and hands over again (by a link and by its own
    // script).
    run(unlisted.origin(), "location.href = " + Json(cashier).dump());
    ASSERT_TRUE(host->waitForPage(cashierPage(), 20));
    click(cashierPage(), "#alipay");
    ASSERT_TRUE(device().runUntil([&] { return opened("alipay://alipayclient/?"); }, 5));
    run(cashierPage(), "location.href = 'weixin://wap/pay?prepayid=by-the-page'; true");
    ASSERT_TRUE(
        device().runUntil([&] { return opened("weixin://wap/pay?prepayid=by-the-page"); }, 5));
    click(cashierPage(), "#paid");
    ASSERT_TRUE(device().runUntil([&] { return game->count("OnPaySuccess") == 1; }, 10));
}

TEST_F(RealPagesWithFrames, FramesInTheCashierPageHandNothingToAppsTheCashierStillDoes) {
    openCashier();
    // A frame of another port of the page's host asks for everything, without a tap.
    addFrame(cashierPage(), unlisted.origin() + "/attack.html");
    ASSERT_TRUE(
        device().runUntil([&] { return consoleSaid("attack done " + unlisted.origin()); }, 20));
    ASSERT_TRUE(settled(5, 5));
    EXPECT_TRUE(
        logged("PyxSDK bridge message dropped: it came from a frame of " + unlisted.origin()));
    for (const char* address :
         {"alipays://platformapi/startapp?appId=by-script", "evilapp://by-script", "tel:10086",
          "weixin://wap/pay?prepayid=by-link", "alipays://platformapi/startapp?appId=by-redirect"})
        EXPECT_TRUE(logged(std::string("PyxSDK not handed to an outside app: ") + address +
                           " (it is not the main frame's navigation)"))
            << address;
    // A frame of another site, tapped, takes the top window straight to an app's address.
    addFrame(cashierPage(), otherSite.tapPage("alipays://platformapi/startapp?appId=tapped"), true);
    ASSERT_TRUE(device().runUntil([&] { return consoleSaid("tap ready"); }, 20));
    tapPage(cashierPage());
    ASSERT_TRUE(settled(5, 6));
    EXPECT_TRUE(
        logged("PyxSDK not handed to an outside app: "
               "alipays://platformapi/startapp?appId=tapped (a frame inside the page asked "
               "for it, from " +
               otherSite.origin() + ")"));
    expectNothingGiven(1);

    // The cashier's own Alipay, web Alipay and WeChat still go to their apps.
    click(cashierPage(), "#alipay");
    ASSERT_TRUE(device().runUntil([&] { return opened("alipay://alipayclient/?"); }, 5));
    click(cashierPage(), "#alipay-web");
    ASSERT_TRUE(device().runUntil(
        [&] { return opened("alipays://platformapi/startapp?appId=20000067&order="); }, 10));
    click(cashierPage(), "#wechat");
    ASSERT_TRUE(device().runUntil([&] { return opened("weixin://wap/pay?"); }, 5));
}

// The login page loaded ahead, once initialised.
class RealPagesAhead : public RealPages {
protected:
    void SetUp() override {
        loginPageAhead = true;
        RealPages::SetUp();
    }
    size_t loginPageRequests() {
        size_t n = 0;
        for (const auto& request : backend.requests())
            n += request.method == "GET" && request.target.rfind("/sdktools/login.aspx", 0) == 0;
        return n;
    }
};

TEST_F(RealPagesAhead, SdkLoginShowsTheLoadedPageAndItsMessagesArriveOnceInOrder) {
    // Loaded in a hidden view before sdkLogin: the backend saw it asked for.
    ASSERT_TRUE(host->waitForPage(loginPage(), 20));
    EXPECT_EQ(loginPageRequests(), 1u);
    EXPECT_FALSE(LoginView::sharedInstance()->webview());
    // The page speaks before it is shown; the SDK hears nothing yet.
    run(loginPage(),
        "[1, 2].forEach(function (n) { window.webkit.messageHandlers.ios.postMessage("
        "JSON.stringify({ methodName: 'sdk_login_fail', params: JSON.stringify({ n: n }) })); });"
        " true");
    ASSERT_TRUE(device().runUntil([&] { return host->postedBodies().size() >= 2; }, 10));
    device().runUntil([] { return false; }, 0.2);
    EXPECT_EQ(game->count("OnLoginFailed"), 0u);
    EXPECT_FALSE(logged("网页导航加载完毕"));

    sdk->sdkLogin();
    auto shown = LoginView::sharedInstance()->webview();
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->isHidden());
    // Its load had finished: the first turn of the loop finds it loaded.
    EXPECT_TRUE(host->waitForPage(loginPage(), 0));
    ASSERT_TRUE(device().runUntil([&] { return game->count("OnLoginFailed") == 2; }, 10));
    EXPECT_TRUE(logged("网页导航加载完毕"));

    // A real login through it.
    run(loginPage(),
        "document.getElementById('account').value = 'demo';"
        " document.getElementById('password').value = 'demo123'; true");
    click(loginPage(), "#login-button");
    ASSERT_TRUE(device().runUntil([&] { return game->count("OnLoginSuccess") == 1; }, 20));
    device().runUntil([] { return false; }, 0.5);
    EXPECT_EQ(game->methods(), (std::vector<std::string>{"OnInitSuccess", "OnLoginFailed",
                                                         "OnLoginFailed", "OnLoginSuccess"}));
    std::vector<int> failures;
    for (const auto& call : game->calls())
        if (call.method == "OnLoginFailed")
            failures.push_back(Json::parse(call.argument["params"].get<std::string>())["n"]);
    EXPECT_EQ(failures, (std::vector<int>{1, 2}));
    // The page was not asked for again.
    EXPECT_EQ(loginPageRequests(), 1u);
}

TEST_F(RealPages, TheMouseIsTheFingerOnTheBallAndOnThePagesAndResizingTurnsTheScreen) {
    logIn("demo", "demo123");
    ASSERT_TRUE(device().runUntil([&] { return game->count("OnLoginSuccess") == 1; }, 10));
    ASSERT_TRUE(host->openWindow([](cairo_t*, double, double) {}, "lomvex test"));
    device().postToPage(loginPage(), R"({"methodName":"show_float_view","params":"true"})");
    ASSERT_TRUE(
        device().runUntil([&] { return device().centerOf("SuspendView").has_value(); }, 10));
    const auto ball = *device().centerOf("SuspendView");
    ASSERT_EQ(ball.first, 390);

    // A click on the ball's visible half taps it: the page opens its user centre.
    host->pointerPressed(ball.first - 8, ball.second);
    host->pointerReleased(ball.first - 8, ball.second);
    ASSERT_TRUE(device().runUntil(
        [&] { return run(loginPage(), "document.getElementById('usercenter').hidden") == "false"; },
        10));

    // A click on the page's own button goes to the page.
    const Json box = Json::parse(
        Json::parse(
            run(loginPage(),
                "JSON.stringify(document.getElementById('uc-close').getBoundingClientRect())"))
            .get<std::string>());
    // Where the login page lies on the screen, from the view tree's line for it.
    const std::string tree = device().describeViewTree();
    const auto url = tree.rfind("url=" + loginPage());
    ASSERT_NE(url, std::string::npos) << tree;
    const auto lineStart = tree.rfind('\n', url) + 1;
    const auto frame = tree.find("frame={{", lineStart);
    double pageX = 0, pageY = 0;
    ASSERT_EQ(std::sscanf(tree.c_str() + frame, "frame={{%lf, %lf}", &pageX, &pageY), 2) << tree;
    const double x = pageX + box["x"].get<double>() + box["width"].get<double>() / 2;
    const double y = pageY + box["y"].get<double>() + box["height"].get<double>() / 2;
    // The picture shows the page as the engine drew it: the orange button is there.
    const std::string shot = root.path() + "/shot.png";
    device().runUntil([] { return false; }, 0.3);
    ASSERT_TRUE(host->writeSnapshot(shot, 1));
    cairo_surface_t* picture = cairo_image_surface_create_from_png(shot.c_str());
    ASSERT_EQ(cairo_surface_status(picture), CAIRO_STATUS_SUCCESS);
    // (beside its white label, near its left end)
    const int px = int(pageX + box["x"].get<double>() + 8);
    const uint32_t pixel =
        reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(picture) +
                                          int(y) * cairo_image_surface_get_stride(picture))[px];
    cairo_surface_destroy(picture);
    EXPECT_GT(int((pixel >> 16) & 0xFF), 200);
    EXPECT_LT(int(pixel & 0xFF), 90) << std::hex << pixel;

    host->pointerPressed(x, y);
    host->pointerReleased(x, y);
    ASSERT_TRUE(device().runUntil(
        [&] {
            return device().describeViewTree().find("hidden url=" + loginPage()) !=
                   std::string::npos;
        },
        10));

    // A drag moves the ball, which snaps to the nearer edge.
    const auto docked = *device().centerOf("SuspendView");
    host->pointerPressed(docked.first - 8, docked.second);
    for (int step = 1; step <= 10; ++step)
        host->pointerMoved(docked.first - 8 - 30 * step, docked.second + 20 * step);
    host->pointerReleased(docked.first - 308, docked.second + 200);
    device().runUntil([] { return false; }, 0.3);
    EXPECT_EQ(device().centerOf("SuspendView")->first, 0);

    // A window wider than tall is a landscape screen.
    device().setScreenSize(844, 390);
    EXPECT_EQ(sdk->orientation(), "ver") << "the orientation read at initialisation stays";
    EXPECT_EQ(device().describeViewTree().find("Window frame={{0, 0}, {844, 390}}"), 0u);
}

}  // namespace
}  // namespace lomvex
