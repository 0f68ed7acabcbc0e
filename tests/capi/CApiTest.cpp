// The C interface at its edges: a device destroyed from inside the game's own callbacks,
// a second device, a data directory that cannot be made, numbers, limits and JSON bodies
// out of range, a second initialisation and a delegate put in place of the first, and
// posts that race the device's end or pile up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <lomvex/Json.h>
#include <lomvex/Log.h>
#include <lomvex/lomvex_c.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Sandbox.h"
#include "platform/foundation/PropertyList.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

// Where the game destroys its device from.
enum class Destroyer {
    None,
    AsyncTask,          // a task posted with lomvex_device_async
    RunUntilCondition,  // the condition lomvex_device_run_until asks
    PageLoaded,         // the page handler, told of a page load
    PageCalled,         // the page handler, told of a page function call
    InitSuccess,        // the delegate's on_init_success
    LoginSuccess,       // the delegate's on_login_success
    PostReply,          // the completion of lomvex_post_json
};

// A game written against the C interface only, with its directories, device and page
// handler, against the sandbox backend. Its callbacks count what they see and destroy the
// device where `destroyer_` says.
class CGame : public ::testing::Test {
public:
    void SetUp() override {
        if (!std::getenv("LOMVEX_TEST_LOG")) previousSink_ = setLogSink([](const std::string&) {});
        ASSERT_TRUE(backend_.start());
        std::filesystem::create_directories(bundle());
        std::ofstream(bundle() + "/Info.plist")
            << serializePropertyList({{"PyxConfig",
                                       {{"AppId", "10001"},
                                        {"ClientKey", "sandbox-client-key"},
                                        {"domain", backend_.baseUrl()}}}},
                                     PlistFormat::Xml);
        device_ = lomvex_device_create(bundle().c_str(), data().c_str(), 0);
        ASSERT_NE(device_, nullptr) << lomvex_last_error();
        sdk_ = lomvex_sdk_shared(device_);
        const lomvex_page_handler pages{this, &CGame::pageLoaded, &CGame::pageCalled};
        ASSERT_EQ(lomvex_device_set_page_handler(device_, &pages), LOMVEX_OK);
    }
    void TearDown() override {
        lomvex_device_destroy(device_);
        if (previousSink_) setLogSink(std::move(previousSink_));
    }

    std::string bundle() const { return root_.path() + "/Game.app"; }
    std::string data() const { return root_.path() + "/data"; }

    // Initialises, callbacks delivered as `delivery` says, and waits for on_init_success.
    lomvex_result initialise(lomvex_callback_delivery delivery) {
        if (auto r = lomvex_sdk_set_callback_delivery(sdk_, delivery); r != LOMVEX_OK) return r;
        lomvex_delegate delegate{};
        delegate.user_data = this;
        delegate.on_init_success = [](void* self) { game(self).initSucceeded(); };
        delegate.on_login_success = [](void* self, const char*) { game(self).loggedIn(); };
        if (auto r = lomvex_sdk_init(sdk_, &delegate); r != LOMVEX_OK) return r;
        return frameUntil([](CGame& g) { return g.initialised_ > 0; });
    }

    // Shows the login page and, as the page would, posts the login of "u-1".
    lomvex_result logIn() {
        if (auto r = lomvex_sdk_login(sdk_); r != LOMVEX_OK) return r;
        if (auto r = frameUntil([](CGame& g) { return !g.loadedPage_.empty(); }); r != LOMVEX_OK)
            return r;
        const std::string body =
            Json{{"methodName", "sdk_login_success"}, {"params", Json{{"uid", "u-1"}}.dump()}}
                .dump();
        if (auto r = lomvex_device_post_to_page(device_, loadedPage_.c_str(), body.c_str());
            r != LOMVEX_OK)
            return r;
        return frameUntil([](CGame& g) { return g.logins_ > 0; });
    }

    // Runs frames until `until` holds (at most 20 s), draining the game queue in each.
    lomvex_result frameUntil(bool (*until)(CGame&)) {
        until_ = until;
        return lomvex_device_run_until(
            device_,
            [](void* self) {
                lomvex_sdk_run_callbacks(game(self).sdk_, nullptr);
                return game(self).until_(game(self)) ? 1 : 0;
            },
            this, 20);
    }

    static CGame& game(void* self) { return *static_cast<CGame*>(self); }
    void destroyIf(Destroyer where) {
        if (destroyer_ != where) return;
        lomvex_device_destroy(device_);
        ++destroyed_;
    }
    void initSucceeded() {
        ++initialised_;
        destroyIf(Destroyer::InitSuccess);
    }
    void loggedIn() {
        ++logins_;
        destroyIf(Destroyer::LoginSuccess);
    }
    static void pageLoaded(void* self, const char* url) {
        game(self).loadedPage_ = url;
        game(self).destroyIf(Destroyer::PageLoaded);
    }
    static void pageCalled(void* self, const char*, const char*, const char* const*, size_t) {
        game(self).destroyIf(Destroyer::PageCalled);
    }

    sandbox::Sandbox backend_;
    test::TemporaryDirectory root_;
    LogSink previousSink_;
    lomvex_device* device_ = nullptr;
    lomvex_sdk* sdk_ = nullptr;
    std::atomic<Destroyer> destroyer_{Destroyer::None};
    bool (*until_)(CGame&) = nullptr;
    std::string loadedPage_;
    std::atomic<int> initialised_{0}, logins_{0}, destroyed_{0};
};

struct DestroyCase {
    const char* name;
    Destroyer where;
    lomvex_callback_delivery delivery;  // for the delegate's callbacks
};

class CGameDestroy : public CGame, public ::testing::WithParamInterface<DestroyCase> {};

// The call that ran the callback returns LOMVEX_ERROR_DESTROYED, and the device ends when
// it returns: the handle stays a defined error and a new device can be made.
TEST_P(CGameDestroy, FromInsideACallbackTheDeviceEndsWhenTheCallReturns) {
    const DestroyCase& c = GetParam();
    const auto never = [](CGame&) { return false; };
    lomvex_result result = LOMVEX_OK;
    switch (c.where) {
        case Destroyer::None:
            FAIL();
        case Destroyer::AsyncTask:
            destroyer_ = c.where;
            ASSERT_EQ(
                lomvex_device_async(
                    device_, [](void* self) { game(self).destroyIf(Destroyer::AsyncTask); }, this),
                LOMVEX_OK);
            result = lomvex_device_run_pending(device_, nullptr);
            break;
        case Destroyer::RunUntilCondition:
            destroyer_ = c.where;
            result = lomvex_device_run_until(
                device_,
                [](void* self) {
                    game(self).destroyIf(Destroyer::RunUntilCondition);
                    return 0;
                },
                this, 20);
            break;
        case Destroyer::InitSuccess:
            destroyer_ = c.where;
            result = initialise(c.delivery);
            break;
        case Destroyer::PageLoaded:
        case Destroyer::LoginSuccess:
            ASSERT_EQ(initialise(c.delivery), LOMVEX_OK) << lomvex_last_error();
            destroyer_ = c.where;
            result = logIn();
            break;
        case Destroyer::PageCalled:
            ASSERT_EQ(initialise(c.delivery), LOMVEX_OK) << lomvex_last_error();
            ASSERT_EQ(logIn(), LOMVEX_OK) << lomvex_last_error();
            destroyer_ = c.where;
            ASSERT_EQ(lomvex_sdk_upload_role(sdk_, R"({"roleId":"r-1"})"), LOMVEX_OK);
            result = frameUntil(never);
            break;
        case Destroyer::PostReply:
            destroyer_ = c.where;
            ASSERT_EQ(lomvex_post_json(
                          (backend_.baseUrl() + sandbox::Sandbox::kLoginApiPath).c_str(), "{}",
                          [](void* self, const char*, const char*) {
                              game(self).destroyIf(Destroyer::PostReply);
                          },
                          this),
                      LOMVEX_OK);
            result = frameUntil(never);
            break;
    }
    EXPECT_EQ(result, LOMVEX_ERROR_DESTROYED) << lomvex_last_error();
    EXPECT_EQ(destroyed_, 1);

    EXPECT_EQ(lomvex_device_run_pending(device_, nullptr), LOMVEX_ERROR_DESTROYED);
    EXPECT_EQ(lomvex_device_async(
                  device_, [](void*) {}, nullptr),
              LOMVEX_ERROR_DESTROYED);
    EXPECT_EQ(lomvex_device_describe_views(device_), nullptr);
    EXPECT_EQ(lomvex_sdk_shared(device_), nullptr);
    EXPECT_EQ(lomvex_sdk_login(sdk_), LOMVEX_ERROR_DESTROYED);
    EXPECT_EQ(lomvex_sdk_is_initialised(sdk_), 0);
    lomvex_device_destroy(device_);  // again: ignored

    lomvex_device* next = lomvex_device_create(bundle().c_str(), data().c_str(), 0);
    ASSERT_NE(next, nullptr) << lomvex_last_error();
    EXPECT_EQ(lomvex_device_run_pending(next, nullptr), LOMVEX_OK);
    lomvex_device_destroy(next);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, CGameDestroy,
    ::testing::Values(
        DestroyCase{"AsyncTask", Destroyer::AsyncTask, LOMVEX_CALLBACKS_AS_SPECIFIED},
        DestroyCase{"RunUntilCondition", Destroyer::RunUntilCondition,
                    LOMVEX_CALLBACKS_AS_SPECIFIED},
        DestroyCase{"PageLoaded", Destroyer::PageLoaded, LOMVEX_CALLBACKS_MAIN_RUN_LOOP},
        DestroyCase{"PageCalled", Destroyer::PageCalled, LOMVEX_CALLBACKS_MAIN_RUN_LOOP},
        // The delegate on the game's queue (inside lomvex_sdk_run_callbacks), on the main
        // run loop, and on the backend client's completion queue (another thread).
        DestroyCase{"InitSuccessOnTheGameQueue", Destroyer::InitSuccess,
                    LOMVEX_CALLBACKS_GAME_QUEUE},
        DestroyCase{"InitSuccessOnTheMainRunLoop", Destroyer::InitSuccess,
                    LOMVEX_CALLBACKS_MAIN_RUN_LOOP},
        DestroyCase{"InitSuccessOnTheCompletionQueue", Destroyer::InitSuccess,
                    LOMVEX_CALLBACKS_AS_SPECIFIED},
        DestroyCase{"LoginSuccess", Destroyer::LoginSuccess, LOMVEX_CALLBACKS_AS_SPECIFIED},
        DestroyCase{"PostReply", Destroyer::PostReply, LOMVEX_CALLBACKS_AS_SPECIFIED}),
    [](const ::testing::TestParamInfo<DestroyCase>& info) { return std::string(info.param.name); });

TEST_F(CGame, ASecondDeviceIsRefusedWhileTheFirstLives) {
    EXPECT_EQ(lomvex_device_create(bundle().c_str(), data().c_str(), 0), nullptr);
    EXPECT_NE(std::string(lomvex_last_error()).find("already exists"), std::string::npos)
        << lomvex_last_error();
    // The first device is untouched.
    EXPECT_EQ(initialise(LOMVEX_CALLBACKS_MAIN_RUN_LOOP), LOMVEX_OK) << lomvex_last_error();
}

TEST_F(CGame, ADataDirectoryThatCannotBeMadeIsRefused) {
    lomvex_device_destroy(device_);
    std::ofstream(root_.path() + "/file") << "a file, not a directory";
    EXPECT_EQ(lomvex_device_create(bundle().c_str(), (root_.path() + "/file/data").c_str(), 0),
              nullptr);
    EXPECT_NE(std::string(lomvex_last_error()).find("cannot be created"), std::string::npos)
        << lomvex_last_error();
    EXPECT_EQ(lomvex_device_create(bundle().c_str(), "", 0), nullptr);
}

TEST_F(CGame, NumbersOutOfTheirRangeAreInvalidNotWrapped) {
    // Before initialisation a record that passes its checks is refused as not initialised.
    const struct {
        const char* role;
        const char* order;
        lomvex_result expected;
    } cases[] = {
        {"{}", R"({"payCount":4294967297})", LOMVEX_ERROR_INVALID_JSON},
        {"{}", R"({"payCount":18446744073709551615})", LOMVEX_ERROR_INVALID_JSON},
        {"{}", R"({"payCount":2147483648})", LOMVEX_ERROR_INVALID_JSON},
        {"{}", R"({"payCount":-1})", LOMVEX_ERROR_INVALID_JSON},
        {"{}", R"({"payCount":1.5})", LOMVEX_ERROR_INVALID_JSON},
        {"{}", R"({"payCount":0})", LOMVEX_ERROR_NOT_INITIALISED},
        {"{}", R"({"payCount":2147483647})", LOMVEX_ERROR_NOT_INITIALISED},
        {R"({"eventName":18446744073709551615})", "{}", LOMVEX_ERROR_INVALID_JSON},
        {R"({"eventName":9223372036854775808})", "{}", LOMVEX_ERROR_INVALID_JSON},
        {R"({"eventName":-9223372036854775809})", "{}", LOMVEX_ERROR_INVALID_JSON},
        {R"({"eventName":9223372036854775807})", "{}", LOMVEX_ERROR_NOT_INITIALISED},
        {R"({"eventName":-9223372036854775808})", "{}", LOMVEX_ERROR_NOT_INITIALISED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lomvex_sdk_show_recharge(sdk_, c.role, c.order), c.expected)
            << c.role << " " << c.order;
        if (std::string(c.order) == "{}") {
            EXPECT_EQ(lomvex_sdk_upload_role(sdk_, c.role), c.expected) << c.role;
        }
    }
}

TEST_F(CGame, TimeLimitsHaveADefinedMeaning) {
    int asked = 0;
    const auto thirdTime = [](void* count) { return ++*static_cast<int*>(count) >= 3 ? 1 : 0; };
    EXPECT_EQ(lomvex_device_run_until(device_, thirdTime, &asked, INFINITY), LOMVEX_OK);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(lomvex_device_run_until(device_, thirdTime, &asked, NAN), LOMVEX_ERROR_FAILED);
    EXPECT_EQ(lomvex_device_run_for(device_, NAN), LOMVEX_ERROR_FAILED);
    EXPECT_EQ(lomvex_device_advance(device_, INFINITY), LOMVEX_ERROR_FAILED);
    EXPECT_EQ(lomvex_device_advance(device_, NAN), LOMVEX_ERROR_FAILED);
    EXPECT_EQ(lomvex_device_run_for(device_, -1), LOMVEX_OK);
}

TEST_F(CGame, PostJsonRefusesABodyThatIsNotJsonAndSendsNothing) {
    const std::string url = backend_.baseUrl() + sandbox::Sandbox::kLoginApiPath;
    const auto count = [](void* replies, const char*, const char*) {
        ++*static_cast<std::atomic<int>*>(replies);
    };
    std::atomic<int> replies{0};
    EXPECT_EQ(lomvex_post_json(url.c_str(), "not json", count, &replies),
              LOMVEX_ERROR_INVALID_JSON);
    EXPECT_EQ(lomvex_post_json(url.c_str(), R"({"account":)", count, &replies),
              LOMVEX_ERROR_INVALID_JSON);
    EXPECT_EQ(lomvex_post_json(url.c_str(), "{}", count, &replies), LOMVEX_OK);
    EXPECT_EQ(
        lomvex_device_run_until(
            device_, [](void* n) { return static_cast<std::atomic<int>*>(n)->load() == 1 ? 1 : 0; },
            &replies, 20),
        LOMVEX_OK);
    EXPECT_EQ(backend_.requestsTo(sandbox::Sandbox::kLoginApiPath).size(), 1u);
}

TEST_F(CGame, InputsNestedAMillionLevelsDeepAreNotJson) {
    const std::string deep = test::nestedJsonArrays(1'000'000);
    const std::string role = R"({"roleName":"r","x":)" + deep + "}";
    EXPECT_EQ(lomvex_sdk_upload_role(sdk_, role.c_str()), LOMVEX_ERROR_INVALID_JSON);
    EXPECT_EQ(lomvex_sdk_show_recharge(sdk_, "{}", role.c_str()), LOMVEX_ERROR_INVALID_JSON);
    EXPECT_EQ(lomvex_sdk_did_finish_launching(sdk_, deep.c_str()), LOMVEX_ERROR_INVALID_JSON);
    const auto ignore = [](void*, const char*, const char*) {};
    EXPECT_EQ(lomvex_post_json("http://127.0.0.1:9/", deep.c_str(), ignore, nullptr),
              LOMVEX_ERROR_INVALID_JSON);
    // As deep as the SDK reads is still JSON.
    EXPECT_EQ(lomvex_sdk_did_finish_launching(sdk_, test::nestedJsonArrays(512).c_str()),
              LOMVEX_OK);
}

TEST_F(CGame, StringsHoldingANulAreInvalidNotCut) {
    const char* withNul[] = {R"({"roleName":"Fox\u0000Admin"})", R"({"serverId":"\u0000"})"};
    for (const char* role : withNul) {
        EXPECT_EQ(lomvex_sdk_upload_role(sdk_, role), LOMVEX_ERROR_INVALID_JSON) << role;
        EXPECT_NE(std::string(lomvex_last_error()).find("NUL"), std::string::npos);
        EXPECT_EQ(lomvex_sdk_show_recharge(sdk_, role, "{}"), LOMVEX_ERROR_INVALID_JSON) << role;
    }
    EXPECT_EQ(lomvex_sdk_show_recharge(sdk_, "{}", R"({"cpOrderID":"C-1\u0000C-2"})"),
              LOMVEX_ERROR_INVALID_JSON);
    // Without the NUL the same records pass their checks (and wait for initialisation).
    EXPECT_EQ(
        lomvex_sdk_show_recharge(sdk_, R"({"roleName":"FoxAdmin"})", R"({"cpOrderID":"C-1"})"),
        LOMVEX_ERROR_NOT_INITIALISED);
}

// What one scene's delegate heard.
struct Scene {
    std::atomic<int> logouts{0};
    lomvex_delegate delegate() {
        lomvex_delegate d{};
        d.user_data = this;
        d.on_logout_success = [](void* self) { ++static_cast<Scene*>(self)->logouts; };
        return d;
    }
};

// A scene reload: the game calls init again with the new scene's delegate, which the SDK
// does not take (the first one stays, and the game is told), then puts it in place with
// lomvex_sdk_set_delegate; a callback waiting in the game queue goes to the delegate in
// place when the game drains it.
TEST_F(CGame, ASecondInitIsRefusedAndSetDelegatePutsTheNewSceneInPlace) {
    ASSERT_EQ(initialise(LOMVEX_CALLBACKS_GAME_QUEUE), LOMVEX_OK) << lomvex_last_error();
    Scene first, second;
    const lomvex_delegate firstDelegate = first.delegate(), secondDelegate = second.delegate();
    ASSERT_EQ(lomvex_sdk_set_delegate(sdk_, &firstDelegate), LOMVEX_OK);

    EXPECT_EQ(lomvex_sdk_init(sdk_, &secondDelegate), LOMVEX_ERROR_ALREADY_INITIALISED);
    EXPECT_NE(std::string(lomvex_last_error()).find("lomvex_sdk_set_delegate"), std::string::npos)
        << lomvex_last_error();
    EXPECT_STRNE(lomvex_result_text(LOMVEX_ERROR_ALREADY_INITIALISED), "unknown result");
    // No player is logged in: the game is told so, and the logout happens all the same.
    ASSERT_EQ(lomvex_sdk_logout(sdk_), LOMVEX_ERROR_NOT_LOGGED_IN);
    ASSERT_EQ(lomvex_sdk_run_callbacks(sdk_, nullptr), LOMVEX_OK);
    EXPECT_EQ(first.logouts, 1);
    EXPECT_EQ(second.logouts, 0);

    ASSERT_EQ(lomvex_sdk_logout(sdk_), LOMVEX_ERROR_NOT_LOGGED_IN);  // waits in the game queue
    ASSERT_EQ(lomvex_sdk_set_delegate(sdk_, &secondDelegate), LOMVEX_OK);
    ASSERT_EQ(lomvex_sdk_run_callbacks(sdk_, nullptr), LOMVEX_OK);
    EXPECT_EQ(first.logouts, 1);
    EXPECT_EQ(second.logouts, 1);

    // No delegate: nothing is delivered, to anyone.
    ASSERT_EQ(lomvex_sdk_set_delegate(sdk_, nullptr), LOMVEX_OK);
    ASSERT_EQ(lomvex_sdk_logout(sdk_), LOMVEX_ERROR_NOT_LOGGED_IN);
    size_t ran = 1;
    ASSERT_EQ(lomvex_sdk_run_callbacks(sdk_, &ran), LOMVEX_OK);
    EXPECT_EQ(ran, 0u);
    EXPECT_EQ(first.logouts + second.logouts, 2);
}

// Calls out of order or off the main thread are results the game can act on: each says
// what was wrong, and a call off the main thread does nothing at all.
TEST_F(CGame, WrongCallsAreErrorsWithTheirTexts) {
    ASSERT_EQ(initialise(LOMVEX_CALLBACKS_GAME_QUEUE), LOMVEX_OK) << lomvex_last_error();
    const char* role = R"({"serverId":"s1","roleId":"r-1"})";
    const char* order = R"({"goodsID":"gift.6","cpOrderID":"C-1","amount":"6","payCount":1})";
    const size_t requests = backend_.requests().size();
    struct Case {
        const char* name;
        std::function<lomvex_result()> call;
        lomvex_result expected;
    };
    const Case beforeLogin[] = {
        {"recharge", [&] { return lomvex_sdk_show_recharge(sdk_, role, order); },
         LOMVEX_ERROR_NOT_LOGGED_IN},
        {"role report", [&] { return lomvex_sdk_upload_role(sdk_, role); },
         LOMVEX_ERROR_NOT_LOGGED_IN},
        {"delivery after init",
         [&] { return lomvex_sdk_set_callback_delivery(sdk_, LOMVEX_CALLBACKS_MAIN_RUN_LOOP); },
         LOMVEX_ERROR_WRONG_STATE},
    };
    for (const Case& c : beforeLogin) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_STRNE(lomvex_result_text(c.expected), "unknown result");
        EXPECT_GT(std::strlen(lomvex_last_error()), 0u);
    }
    // Nothing reached the backend, and the delivery is still the game queue: a logout's
    // callback waits for the game to drain it.
    EXPECT_EQ(backend_.requests().size(), requests);
    Scene scene;
    const lomvex_delegate delegate = scene.delegate();
    ASSERT_EQ(lomvex_sdk_set_delegate(sdk_, &delegate), LOMVEX_OK);
    EXPECT_EQ(lomvex_sdk_logout(sdk_), LOMVEX_ERROR_NOT_LOGGED_IN);
    lomvex_device_run_for(device_, 0.1);
    EXPECT_EQ(scene.logouts, 0);
    ASSERT_EQ(lomvex_sdk_run_callbacks(sdk_, nullptr), LOMVEX_OK);
    EXPECT_EQ(scene.logouts, 1);

    // From another thread, a main-thread call does nothing and says so.
    lomvex_result offMain[3];
    std::thread([&] {
        offMain[0] = lomvex_sdk_login(sdk_);
        offMain[1] = lomvex_sdk_logout(sdk_);
        offMain[2] = lomvex_sdk_show_recharge(sdk_, role, order);
    }).join();
    for (lomvex_result r : offMain) EXPECT_EQ(r, LOMVEX_ERROR_WRONG_THREAD);
    lomvex_device_run_for(device_, 0.1);
    ASSERT_EQ(lomvex_sdk_run_callbacks(sdk_, nullptr), LOMVEX_OK);
    EXPECT_EQ(scene.logouts, 1);
}

// The game's exit hook runs on the main thread when the player confirms the exit prompt,
// before the process ends (the device keeps the status instead of ending it).
TEST_F(CGame, TheExitHookRunsBeforeTheGameEnds) {
    ASSERT_EQ(initialise(LOMVEX_CALLBACKS_GAME_QUEUE), LOMVEX_OK) << lomvex_last_error();
    ASSERT_EQ(logIn(), LOMVEX_OK) << lomvex_last_error();
    struct Hook {
        lomvex_device* device;
        int calls = 0, statusThen = -2;
        std::thread::id thread;
    } hook{device_};
    ASSERT_EQ(lomvex_sdk_set_exit_hook(
                  sdk_,
                  [](void* user) {
                      auto& h = *static_cast<Hook*>(user);
                      ++h.calls;
                      h.thread = std::this_thread::get_id();
                      lomvex_device_exit_status(h.device, &h.statusThen);
                  },
                  &hook),
              LOMVEX_OK);
    const std::string exit = Json{{"methodName", "exit_app"}}.dump();
    ASSERT_EQ(lomvex_device_post_to_page(device_, loadedPage_.c_str(), exit.c_str()), LOMVEX_OK);
    ASSERT_EQ(lomvex_device_choose_alert_action(device_, "取消"), LOMVEX_OK);
    EXPECT_EQ(hook.calls, 0);
    ASSERT_EQ(lomvex_device_post_to_page(device_, loadedPage_.c_str(), exit.c_str()), LOMVEX_OK);
    ASSERT_EQ(lomvex_device_choose_alert_action(device_, "确定"), LOMVEX_OK);
    int status = -2;
    ASSERT_EQ(lomvex_device_exit_status(device_, &status), LOMVEX_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hook.calls, 1);
    EXPECT_EQ(hook.statusThen, -1);  // not ended yet when the hook ran
    EXPECT_EQ(hook.thread, std::this_thread::get_id());
}

// One post: how many times its completion ran, and with what.
struct Post {
    static inline std::atomic<int> heard{0};  // completions of every post
    std::atomic<int> answers{0};
    std::string error;
    static void done(void* self, const char*, const char* error) {
        auto* post = static_cast<Post*>(self);
        if (error) post->error = error;
        ++post->answers;
        ++heard;
    }
};

// A thread posts without pause while the main thread makes and destroys devices: every
// call has a defined result, nothing aborts, and every accepted post hears its completion
// exactly once, by the time its device's destroy returned.
TEST_F(CGame, PostsRacingTheDevicesEndEachHearTheirCompletionOnce) {
    lomvex_device_destroy(device_);
    const std::string url = backend_.baseUrl() + sandbox::Sandbox::kLoginApiPath;
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Post>> accepted;
    std::map<lomvex_result, int> results;
    std::thread poster([&] {
        while (!stop) {
            auto post = std::make_unique<Post>();
            const lomvex_result result =
                lomvex_post_json(url.c_str(), "{}", Post::done, post.get());
            ++results[result];
            if (result == LOMVEX_OK) accepted.push_back(std::move(post));
            std::this_thread::yield();
        }
    });
    for (int cycle = 0; cycle < 20; ++cycle) {
        device_ = lomvex_device_create(bundle().c_str(), data().c_str(), 0);
        ASSERT_NE(device_, nullptr) << lomvex_last_error();
        // Some replies arrive, others are on their way when the device ends.
        static int awaited;
        awaited = Post::heard + 20;
        ASSERT_EQ(lomvex_device_run_until(
                      device_, [](void*) { return Post::heard >= awaited ? 1 : 0; }, nullptr, 20),
                  LOMVEX_OK);
        lomvex_device_destroy(device_);
    }
    device_ = nullptr;
    stop = true;
    poster.join();
    for (const auto& [result, count] : results)
        EXPECT_TRUE(result == LOMVEX_OK || result == LOMVEX_ERROR_DESTROYED ||
                    result == LOMVEX_ERROR_NO_DEVICE || result == LOMVEX_ERROR_FAILED)
            << count << " x " << lomvex_result_text(result);
    EXPECT_GT(results[LOMVEX_OK], 0);
    int unanswered = 0, twice = 0;
    for (const auto& post : accepted) {
        unanswered += post->answers == 0;
        twice += post->answers > 1;
    }
    EXPECT_EQ(unanswered, 0) << "of " << accepted.size();
    EXPECT_EQ(twice, 0);
}

// A peer that takes connections and never answers. Posts to it pile up to a bound and are
// then refused; the device's end does not wait for them, and each hears the cancellation.
TEST_F(CGame, PostsThatGetNoAnswerAreBoundedAndCancelledWhenTheDeviceEnds) {
    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(peer, 4096), 0);
    ASSERT_EQ(getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    std::vector<std::unique_ptr<Post>> posts(3000);
    std::map<lomvex_result, int> results;
    for (auto& post : posts) {
        post = std::make_unique<Post>();
        ++results[lomvex_post_json(url.c_str(), "{}", Post::done, post.get())];
    }
    EXPECT_EQ(results[LOMVEX_OK], 1024);
    EXPECT_EQ(results[LOMVEX_ERROR_FAILED], 3000 - 1024);
    lomvex_device_destroy(device_);
    device_ = nullptr;
    int answered = 0, cancelled = 0, refusedButAnswered = 0;
    for (size_t i = 0; i < posts.size(); ++i) {
        const bool accepted = i < 1024;
        if (!accepted) {
            refusedButAnswered += posts[i]->answers != 0;
            continue;
        }
        answered += posts[i]->answers == 1;
        cancelled +=
            Json::parse(posts[i]->error.empty() ? "{}" : posts[i]->error).value("code", 0) == -999;
    }
    EXPECT_EQ(answered, 1024);
    EXPECT_EQ(cancelled, 1024);
    EXPECT_EQ(refusedButAnswered, 0);
    EXPECT_EQ(lomvex_post_json(url.c_str(), "{}", Post::done, posts[0].get()),
              LOMVEX_ERROR_NO_DEVICE);
    close(peer);
}

}  // namespace
}  // namespace lomvex
