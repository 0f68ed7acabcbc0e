// What game engines need beyond the defaults: callbacks on the game's own thread (a queue
// the game drains, or the main run loop), and initialisation retries that back off with
// jitter and try again at once when the network returns.
#include <gtest/gtest.h>

#include <thread>

#include "Sandbox.h"
#include "lomvex/NetworkReachability.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "support/RecordingDelegate.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

using sandbox::Sandbox;

TEST(InitRetryPolicy, FixedWaitsTheSameAndBackoffDrawsUnderADoublingCappedCeiling) {
    InitRetryPolicy fixed;
    InitRetryPolicy backoff;
    backoff.kind = InitRetryPolicy::Kind::ExponentialBackoff;
    backoff.baseDelay = 3;
    backoff.maxDelay = 300;
    struct Case {
        const InitRetryPolicy& policy;
        uint64_t failures;
        double unit;
        double delay;
    };
    const Case cases[] = {
        {fixed, 1, 0.5, 3},      {fixed, 1000, 0.0, 3},
        {backoff, 1, 1.0, 3},    {backoff, 1, 0.5, 1.5},
        {backoff, 2, 1.0, 6},    {backoff, 5, 1.0, 48},
        {backoff, 7, 1.0, 192},  {backoff, 8, 1.0, 300},
        {backoff, 63, 1.0, 300}, {backoff, UINT64_MAX, 0.25, 75},  // no overflow far out
        {backoff, 4, 0.0, 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(c.policy.delayAfter(c.failures, c.unit), c.delay)
            << c.failures << " " << c.unit;
}

// A game whose state is plain data touched only inside its callbacks: under
// ThreadSanitizer, any callback arriving on another thread than the game's shows.
struct PlainGame : PyxSDKDelegate {
    int inits = 0, failures = 0;
    std::thread::id thread;
    void OnInitSuccess() override {
        ++inits;
        thread = std::this_thread::get_id();
    }
    void OnInitFailed(const Json&, const std::optional<Error>&) override {
        ++failures;
        thread = std::this_thread::get_id();
    }
    void OnLoginSuccess(const Json&) override {}
    void OnLoginFailed(const Json&) override {}
    void OnPaySuccess(const Json&) override {}
    void OnLogoutSuccess() override {}
    void OnChangeAccount() override {}
};

struct CallbackDeliveryTest : ::testing::Test {
    Sandbox backend;
    test::TestEnvironment env{[] {
        test::EnvironmentOptions options;
        options.virtualClock = false;
        return options;
    }()};
    std::shared_ptr<PlainGame> game = std::make_shared<PlainGame>();
    std::shared_ptr<PyxSDKManager> sdk = PyxSDKManager::sharedInstance();
    void SetUp() override {
        ASSERT_TRUE(backend.start());
        env.writePyxConfig({{"AppId", "10001"}, {"domain", backend.baseUrl()}});
    }
};

TEST_F(CallbackDeliveryTest, QueuedCallbacksRunOnlyWhenTheGameDrainsThemOnItsThread) {
    sdk->setCallbackDelivery(CallbackDelivery::GameQueue);
    sdk->sdkInitDelegate(game);
    // The answer arrives and is handled, but the game hears nothing until it drains.
    ASSERT_TRUE(env.waitFor([&] { return sdk->isInitSuccess(); }));
    size_t ran = 0;
    ASSERT_TRUE(env.waitFor([&] { return (ran += sdk->runCallbacks()) > 0; }));
    EXPECT_EQ(ran, 1u);
    EXPECT_EQ(game->inits, 1);
    EXPECT_EQ(game->thread, std::this_thread::get_id());
    EXPECT_EQ(sdk->runCallbacks(), 0u);
}

TEST_F(CallbackDeliveryTest, OnTheMainRunLoopEveryCallbackArrivesOnTheMainThread) {
    sdk->setCallbackDelivery(CallbackDelivery::MainRunLoop);
    sdk->sdkInitDelegate(game);
    // The loop is driven on this thread, the main thread.
    ASSERT_TRUE(env.loop().runUntil([&] { return game->inits == 1; }, 10));
    EXPECT_EQ(game->thread, std::this_thread::get_id());
}

// A scene reload: the game puts a new delegate in place of the old one. What the SDK has
// told and not yet delivered (waiting for the game to drain its queue, or on the main run
// loop) reaches the new delegate, not the scene that is gone; with no delegate in place it
// is dropped. A callback delivered as it happens (AsSpecified) went to the old one.
TEST(DelegateReplacement, CallbacksNotYetDeliveredReachTheDelegatePutInPlace) {
    const struct {
        CallbackDelivery delivery;
        size_t heardByOld, heardByNew;
    } cases[] = {
        {CallbackDelivery::GameQueue, 0, 1},
        {CallbackDelivery::MainRunLoop, 0, 1},
        {CallbackDelivery::AsSpecified, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.delivery));
        test::TestEnvironment env;
        auto sdk = PyxSDKManager::sharedInstance();
        auto old = std::make_shared<test::RecordingDelegate>();
        auto next = std::make_shared<test::RecordingDelegate>();
        sdk->setCallbackDelivery(c.delivery);
        sdk->setDelegate(old);
        sdk->sdkLogout();
        sdk->setDelegate(next);
        const auto deliver = [&] {
            sdk->runCallbacks();
            env.runUntilIdle();
        };
        deliver();
        EXPECT_EQ(old->count("OnLogoutSuccess"), c.heardByOld);
        EXPECT_EQ(next->count("OnLogoutSuccess"), c.heardByNew);
        EXPECT_EQ(sdk->delegate(), next);

        // Told while `next` was in place, and still waiting when the game removes it.
        sdk->sdkLogout();
        if (c.delivery != CallbackDelivery::AsSpecified) {
            sdk->setDelegate(nullptr);
            EXPECT_EQ(sdk->runCallbacks(), 0u);
            env.runUntilIdle();
        }
        EXPECT_EQ(next->count("OnLogoutSuccess"), 1u);
        EXPECT_EQ(old->calls().size(), c.heardByOld);
    }
}

struct InitRetryTest : ::testing::Test {
    test::TestEnvironment env;  // virtual clock
    std::shared_ptr<PlainGame> game = std::make_shared<PlainGame>();
    std::shared_ptr<PyxSDKManager> sdk = PyxSDKManager::sharedInstance();
    void SetUp() override {
        // Nothing listens there: every attempt fails at once.
        env.writePyxConfig({{"AppId", "10001"}, {"domain", "http://127.0.0.1:9"}});
        sdk->setCallbackDelivery(CallbackDelivery::MainRunLoop);
    }
    // Forwards the launch and waits for the network monitor's first report.
    void launch() {
        sdk->didFinishLaunchingWithOptions(&env.context().application(), Json::object());
        auto monitor = TQSDKNetworkReachabilityManager::sharedManager();
        ASSERT_TRUE(env.waitFor([&] {
            env.runUntilIdle();
            return monitor->networkReachabilityStatus() != ZMSDKNetworkReachabilityStatusUnknown;
        }));
    }
    // Runs until the next failure has been heard and its retry scheduled (the reply
    // handler schedules it after telling the game); returns the wait.
    double nextFailure(int failures) {
        EXPECT_TRUE(env.waitFor([&] {
            env.runUntilIdle();
            return game->failures == failures && env.loop().nextDelay().has_value();
        }));
        return env.loop().nextDelay().value_or(-1);
    }
};

TEST_F(InitRetryTest, BackoffSpreadsTheAttemptsUnderAGrowingCeiling) {
    InitRetryPolicy policy;
    policy.kind = InitRetryPolicy::Kind::ExponentialBackoff;
    policy.baseDelay = 2;
    policy.maxDelay = 20;
    sdk->setInitRetryPolicy(policy);
    sdk->sdkInitDelegate(game);
    double total = 0;
    for (int failure = 1; failure <= 6; ++failure) {
        const double wait = nextFailure(failure);
        EXPECT_GE(wait, 0) << failure;
        EXPECT_LE(wait, std::min(20.0, 2.0 * double(1 << (failure - 1)))) << failure;
        total += wait;
        env.advance(wait);
    }
    // Six waits drawn at random under ceilings of 2, 4, 8, 16, 20, 20 seconds.
    EXPECT_LT(total, 70.0);
}

TEST_F(InitRetryTest, TheDefaultWaitsThreeSecondsEvenWhenTheNetworkReturns) {
    launch();
    sdk->sdkInitDelegate(game);
    EXPECT_DOUBLE_EQ(nextFailure(1), 3.0);
    env.network().setFlags(0);
    env.network().setFlags(kReachabilityReachable);
    env.runUntilIdle();
    EXPECT_EQ(env.logCount("PyxSDK sdkInitDelegate"), 1u);
}

TEST_F(InitRetryTest, WhenAskedTheNetworkComingBackStartsTheWaitingAttemptAtOnce) {
    InitRetryPolicy policy;
    policy.baseDelay = 600;  // a long wait that the network's return cuts short
    policy.retryWhenNetworkReturns = true;
    sdk->setInitRetryPolicy(policy);
    launch();  // its first report (reachable) is not the network coming back
    sdk->sdkInitDelegate(game);
    EXPECT_DOUBLE_EQ(nextFailure(1), 600.0);
    env.network().setFlags(0);
    env.runUntilIdle();
    EXPECT_EQ(env.logCount("PyxSDK sdkInitDelegate"), 1u);
    env.network().setFlags(kReachabilityReachable);
    env.runUntilIdle();
    EXPECT_EQ(env.logCount("PyxSDK sdkInitDelegate"), 2u);
    EXPECT_EQ(env.logCount("PyxSDK the network came back; trying the initialisation again now"),
              1u);
    // The cancelled wait does not start a third attempt later.
    nextFailure(2);
    env.advance(600);
    env.runUntilIdle();
    EXPECT_EQ(env.logCount("PyxSDK sdkInitDelegate"), 3u);
}

}  // namespace
}  // namespace lomvex
