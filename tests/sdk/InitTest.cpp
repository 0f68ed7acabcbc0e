/*
 * Tests sdkInitDelegate against a local Sandbox backend: success, failing replies, an unreachable
 * backend with its timed retries, the orientation word, an assigned configuration that skips the
 * request, and marker or image failures that still end in success. The InitTest fixture starts the
 * backend and writes a configuration pointing at it. It also puts a pyx_1_20_30 marker file in the
 * bundle, whose last number the request sends as its alliance. Tests that need a fresh SDK build
 * their own TestEnvironment and fetch PyxSDKManager::sharedInstance and PyxConfig::sharedInstance
 * after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "Sandbox.h"
#include "ball/FloatViewConfig.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "support/RecordingDelegate.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

using sandbox::Fault;
using sandbox::RawReply;
using sandbox::Sandbox;

// A one-second request timeout keeps requests that get no answer from holding a test up.
test::EnvironmentOptions shortTimeouts() {
    test::EnvironmentOptions options;
    options.requestTimeout = 1.0;
    return options;
}

struct InitTest : ::testing::Test {
    // The backend outlives the process under test, whose connections it then sees close.
    Sandbox backend;
    test::TestEnvironment env{shortTimeouts()};
    std::shared_ptr<test::RecordingDelegate> game = std::make_shared<test::RecordingDelegate>();
    std::shared_ptr<PyxSDKManager> sdk = PyxSDKManager::sharedInstance();

    void SetUp() override {
        ASSERT_TRUE(backend.start());
        configure(backend.baseUrl());
        env.touchBundleFile("pyx_1_20_30");
    }
    void configure(const std::string& domain) {
        env.writePyxConfig(
            {{"AppId", "10001"}, {"ClientKey", "sandbox-client-key"}, {"domain", domain}});
    }
    // Waits until the given delegate, or the fixture's game when none is given, has received at
    // least count callbacks. It returns waitFor's result so that callers can assert on it.
    bool awaitCalls(size_t count, const std::shared_ptr<test::RecordingDelegate>& who = nullptr) {
        auto& delegate = who ? who : game;
        return env.waitFor([&] { return delegate->calls().size() >= count; });
    }
};

TEST_F(InitTest, SuccessKeepsTheReplyWritesTheMarkerAndTellsTheGameOnTheNetworkThread) {
    sdk->didFinishLaunchingWithOptions(&env.context().application(), Json::object());
    EXPECT_EQ(env.network().scheduledTargets(), 1u);  // the launch started the network monitor
    env.clearLog();
    sdk->sdkInitDelegate(game);
    ASSERT_TRUE(awaitCalls(1));
    EXPECT_EQ(env.network().scheduledTargets(), 0u);  // and success stopped it

    auto calls = game->calls();
    ASSERT_EQ(game->methods(), std::vector<std::string>{"OnInitSuccess"});
    // With the default delivery, the game is told on the network thread, not on the test's thread.
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(sdk->isInitSuccess());
    // isInitIng stays true after success; the failing-reply test shows that a failure clears it.
    EXPECT_TRUE(sdk->isInitIng());
    EXPECT_EQ(sdk->engineId(), 2);
    EXPECT_EQ(sdk->delegate(), game);
    EXPECT_EQ(sdk->orientation(), "ver");
    // The reply's marker name replaces the bundle's. A file of that name is written to the
    // documents directory, and the shared configuration's pyxName and alliance follow it, alliance
    // being its last number, 88.
    EXPECT_TRUE(std::filesystem::exists(env.documentsDirectory() + "/pyx_3_40_88"));
    auto config = PyxConfig::sharedInstance();
    EXPECT_EQ(config->pyxName(), "pyx_3_40_88");
    EXPECT_EQ(config->alliance(), "88");
    // The request carried the bundle's channel, read before the reply.
    auto requests = backend.requestsTo(Sandbox::kInitPath);
    ASSERT_EQ(requests.size(), 1u);
    // Alliance 30 is the last number of the bundle marker pyx_1_20_30.
    EXPECT_EQ(Json::parse(requests[0].body), (Json{{"app_id", "10001"}, {"alliance", "30"}}));

    auto lines = env.logLines();
    ASSERT_GE(lines.size(), 2u);
    // The first two lines are the call itself and the orientation word it read.
    EXPECT_EQ(lines[0], "PyxSDK sdkInitDelegate");
    EXPECT_EQ(lines[1], "PyxSDK ver");
    lines.erase(std::remove(lines.begin(), lines.end(), "PyxSDK netwok WIFI"), lines.end());
    // The line follows the game's callback on the network thread.
    EXPECT_TRUE(env.waitFor([&] { return env.logged("PyxSDK v4.6.4 初始化成功！"); }));

    auto images = FloatViewConfig::sharedInstance();
    // The images arrive after the success callback, so the test waits for both slots before
    // reading their size.
    ASSERT_TRUE(env.waitFor([&] { return images->ballImage() && images->borderImage(); }));
    EXPECT_EQ(images->ballImage()->pixelWidth(), 100);
    EXPECT_EQ(images->borderImage()->pixelHeight(), 100);
}

TEST_F(InitTest, ASecondCallDuringAnAttemptSendsNothingAndOnlyRefreshesTheOrientation) {
    auto latecomer = std::make_shared<test::RecordingDelegate>();
    sdk->sdkInitDelegate(game);
    env.context().application().setStatusBarOrientation(UIInterfaceOrientationLandscapeLeft);
    // The second call comes while the first attempt is in flight. It keeps the first delegate and
    // sends nothing, but reads the status bar again, so landscape-left gives hor.
    sdk->sdkInitDelegate(latecomer);
    EXPECT_EQ(sdk->orientation(), "hor");
    EXPECT_EQ(sdk->delegate(), game);
    ASSERT_TRUE(awaitCalls(1));

    // After success, calls still only refresh the orientation.
    env.context().application().setStatusBarOrientation(UIInterfaceOrientationPortrait);
    // A call after success still only rereads the status bar: portrait gives ver.
    sdk->sdkInitDelegate(latecomer);
    EXPECT_EQ(sdk->orientation(), "ver");
    env.runUntilIdle();
    // Across all three calls exactly one init request reached the backend, and one url line was
    // logged.
    EXPECT_EQ(backend.requestsTo(Sandbox::kInitPath).size(), 1u);
    EXPECT_EQ(
        env.logCount("url: " + backend.baseUrl() + "/controller/init.ashx?action=get_init_par"),
        1u);
    EXPECT_TRUE(latecomer->calls().empty());
    EXPECT_EQ(sdk->delegate(), game);
}

TEST_F(InitTest, EveryReplyButStatusOneFailsWithTheReplyUnchanged) {
    struct Case {
        const char* name;
        std::optional<std::string> body;  // a canned reply, or the sandbox's own answer
        Json expected;
    };
    // The unknown-app case keeps the sandbox's own handler and writes an AppId it rejects; the
    // sandbox's reply is the expected object.
    const Case cases[] = {
        {"no status", R"({"engineid":5})", {{"engineid", 5}}},
        {"status 0", R"({"status":0,"msg":"closed"})", {{"status", 0}, {"msg", "closed"}}},
        {"status \"2\"", R"({"status":"2"})", {{"status", "2"}}},
        {"status text", R"({"status":"ok"})", {{"status", "ok"}}},
        {"an array", R"([{"status":1}])", Json::array({{{"status", 1}}})},
        {"unknown app", std::nullopt, {{"status", 0}, {"msg", "unknown app_id"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto attempt = std::make_shared<test::RecordingDelegate>();
        env.clearLog();
        if (c.body) {
            // Each canned reply comes with status 200 and a JSON content type, so the failure
            // comes from the body alone.
            backend.setReply(Sandbox::kInitPath, RawReply{200, "application/json", *c.body});
        } else {
            backend.setReply(Sandbox::kInitPath, std::nullopt);
            env.writePyxConfig({{"AppId", "nobody"}, {"domain", backend.baseUrl()}});
        }
        sdk->sdkInitDelegate(attempt);
        ASSERT_TRUE(awaitCalls(1, attempt));

        auto calls = attempt->calls();
        ASSERT_EQ(calls[0].method, "OnInitFailed");
        // The game receives the reply object unchanged and no error, since the request itself
        // succeeded.
        EXPECT_EQ(calls[0].argument, c.expected);
        EXPECT_FALSE(calls[0].error);
        // A failing reply clears both flags and leaves engineId at 0.
        EXPECT_FALSE(sdk->isInitIng());
        EXPECT_FALSE(sdk->isInitSuccess());
        EXPECT_EQ(sdk->engineId(), 0);
        // The lines and the retry follow the game's callback on the network thread.
        EXPECT_TRUE(env.waitFor([&] {
            return env.logged("PyxSDK v4.6.4 正在尝试重新初始化...") &&
                   env.loop().nextDelay().has_value();
        }));
        EXPECT_TRUE(env.logged("PyxSDK v4.6.4 初始化失败！"));
    }
}

TEST_F(InitTest, AnUnreachableBackendFailsEveryThreeSecondsWithoutEnd) {
    // With the backend stopped, each request fails, and the game receives code 1000 with an error
    // whose code is -1004.
    backend.stop();
    for (size_t attempt = 1; attempt <= 4; ++attempt) {
        // Only the first attempt is started by the test; each later one comes from the retry the
        // SDK schedules.
        if (attempt == 1) sdk->sdkInitDelegate(game);
        ASSERT_TRUE(awaitCalls(attempt));
        auto call = game->calls().back();
        EXPECT_EQ(call.method, "OnInitFailed");
        EXPECT_EQ(call.argument, (Json{{"code", "1000"}, {"reason", "请求失败"}}));
        ASSERT_TRUE(call.error);
        EXPECT_EQ(call.error->code, -1004);
        // The retry waits three seconds of (virtual) time on the main queue, then runs the
        // whole initialisation again with the stored delegate.
        ASSERT_TRUE(env.waitFor([&] { return env.loop().nextDelay().has_value(); }));
        EXPECT_DOUBLE_EQ(*env.loop().nextDelay(), 3.0);
        // At 2.9 seconds no new callback has come; the last 0.1 seconds starts the next attempt.
        env.advance(2.9);
        EXPECT_EQ(game->calls().size(), attempt);
        env.advance(0.1);
    }
    // Four heard failures, plus the attempt the fourth retry has already started, make five
    // sdkInitDelegate lines.
    EXPECT_EQ(env.logCount("PyxSDK sdkInitDelegate"), 5u);
    // The bridge observers were registered once, not once per attempt.
    EXPECT_EQ(env.context().notificationCenter().observerCount("sdk_login_success"), 1u);
    EXPECT_EQ(env.context().notificationCenter().observerCount("relogin"), 1u);
}

TEST_F(InitTest, TheStatusBarOrientationGivesTheOrientationWord) {
    auto assigned = std::make_shared<PyxConfig>();
    assigned->setAppId("assigned");
    // An assigned configuration with an AppId sends no request, so each call here only logs and
    // sets the orientation word.
    sdk->setInitconfig(assigned);
    // Values 1 and 2 give ver; 0, 3 and 4 give hor.
    const std::pair<int, const char*> cases[] = {
        {0, "hor"}, {1, "ver"}, {2, "ver"}, {3, "hor"}, {4, "hor"}};
    for (const auto& [value, word] : cases) {
        SCOPED_TRACE(value);
        env.clearLog();
        env.context().application().setStatusBarOrientation(value);
        sdk->sdkInitDelegate(game);
        EXPECT_EQ(sdk->orientation(), word);
        // Exactly two lines per call: no url line follows.
        EXPECT_EQ(env.logLines(), (std::vector<std::string>{"PyxSDK sdkInitDelegate",
                                                            std::string("PyxSDK ") + word}));
    }
}

TEST_F(InitTest, AnAssignedInitconfigWithAnAppIdSendsNoRequest) {
    struct Case {
        OptString appId;
        bool sends;
    };
    // Only a non-empty AppId skips the request; an empty or absent one sends it just as if nothing
    // were assigned.
    const Case cases[] = {
        {std::string("game-own"), false}, {std::string(""), true}, {std::nullopt, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appId.value_or("nil"));
        test::TestEnvironment fresh{shortTimeouts()};
        fresh.writePyxConfig({{"AppId", "10001"}, {"domain", backend.baseUrl()}});
        auto manager = PyxSDKManager::sharedInstance();
        auto assigned = std::make_shared<PyxConfig>();
        assigned->setAppId(c.appId);
        manager->setInitconfig(assigned);
        manager->sdkInitDelegate(game);
        manager->sdkInitDelegate(game);
        EXPECT_EQ(fresh.loggedPrefix("url: "), c.sends);
        // isInitIng is true whether or not a request went out.
        EXPECT_TRUE(manager->isInitIng());
        // (When a request went out, its answer may already have arrived on the session's
        // delivery thread.)
        if (!c.sends) {
            EXPECT_FALSE(manager->isInitSuccess());
        }
        // The shared configuration was still loaded.
        EXPECT_EQ(PyxConfig::sharedInstance()->appId(), "10001");
        if (c.sends) {
            ASSERT_TRUE(fresh.waitFor([&] { return manager->isInitSuccess(); }));
        }
    }
}

TEST_F(InitTest, ABadMarkerNameIsLoggedAndInitialisationStillSucceeds) {
    // A missing, empty, non-string or path-escaping name each make the marker write fail.
    const Json names[] = {nullptr, "", 7, "../escape"};
    for (const auto& name : names) {
        SCOPED_TRACE(name.dump());
        test::TestEnvironment fresh{shortTimeouts()};
        fresh.writePyxConfig({{"AppId", "10001"}, {"domain", backend.baseUrl()}});
        fresh.touchBundleFile("pyx_1_20_30");
        Json reply = backend.defaultInitReply();
        if (name.is_null())
            reply.erase("metainfname");
        else
            reply["metainfname"] = name;
        backend.setInitReply(reply);
        auto attempt = std::make_shared<test::RecordingDelegate>();
        PyxSDKManager::sharedInstance()->sdkInitDelegate(attempt);
        ASSERT_TRUE(fresh.waitFor([&] { return !attempt->calls().empty(); }));
        EXPECT_EQ(attempt->methods(), std::vector<std::string>{"OnInitSuccess"});
        EXPECT_TRUE(fresh.loggedPrefix("Write file failed: "));
        // When the write fails, pyxName keeps the bundle marker's name.
        EXPECT_EQ(PyxConfig::sharedInstance()->pyxName(), "pyx_1_20_30");
    }
}

TEST_F(InitTest, ImagesThatCannotBeHadLeaveTheirSlotEmptyAndInitialisationSucceeds) {
    struct Case {
        const char* name;
        Json ball;
        const char* log;
    };
    // The refused case's log text depends on the connection error, so only the prefix "Error
    // downloading image" is checked for it.
    const Case cases[] = {
        {"not found", backend.baseUrl() + "/images/missing.png",
         "PyxSDK Unable to convert image data to UIImage"},
        {"not a URL", "ball.png", "PyxSDK no usable \"ball\" image URL in the reply: ball.png"},
        {"a number", 5, "PyxSDK no usable \"ball\" image URL in the reply: 5"},
        {"missing", nullptr, "PyxSDK no usable \"ball\" image URL in the reply: (null)"},
        {"refused", "http://127.0.0.1:1/ball.png", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestEnvironment fresh{shortTimeouts()};
        fresh.writePyxConfig({{"AppId", "10001"}, {"domain", backend.baseUrl()}});
        Json reply = backend.defaultInitReply();
        if (c.ball.is_null())
            reply.erase("ball");
        else
            reply["ball"] = c.ball;
        backend.setInitReply(reply);
        auto attempt = std::make_shared<test::RecordingDelegate>();
        PyxSDKManager::sharedInstance()->sdkInitDelegate(attempt);
        ASSERT_TRUE(fresh.waitFor([&] { return !attempt->calls().empty(); }));
        EXPECT_EQ(attempt->methods(), std::vector<std::string>{"OnInitSuccess"});
        auto images = FloatViewConfig::sharedInstance();
        // Waiting for the border image lets the image step run before the ball slot is checked.
        ASSERT_TRUE(fresh.waitFor([&] { return images->borderImage() != nullptr; }));
        if (c.log)
            ASSERT_TRUE(fresh.waitFor([&] { return fresh.logged(c.log); }));
        else
            ASSERT_TRUE(fresh.waitFor(
                [&] { return fresh.loggedPrefix("PyxSDK Error downloading image: "); }));
        // Every case leaves the ball slot empty while the border is filled.
        EXPECT_EQ(images->ballImage(), nullptr);
    }
}

}  // namespace
}  // namespace lomvex
