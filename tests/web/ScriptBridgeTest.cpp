/*
 * Tests the login view's JavaScript bridge. Messages posted to the "ios" handler are parsed,
 * checked against the origin of the sending frame's document, turned into notifications or view
 * actions, and answered by evaluating callback('success'). The fixture points the config at a
 * backend whose origin is the page's, builds the login view, puts RecordingPageEvents in the SDK's
 * place so logins can be inspected, and observes every notification name the bridge posts. With
 * each notification it records how many scripts had been evaluated so far, which lets tests show
 * observers run before the reply. send posts a message as its JSON text, as a page does, then
 * drains the main queue.
 */
#include <gtest/gtest.h>

#include "lomvex/PyxConfig.h"
#include "support/RecordingPageEvents.h"
#include "support/TestEnvironment.h"
#include "web/LoginView.h"

namespace lomvex {
namespace {

// One notification as an observer saw it.
struct Posted {
    std::string name;
    Json object;
    size_t evaluationsSoFar;  // scripts the page had received when the observer ran
};

// The login view's page, with a recorder on every bridge notification and one in the SDK's
// place.
struct ScriptBridgeTest : ::testing::Test {
    test::TestEnvironment env;
    // The backend the page comes from (the page speaks from a document of its origin).
    const bool configured = [this] {
        // Done as a member initialiser rather than in SetUp because members are built in
        // declaration order: the config must exist before view, declared below, builds its page
        // from the domain.
        env.writePyxConfig({{"domain", "https://sdk.example.com"}});
        PyxConfig::sharedInstance()->pyxConfigInit();
        return true;
    }();
    std::shared_ptr<LoginView> view = LoginView::sharedInstance()->initWithFrame(2);
    std::shared_ptr<WebView> page = view->webview();
    std::vector<Posted> posted;
    std::shared_ptr<test::RecordingPageEvents> sdk = std::make_shared<test::RecordingPageEvents>();

    // The uid of the account the last login reported to the SDK.
    OptString lastUid() {
        // EXPECT rather than ASSERT lets the helper return nullopt, so a missing login or account
        // fails the check without ending the test.
        EXPECT_FALSE(sdk->heard.empty());
        if (sdk->heard.empty()) return std::nullopt;
        const auto& account = sdk->heard.back().account;
        EXPECT_TRUE(account);
        return account ? account->uid : std::nullopt;
    }

    void SetUp() override {
        // Connected before any message, so each login a test causes reaches the recorder.
        connectPageEvents(sdk);
        for (const char* name :
             {"sdk_login_success", "sdk_login_fail", "js_create_order_success_callback", "exit_app",
              "show_float_view", "show_sdk_webview_width", "hide_sdk_loginwindow", "relogin",
              "show_cp_article", "upload_gameroleinfo", "show_sdk_webview", "open_browser"}) {
            env.context().notificationCenter().addObserver(name, [this](const Notification& n) {
                // The script count is taken while the observer runs, before any reply is
                // evaluated.
                posted.push_back({n.name, n.object, env.web().scripts(*page).size()});
            });
        }
        // Cleared so log checks see only lines caused by the test itself.
        env.clearLog();
    }
    // The page posts `message` (as JSON text) to "ios" and the main queue runs.
    void send(const Json& message, const std::string& handler = "ios") {
        // A string Json is posted as it is, which lets tests send malformed text; anything else is
        // dumped to its JSON text first.
        env.web().postMessage(*page, handler, message.is_string() ? message : Json(message.dump()));
        env.runUntilIdle();
    }
    std::vector<std::string> replies() { return env.web().scripts(*page); }
};

// Each row posts a notification named as its method. The object is the whole message for login
// success and failure, null for exit_app and relogin whatever their params, and otherwise params
// as sent, so the string "true" stays a string and 42 stays a number.
TEST_F(ScriptBridgeTest, RowsPostTheirNotificationWithTheirObjectAndReplyAfterTheObservers) {
    struct Case {
        std::string method;
        Json params;
        Json expectedObject;  // "whole" stands for the whole message
    };
    const Json paramsObject = {{"show", true}, {"url", "https://cdn.example.com/a.html"}};
    const Case cases[] = {
        {"sdk_login_fail", "{\"msg\":\"bad\"}", "whole"},
        {"exit_app", nullptr, nullptr},
        {"relogin", "x", nullptr},
        {"show_float_view", "true", "true"},
        {"show_sdk_webview_width", 42, 42},
        {"hide_sdk_loginwindow", "raw", "raw"},
        {"show_cp_article", paramsObject, paramsObject},
        {"sdk_login_success", "{\"uid\":\"u-1\"}", "whole"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        posted.clear();
        const size_t before = replies().size();
        Json message = {
            {"methodName", c.method}, {"params", c.params}, {"callback", "window.cb_1"}};
        send(message);
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].name, c.method);
        EXPECT_EQ(posted[0].object, c.expectedObject == "whole" ? message : c.expectedObject);
        // Observers ran before the page heard back; the reply came after.
        EXPECT_EQ(posted[0].evaluationsSoFar, before);
        ASSERT_EQ(replies().size(), before + 1);
        EXPECT_EQ(replies().back(), "window.cb_1('success')");
    }
    // The last row's uid reached the recorder from the params string.
    EXPECT_EQ(lastUid(), "u-1");
    // hide_sdk_loginwindow both posts its notification and hides the page.
    EXPECT_TRUE(page->isHidden());
    EXPECT_TRUE(env.logged("obj:(null)---error:(null)"));
}

// upload_gameroleinfo acts, seen as a reply, only when params is a string holding JSON whose
// status is 1 or "1". A params object, null, unreadable text or another status gets no reply, and
// no row posts anything.
TEST_F(ScriptBridgeTest, StatusRowsActOnlyOnStatusOne) {
    struct Case {
        Json params;
        bool acts;
    };
    const Case cases[] = {{"{\"status\":1}", true},
                          {"{\"status\":\"1\"}", true},
                          {"{\"status\":0}", false},
                          {"{\"status\":\"2\"}", false},
                          {"{}", false},
                          {"not json", false},
                          {Json{{"status", 1}}, false},
                          {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        const size_t before = replies().size();
        send({{"methodName", "upload_gameroleinfo"}, {"params", c.params}, {"callback", "f"}});
        EXPECT_EQ(replies().size(), before + (c.acts ? 1 : 0));
    }
    EXPECT_TRUE(posted.empty());
}

// The posted dictionary holds order_id renamed to orderId, plus url, and nothing else; extra is
// dropped and a missing order_id leaves its key out. Status 0 posts nothing, and only the first
// message has a callback, so there is one reply.
TEST_F(ScriptBridgeTest, ACreatedOrderBecomesAnOrderDictionaryOfExactlyItsIdAndAddress) {
    send(
        {{"methodName", "js_create_order_success_callback"},
         {"params", R"({"status":1,"order_id":"O-9","url":"applepay://x?productid=p6","extra":1})"},
         {"callback", "done"}});
    send({{"methodName", "js_create_order_success_callback"},
          {"params", R"({"status":"1","url":"https://pay"})"}});
    send({{"methodName", "js_create_order_success_callback"},
          {"params", R"({"status":0,"order_id":"O-1"})"},
          {"callback", "never"}});
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].object, (Json{{"orderId", "O-9"}, {"url", "applepay://x?productid=p6"}}));
    EXPECT_EQ(posted[1].object, (Json{{"url", "https://pay"}}));
    EXPECT_EQ(replies(), std::vector<std::string>{"done('success')"});
}

TEST_F(ScriptBridgeTest, MalformedMessagesAreDroppedWithoutReplyOrNotification) {
    struct Case {
        const char* name;
        Json body;
        std::string handler;
        const char* extraLog;  // a second log line, if any
    };
    const Case cases[] = {
        {"another handler", Json(R"({"methodName":"exit_app","callback":"f"})"), "android",
         "js method call not register. android"},
        {"not JSON", Json("{methodName: exit_app"), "ios", nullptr},
        {"a JSON array", Json(R"([{"methodName":"exit_app"}])"), "ios",
         "PyxSDK bridge message ignored: not a JSON object"},
        {"an object body", Json{{"methodName", "exit_app"}}, "ios",
         "PyxSDK bridge message ignored: the body is not a string"},
        {"a number method", Json(R"({"methodName":7,"callback":"f"})"), "ios",
         "PyxSDK bridge message ignored: \"methodName\" is not a string"},
        {"an unknown method", Json(R"({"methodName":"Exit_App","callback":"f"})"), "ios", nullptr},
        {"no method", Json(R"({"callback":"f"})"), "ios", nullptr},
        {"nested a million deep", Json(test::nestedJsonArrays(1'000'000)), "ios",
         "PyxSDK JSON refused: nested deeper than 512 levels"},
        {"an exit nested a million deep",
         Json(R"({"methodName":"exit_app","x":)" + test::nestedJsonArrays(1'000'000) + "}"), "ios",
         "PyxSDK JSON refused: nested deeper than 512 levels"},
    };
    // Whatever the fault, the raw "call from js" line comes first, and each case adds at most one
    // explanatory line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.clearLog();
        env.web().postMessage(*page, c.handler, c.body);
        env.runUntilIdle();
        auto lines = env.logLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind("call from js. method:" + c.handler + ";params:", 0), 0u)
            << lines[0];
        EXPECT_EQ(lines.size(), c.extraLog ? 2u : 1u);
        if (c.extraLog && lines.size() > 1) {
            EXPECT_EQ(lines[1], c.extraLog);
        }
    }
    EXPECT_TRUE(posted.empty());
    // "Exit_App" was not run, so method names are matched with case.
    EXPECT_TRUE(replies().empty());
}

TEST_F(ScriptBridgeTest, OnlyFramesWhoseDocumentIsOfATrustedOriginAreHeardTheMainOneIncluded) {
    env.writePyxConfig(
        {{"domain", "https://sdk.example.com"},
         {"BridgeOrigins", {"https://Help.Example.com:443/faq", "http://127.0.0.1:8080"}}});
    PyxConfig::sharedInstance()->pyxConfigInit();
    // Rebuilding after re-reading the config makes the new origin list take effect for this page.
    view->initWithFrame(2);
    page = view->webview();
    struct Case {
        FrameInfo frame;
        bool heard;
    };
    // Refused are another port, another scheme, a host with text appended, another site, "null"
    // and an empty origin, whether or not the frame is the main frame.
    const Case cases[] = {
        {{true, "https://sdk.example.com"}, true},
        {{false, "https://sdk.example.com"}, true},
        {{false, "https://SDK.example.com:443"}, true},
        {{false, "https://help.example.com"}, true},
        {{true, "https://help.example.com"}, true},
        {{false, "http://127.0.0.1:8080"}, true},
        {{false, "http://127.0.0.1:8081"}, false},
        {{false, "http://sdk.example.com"}, false},
        {{false, "https://sdk.example.com:8443"}, false},  // the same site, another port
        {{false, "https://sdk.example.com.evil.example"}, false},
        {{false, "https://ads.example.net"}, false},
        // A main frame that has navigated elsewhere is no more trusted than a frame.
        {{true, "https://ads.example.net"}, false},
        {{true, "https://sdk.example.com:8443"}, false},
        {{false, "null"}, false},  // a sandboxed frame, a data: address
        {{true, "null"}, false},
        {{false, ""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame.origin + (c.frame.mainFrame ? " (main frame)" : ""));
        posted.clear();
        env.clearLog();
        const Json message = {
            {"methodName", "sdk_login_success"}, {"params", R"({"uid":"u-9"})"}, {"callback", "f"}};
        env.web().postMessage(*page, "ios", Json(message.dump()), c.frame);
        env.runUntilIdle();
        EXPECT_EQ(posted.size(), c.heard ? 1u : 0u);
        // A heard message logs nothing extra, so only dropped cases check the log.
        if (c.heard) continue;
        // An empty origin is reported as "an unknown origin"; otherwise the origin is quoted as
        // the frame gave it.
        EXPECT_EQ(env.logLines(),
                  std::vector<std::string>{
                      "PyxSDK bridge message dropped: it came from " +
                      std::string(c.frame.mainFrame ? "the main frame" : "a frame") + " of " +
                      (c.frame.origin.empty() ? "an unknown origin" : c.frame.origin) +
                      ", not of the page's origin https://sdk.example.com, the backend's "
                      "https://sdk.example.com nor of one listed in BridgeOrigins"});
    }
}

TEST_F(ScriptBridgeTest, APageThatNavigatesAwayIsSilentUntilItComesBack) {
    auto login = [&] {
        posted.clear();
        // send passes no frame, so the message counts as coming from the main frame's current
        // document, as the log below shows.
        send({{"methodName", "sdk_login_success"}, {"params", R"({"uid":"u-1"})"}});
        return posted.size();
    };
    ASSERT_EQ(login(), 1u);
    // The page takes its main frame to another origin (a script, a link, a frame's tap on
    // the top window): its document there is not heard.
    EXPECT_EQ(env.web().navigate(*page, "https://ads.example.net/take"),
              NavigationActionPolicy::Allow);
    env.clearLog();
    EXPECT_EQ(login(), 0u);
    EXPECT_TRUE(env.loggedPrefix(
        "PyxSDK bridge message dropped: it came from the main frame of https://ads.example.net"));
    // Nor on another port of the backend's host.
    env.web().navigate(*page, "https://sdk.example.com:8443/sdktools/login.aspx");
    // Another port on the backend's host is another origin, so this is dropped too.
    EXPECT_EQ(login(), 0u);
    // Back on the backend's origin it is heard again.
    env.web().navigate(*page, "https://sdk.example.com/sdktools/login.aspx?again");
    // Trust follows the document's origin, not the navigation history: back on the backend's
    // origin, messages are heard again.
    EXPECT_EQ(login(), 1u);
}

TEST_F(ScriptBridgeTest, TheOriginTheSdkAskedForIsTheOneTrustedFromTheMomentItAsks) {
    // The SDK asks the view for a page of another origin than the backend's: that origin is
    // the page's.
    URLRequest request;
    request.url = "https://cdn.example.net/sdktools/page.html";
    // Asking is enough: the requested origin becomes the page's before any document of it has
    // loaded.
    page->loadRequest(request);
    auto heard = [&](const std::string& origin) {
        posted.clear();
        env.web().postMessage(*page, "ios", Json(Json{{"methodName", "exit_app"}}.dump()),
                              FrameInfo{true, origin});
        env.runUntilIdle();
        return posted.size() == 1;
    };
    EXPECT_TRUE(heard("https://cdn.example.net"));
    // It asks for another while the old document still shows (its messages may still come):
    // the old document is no longer the page's, the new one is already, the backend's
    // always.
    request.url = "https://cdn2.example.net/sdktools/page.html";
    page->loadRequest(request);
    // The previous requested origin stops being heard as soon as a new one is asked for, even
    // while its document may still be showing.
    EXPECT_FALSE(heard("https://cdn.example.net"));
    EXPECT_TRUE(heard("https://cdn2.example.net"));
    EXPECT_TRUE(heard("https://sdk.example.com"));
}

TEST_F(ScriptBridgeTest, ALongBodyIsShortenedInTheLog) {
    const std::string body =
        "{\"methodName\":\"exit_app\",\"params\":\"" + std::string(100000, 'x') + "\"}";
    // The body is 35 characters of JSON, then 100000 x's, then 2 closing characters, 100037 in
    // all.
    send(Json(body));
    ASSERT_EQ(posted.size(), 1u);
    const auto line = env.logLines().front();
    EXPECT_EQ(
        line.rfind("call from js. method:ios;params:{\"methodName\":\"exit_app\",\"params\":\"xxx",
                   0),
        0u);
    EXPECT_LT(line.size(), 2000u);
    // The cut line still states the full length, here "(100037 bytes)".
    EXPECT_NE(line.find("(" + std::to_string(body.size()) + " bytes)"), std::string::npos) << line;
}

TEST_F(ScriptBridgeTest, OnlyAPlainFunctionNameIsCalledBack) {
    // A reply is made only for a plain dotted name: letters, digits, '_' and '$', no leading digit
    // and no empty segment. Quotes, "a..b", "9lives", the empty string, numbers and a missing
    // callback get none.
    const std::pair<Json, bool> cases[] = {
        {"onDone", true}, {"app.bridge.cb_2", true}, {"$cb", true}, {"x');alert(1);('", false},
        {"a..b", false},  {"9lives", false},         {"", false},   {7, false},
        {nullptr, false},
    };
    for (const auto& [callback, replied] : cases) {
        SCOPED_TRACE(callback.dump());
        const size_t before = replies().size();
        Json message = {{"methodName", "exit_app"}};
        if (!callback.is_null()) message["callback"] = callback;
        send(message);
        EXPECT_EQ(replies().size(), before + (replied ? 1 : 0));
    }
    EXPECT_TRUE(
        env.logged("PyxSDK bridge callback is not a function name, no reply: x');alert(1);('"));
    // The action still happens without a reply.
    EXPECT_EQ(posted.size(), 9u);
}

TEST_F(ScriptBridgeTest, TheViewShowsAndHidesItsOwnPage) {
    send({{"methodName", "hide_sdk_loginwindow"}});
    EXPECT_TRUE(page->isHidden());
    send({{"methodName", "show_sdk_webview"}, {"callback", "f"}});
    EXPECT_FALSE(page->isHidden());
    // The one notification is hide_sdk_loginwindow's.
    EXPECT_EQ(posted.size(), 1u);  // show_sdk_webview is carried out, not posted
}

TEST_F(ScriptBridgeTest, LoginSuccessWithUnreadableParamsStillLogsInWithoutAUid) {
    // Text that is not JSON, and JSON nested past the limit, both leave the params unreadable.
    const std::string unreadable[] = {
        "{uid:", R"({"uid":"u1","x":)" + test::nestedJsonArrays(1'000'000) + "}"};
    for (const auto& params : unreadable) {
        SCOPED_TRACE(params.substr(0, 20));
        posted.clear();
        send({{"methodName", "sdk_login_success"}, {"params", params}});
        // The notification is still posted and a login still reaches the recorder, only without a
        // uid.
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(lastUid(), std::nullopt);
    }
}

TEST_F(ScriptBridgeTest, AUidSentAsANumberKeepsItsDecimalText) {
    // 9007199254740993 is 2^53 + 1, which a double would round, so it survives digit for digit.
    // 100.0 gives "100" and 1.5 gives "1.5", while an array gives no uid.
    const std::pair<Json, OptString> cases[] = {
        {12345, std::string("12345")}, {Json(9007199254740993ULL), std::string("9007199254740993")},
        {1.5, std::string("1.5")},     {Json(100.0), std::string("100")},
        {"u-7", std::string("u-7")},   {Json::array({1}), std::nullopt},
    };
    for (const auto& [uid, text] : cases) {
        SCOPED_TRACE(uid.dump());
        send({{"methodName", "sdk_login_success"}, {"params", Json{{"uid", uid}}.dump()}});
        EXPECT_EQ(lastUid(), text);
    }
}

TEST_F(ScriptBridgeTest, OpenBrowserRepliesThenHandsTheAddressOverWhenItCanBeOpened) {
    env.apps().installApp("weixin");
    // Only this message has a callback, so it alone is replied to; the reply is not conditional on
    // the address opening.
    send({{"methodName", "open_browser"}, {"params", "weixin://dl/business"}, {"callback", "f"}});
    // alipays is not installed, so this address is not opened.
    send({{"methodName", "open_browser"}, {"params", "alipays://platformapi"}});
    // A params object is not an address, so nothing is opened.
    send({{"methodName", "open_browser"}, {"params", Json{{"url", "x"}}}});
    EXPECT_EQ(env.apps().openedURLs(), std::vector<std::string>{"weixin://dl/business"});
    EXPECT_EQ(replies(), std::vector<std::string>{"f('success')"});
    EXPECT_TRUE(posted.empty());

    // A frame inside the page, even of the page's own origin, is heard but hands nothing
    // over: only the page itself does.
    env.clearLog();
    env.web().postMessage(
        *page, "ios",
        Json(Json{
            {"methodName", "open_browser"}, {"params", "weixin://dl/from-frame"}, {"callback", "g"}}
                 .dump()),
        FrameInfo{false, "https://sdk.example.com"});
    env.runUntilIdle();
    // Still one: the frame's weixin address was not opened, though it was answered.
    EXPECT_EQ(env.apps().openedURLs().size(), 1u);
    EXPECT_EQ(replies().back(), "g('success')");
    EXPECT_TRUE(
        env.logged("PyxSDK not handed to an outside app: weixin://dl/from-frame (a frame "
                   "inside the page asked for it, from https://sdk.example.com)"));
}

TEST_F(ScriptBridgeTest, PanelsAnswerAtOnceAlertsAreLoggedConfirmsSayNo) {
    // The alert is logged and answered at once.
    EXPECT_TRUE(env.web().alert(*page, "hello"));
    EXPECT_TRUE(env.logged("runJavaScriptAlertPanelWithMessage:hello"));
    env.clearLog();
    // A confirm is answered false without being logged.
    EXPECT_EQ(env.web().confirm(*page, "sure?"), false);
    EXPECT_TRUE(env.logLines().empty());
}

}  // namespace
}  // namespace lomvex
