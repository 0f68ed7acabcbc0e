// A purchase whose process is killed at a chosen point and started again: the stored
// receipt is sent again after the restart and the backend delivers the order exactly once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "Sandbox.h"
#include "iap/IAPManager.h"
#include "lomvex/PyxConfig.h"
#include "sdk/Recharge.h"
#include "support/TestEnvironment.h"

extern char** environ;

namespace lomvex {
namespace {

const char* kSix = "com.fenrow.brassvale.gift.tier6";

// The child: a game process over the given directories. "purchase" buys and runs until it
// is killed; "resume" starts again and waits until every stored receipt was accepted.
TEST(PurchaseCrash, Child) {
    const char* mode = std::getenv("LOMVEX_CRASH_CHILD");
    if (!mode) GTEST_SKIP() << "runs inside the crash tests";
    test::EnvironmentOptions options;
    options.virtualClock = false;
    options.bundleDirectory = std::getenv("LOMVEX_CRASH_BUNDLE");
    options.dataDirectory = std::getenv("LOMVEX_CRASH_DATA");
    test::TestEnvironment env(options);
    PyxConfig::sharedInstance()->pyxConfigInit();
    auto iap = IAPManager::shared();
    if (std::string(mode) == "purchase" || std::string(mode) == "defer") {
        if (std::string(mode) == "defer")
            env.store().setOutcome(SandboxStorefront::Outcome::Deferred);
        iap->setOrder_id(std::string(std::getenv("LOMVEX_CRASH_ORDER")));
        iap->fetchProducts({kSix});
        if (std::string(mode) == "defer") {
            // The entry is on storage once the payment is added; then tell the parent.
            env.waitFor([&] { return !env.store().unfinishedTransactions().empty(); }, 10);
            httplib::Client(std::getenv("LOMVEX_CRASH_BACKEND")).Get("/entry-written");
        }
        env.waitFor([] { return false; }, 60);  // killed before this ends
        std::_Exit(3);
    }
    if (std::getenv("LOMVEX_CRASH_COMPLETE")) env.store().completeDeferred();
    // Done when every stored receipt was accepted and the store holds no unfinished purchase.
    const bool done = env.waitFor(
        [&] {
            return IAPManager::pendingTable().empty() &&
                   env.store().unfinishedTransactions().empty();
        },
        20);
    std::_Exit(done ? 0 : 4);
}

struct PurchaseCrashTest : ::testing::Test {
    sandbox::Sandbox backend;
    test::TemporaryDirectory root;
    std::string bundle = root.path() + "/Game.app", data = root.path() + "/data";
    std::string orderId;

    void SetUp() override {
        if (std::getenv("LOMVEX_CRASH_CHILD")) GTEST_SKIP();
        ASSERT_TRUE(backend.start());
        {
            test::EnvironmentOptions options;
            options.bundleDirectory = bundle;
            options.dataDirectory = data;
            test::TestEnvironment setup(options);
            setup.writePyxConfig({{"AppId", "10001"},
                                  {"ClientKey", "sandbox-client-key"},
                                  {"domain", backend.baseUrl()}});
        }
        // The order, created as the recharge page does.
        const std::string ts = "1700000000000";
        const Json recharge = {
            {"cporderid", "CP-9"}, {"goodsid", "gift.6"}, {"amount", "6"}, {"count", "1"}};
        const Json request = {
            {"uid", "100001"},
            {"app_id", "10001"},
            {"timestamp", ts},
            {"sign", rechargeSign(600, "10001", "CP-9", ts, "100001", "sandbox-client-key")},
            {"gamerole", "{}"},
            {"rechargeData", recharge.dump()}};
        httplib::Client client(backend.baseUrl());
        auto reply =
            client.Post(sandbox::Sandbox::kOrderApiPath, request.dump(), "application/json");
        ASSERT_TRUE(reply);
        orderId = Json::parse(reply->body).value("order_id", "");
        ASSERT_FALSE(orderId.empty()) << reply->body;
    }

    pid_t spawn(const char* mode, bool completeDeferred = false) {
        std::string self = "/proc/self/exe", filter = "--gtest_filter=PurchaseCrash.Child";
        char* argv[] = {self.data(), filter.data(), nullptr};
        std::vector<std::string> env{std::string("LOMVEX_CRASH_CHILD=") + mode,
                                     "LOMVEX_CRASH_BUNDLE=" + bundle, "LOMVEX_CRASH_DATA=" + data,
                                     "LOMVEX_CRASH_ORDER=" + orderId,
                                     "LOMVEX_CRASH_BACKEND=" + backend.baseUrl()};
        if (completeDeferred) env.emplace_back("LOMVEX_CRASH_COMPLETE=1");
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t child = 0;
        posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data());
        return child;
    }
    int wait(pid_t child) {
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    int delivered() {
        for (const auto& [id, count] : backend.acceptedOrders())
            if (id == orderId) return count;
        return -1;
    }
};

TEST_F(PurchaseCrashTest, KilledWithTheReceiptOnItsWayTheOrderIsDeliveredOnceAfterARestart) {
    backend.setFault(sandbox::Fault::NoAnswer);
    pid_t child = spawn("purchase");
    ASSERT_TRUE(backend.waitForRequests(sandbox::Sandbox::kReceiptPath, 1, 30));
    kill(child, SIGKILL);
    EXPECT_EQ(wait(child), -SIGKILL);
    EXPECT_EQ(delivered(), 0);
    backend.setFault(sandbox::Fault::None);
    EXPECT_EQ(wait(spawn("resume")), 0);
    EXPECT_EQ(delivered(), 1);
    // The stored receipt went again (with the purchase, when the store delivered it first).
    const auto sent = backend.requestsTo(sandbox::Sandbox::kReceiptPath);
    ASSERT_GE(sent.size(), 2u);
    for (const auto& request : sent)
        EXPECT_EQ(Json::parse(request.body), Json::parse(sent[0].body));
}

TEST_F(PurchaseCrashTest, KilledAfterTheEntryWasWrittenThePurchaseIsValidatedAfterARestart) {
    pid_t child = spawn("defer");
    ASSERT_TRUE(backend.waitForRequests("/entry-written", 1, 30));
    kill(child, SIGKILL);
    EXPECT_EQ(wait(child), -SIGKILL);
    EXPECT_TRUE(backend.requestsTo(sandbox::Sandbox::kReceiptPath).empty());
    // The store completes the purchase; the restarted game attaches the receipt and sends it.
    EXPECT_EQ(wait(spawn("resume", true)), 0);
    EXPECT_EQ(delivered(), 1);
    EXPECT_EQ(backend.requestsTo(sandbox::Sandbox::kReceiptPath).size(), 1u);
}

TEST_F(PurchaseCrashTest, KilledBeforeTheAcceptanceArrivedTheOrderIsNotDeliveredTwice) {
    backend.setReceiptAnswerDelay(30);
    pid_t child = spawn("purchase");
    ASSERT_TRUE(backend.waitForRequests(sandbox::Sandbox::kReceiptPath, 1, 30));
    ASSERT_TRUE(backend.waitForAcceptance(orderId, 30));
    kill(child, SIGKILL);
    EXPECT_EQ(wait(child), -SIGKILL);
    backend.setReceiptAnswerDelay(0);
    EXPECT_EQ(wait(spawn("resume")), 0);  // "订单已支付" also empties the table
    EXPECT_EQ(delivered(), 1);
    EXPECT_GE(backend.requestsTo(sandbox::Sandbox::kReceiptPath).size(), 2u);
}

}  // namespace
}  // namespace lomvex
