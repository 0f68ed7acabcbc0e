// App Store recharges as a game's own tests drive them: the public headless device with its
// store controls, the sandbox backend and the sandbox page driver.
#include <gtest/gtest.h>

#include <lomvex/headless/Device.h>
#include <lomvex/lomvex.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "Sandbox.h"
#include "SandboxPageDriver.h"
#include "host/device/SandboxStorefront.h"
#include "iap/IAPManager.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/webengine/WebView.h"
#include "support/RecordingDelegate.h"
#include "support/TestEnvironment.h"
#include "support/WriteGate.h"

namespace lomvex {
namespace {

using headless::PaymentOutcome;

struct StoreFlow : ::testing::Test {
    sandbox::Sandbox backend;
    test::TemporaryDirectory root;
    std::unique_ptr<headless::Device> device;
    sandbox::SandboxPageDriver* pages = nullptr;  // the device's
    std::shared_ptr<test::RecordingDelegate> game = std::make_shared<test::RecordingDelegate>();
    std::shared_ptr<PyxSDKManager> sdk;
    LogSink previousSink = setLogSink([](const std::string&) {});

    void SetUp() override {
        ASSERT_TRUE(backend.start());
        std::filesystem::create_directories(root.path() + "/Game.app");
        std::ofstream(root.path() + "/Game.app/Info.plist")
            << serializePropertyList({{"PyxConfig",
                                       {{"AppId", "10001"},
                                        {"ClientKey", "sandbox-client-key"},
                                        {"domain", backend.baseUrl()}}}},
                                     PlistFormat::Xml);
        headless::DeviceOptions options;
        options.bundleDirectory = root.path() + "/Game.app";
        options.dataDirectory = root.path() + "/data";
        options.virtualClock = true;
        device = std::make_unique<headless::Device>(options);
        auto driver = std::make_shared<sandbox::SandboxPageDriver>(*device, backend.baseUrl());
        pages = driver.get();
        device->setPageDriver(std::move(driver));
        sdk = PyxSDKManager::sharedInstance();
        sdk->sdkInitDelegate(game);
        ASSERT_TRUE(device->runUntil([&] { return game->count("OnInitSuccess") == 1; }, 20));
        sdk->sdkLogin();
        ASSERT_TRUE(device->runUntil([&] { return game->count("OnLoginSuccess") == 1; }, 20));
    }
    void TearDown() override {
        device.reset();
        setLogSink(std::move(previousSink));
    }
    // The player pays 6 for gems: the page creates the order and the App Store takes over.
    void recharge(const std::string& cpOrder, const std::string& goods = "gift.6") {
        OrderInfo order;
        order.setCpOrderID(cpOrder);
        order.setGoodsID(goods);
        order.setAmount(std::string("6"));
        order.setPayCount(1);
        const size_t before = backend.orders().size();
        sdk->SdkShowRecharge(GameRoleData(), order);
        // The page has the order and has told the SDK of it.
        ASSERT_TRUE(device->runUntil(
            [&] { return backend.orders().size() > before && pages->settled(); }, 10));
        device->runUntil([] { return false; }, 0.05);
        device->runUntilIdle();
    }
    bool hudOnScreen() const {
        const std::string tree = device->describeViewTree();
        for (size_t at = tree.find("ZJProgressHUD"); at != std::string::npos;
             at = tree.find("ZJProgressHUD", at + 1))
            if (tree.substr(at, tree.find('\n', at) - at).find(" hidden") == std::string::npos)
                return true;
        return false;
    }
    std::string lastPaidBy() { return backend.orders().back().paidBy; }
};

TEST_F(StoreFlow, ADeferredPaymentWaitsWithoutTheHUDAndIsPaidOnlyWhenApproved) {
    for (bool approve : {true, false}) {
        SCOPED_TRACE(approve ? "approved" : "declined");
        const size_t paid = game->count("OnPaySuccess");
        device->setNextPaymentOutcome(PaymentOutcome::Deferred);
        recharge(approve ? "CP-1" : "CP-2");
        device->advance(1);
        EXPECT_FALSE(hudOnScreen());
        ASSERT_EQ(device->unfinishedTransactions().size(), 1u);
        EXPECT_EQ(device->unfinishedTransactions()[0].state, 4);
        if (approve) {
            device->approveDeferredPayments();
            ASSERT_TRUE(
                device->runUntil([&] { return game->count("OnPaySuccess") == paid + 1; }, 10));
            EXPECT_FALSE(lastPaidBy().empty());
        } else {
            device->declineDeferredPayments();
            device->runUntilIdle();
            EXPECT_NE(
                device->describeViewTree().find("text=\"支付失败: The purchase was declined\""),
                std::string::npos);
            EXPECT_EQ(game->count("OnPaySuccess"), paid);
            EXPECT_TRUE(lastPaidBy().empty());
        }
        EXPECT_TRUE(device->unfinishedTransactions().empty());
        device->advance(3);
        EXPECT_FALSE(hudOnScreen());
    }
}

// Every order the game starts ends in exactly one result it hears, with "waiting" or
// "refused" before it where they apply, the paid one after OnPaySuccess.
TEST_F(StoreFlow, EveryOrderEndsInOneResultTheGameHears) {
    struct Case {
        const char* name;
        std::function<void()> before;  // before the recharge
        std::function<void()> after;   // once the store and the backend have spoken
        const char* outcomes;
        const char* message;  // of the terminal result
    };
    const Case cases[] = {
        {"paid", [] {}, [] {}, "paid", ""},
        {"cancelled", [&] { device->setNextPaymentOutcome(PaymentOutcome::Cancelled); }, [] {},
         "cancelled", "支付失败: Payment cancelled"},
        {"failed", [&] { device->setNextPaymentOutcome(PaymentOutcome::Failed, "Card declined"); },
         [] {}, "failed", "支付失败: Card declined"},
        {"refused, then paid when sent again",
         [&] { backend.scriptReceipts({sandbox::ReceiptBehaviour::Refuse}); },
         [&] {
             // The next recharge sends the kept receipt again, and the backend accepts it.
             sdk->SdkShowRecharge(GameRoleData(), OrderInfo());
             device->runUntil([&] { return device->unfinishedTransactions().empty(); }, 10);
         },
         "refused, paid later", ""},
        {"approved after waiting", [&] { device->setNextPaymentOutcome(PaymentOutcome::Deferred); },
         [&] { device->approveDeferredPayments(); }, "waiting, paid", ""},
        {"declined after waiting", [&] { device->setNextPaymentOutcome(PaymentOutcome::Deferred); },
         [&] { device->declineDeferredPayments(); }, "waiting, declined",
         "支付失败: The purchase was declined"},
        {"store unreachable", [&] { device->setProductsRequestFails(true); },
         [&] { device->setProductsRequestFails(false); }, "failed", "商品不存在"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const std::string cp = std::string("CP-") + c.name;
        recharge(cp);
        const std::string orderId = backend.orders().back().id;
        device->runUntil([] { return false; }, 0.2);
        c.after();
        device->runUntil(
            [&] {
                const auto results = game->results();
                return !results.empty() && results.back().orderId == orderId &&
                       results.back().terminal() && device->unfinishedTransactions().empty();
            },
            10);
        EXPECT_EQ(game->outcomes(orderId), c.outcomes);
        const auto results = game->results();
        ASSERT_FALSE(results.empty());
        const PaymentResult& r = results.back();
        EXPECT_EQ(r.cpOrderID, cp);
        EXPECT_EQ(r.route, PaymentResult::Route::AppStore);
        EXPECT_EQ(r.product, "com.fenrow.brassvale.gift.tier6");
        EXPECT_EQ(r.amount, "6");
        if (*c.message) EXPECT_EQ(r.message, c.message);
        if (r.outcome == PaymentResult::Outcome::Paid) {
            // OnPaySuccess came first.
            const auto calls = game->calls();
            const size_t before = game->callsBeforeResult(results.size() - 1);
            ASSERT_GT(before, 0u);
            EXPECT_EQ(calls[before - 1].method, "OnPaySuccess");
        }
        EXPECT_TRUE(device->unfinishedTransactions().empty());
        device->advance(3);
    }
}

TEST_F(StoreFlow, EachPaymentEndsItsOwnOrderAndNoOtherOfTheSameAmount) {
    // A waits for a parent's approval; B, of the repeatable product of the same amount, is
    // bought; the parent declines A while B's receipt is on its way. The decline ends A
    // only; B's purchase pays B, not A.
    device->setNextPaymentOutcome(PaymentOutcome::Deferred);
    recharge("CP-A");
    const std::string a = backend.orders().back().id;
    backend.setReceiptAnswerDelay(0.3);
    recharge("CP-B", "gift.6.repeat");
    const std::string b = backend.orders().back().id;
    ASSERT_EQ(backend.orders().back().product, "com.fenrow.brassvale.gift.tier6.repeat");
    device->declineDeferredPayments();
    ASSERT_TRUE(device->runUntil([&] { return game->count("OnPaySuccess") == 1; }, 10));
    device->runUntil([&] { return device->unfinishedTransactions().empty(); }, 5);
    for (const auto& order : backend.orders()) {
        if (order.id == a) {
            EXPECT_EQ(order.paidBy, "");
        }
        if (order.id != b) continue;
        ASSERT_EQ(device->unfinishedTransactions().size(), 0u);
        EXPECT_FALSE(order.paidBy.empty());
    }
    EXPECT_TRUE(IAPManager::pendingTable().empty());
    device->advance(3);
    EXPECT_FALSE(hudOnScreen());
}

TEST_F(StoreFlow, PaymentsTheStoreRefusesChargeNothingAndSayWhy) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string toast;
    };
    const Case cases[] = {
        {"cancelled", [&] { device->setNextPaymentOutcome(PaymentOutcome::Cancelled); },
         "支付失败: Payment cancelled"},
        {"failed", [&] { device->setNextPaymentOutcome(PaymentOutcome::Failed, "Card declined"); },
         "支付失败: Card declined"},
        {"not allowed", [&] { device->setPaymentsAllowed(false); }, "设备系统异常"},
        {"store unreachable",
         [&] { device->setPaymentsAllowed(true), device->setProductsRequestFails(true); },
         "商品不存在"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        recharge(std::string("CP-") + c.name);
        EXPECT_NE(device->describeViewTree().find("text=\"" + c.toast + "\""), std::string::npos);
        EXPECT_TRUE(lastPaidBy().empty());
        EXPECT_TRUE(device->unfinishedTransactions().empty());
        device->advance(3);
        EXPECT_FALSE(hudOnScreen());
    }
    EXPECT_EQ(game->count("OnPaySuccess"), 0u);
}

TEST_F(StoreFlow, AnAnswerLostOnItsWayIsAskedForAgainAtTheNextRechargeAndTheOrderIsPaidOnce) {
    // The backend accepts the receipt, but its answer never arrives.
    backend.scriptReceipts({sandbox::ReceiptBehaviour::Drop});
    recharge("CP-9");
    ASSERT_TRUE(device->runUntil(
        [&] { return backend.requestsTo(sandbox::Sandbox::kReceiptPath).size() == 1; }, 10));
    device->runUntil([] { return false; }, 0.2);
    EXPECT_EQ(game->count("OnPaySuccess"), 0u);
    EXPECT_NE(device->describeViewTree().find("text=\"支付失败: 请求失败\""), std::string::npos);
    const std::string paidBy = lastPaidBy();
    EXPECT_FALSE(paidBy.empty());
    // The next recharge sends the stored receipt again: the backend answers it is paid.
    sdk->SdkShowRecharge(GameRoleData(), OrderInfo());
    ASSERT_TRUE(device->runUntil(
        [&] { return backend.requestsTo(sandbox::Sandbox::kReceiptPath).size() == 2; }, 10));
    device->runUntil([] { return false; }, 0.2);
    EXPECT_EQ(backend.requestsTo(sandbox::Sandbox::kReceiptPath).back().outcome,
              "already paid " + backend.orders().back().id + " with " + paidBy);
    device->redeliverUnfinishedTransactions();
    device->runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(device->unfinishedTransactions().empty());
    EXPECT_EQ(backend.requestsTo(sandbox::Sandbox::kReceiptPath).size(), 2u);
}

// Storage under the defaults store that fails (a flush that does not happen, a full disk, a
// rename that fails) loses nothing and passes for durable nowhere: an order that cannot be
// stored is not paid for, a purchase made while its receipt cannot be stored is not lost,
// and once storage is back the next purchase pays its own order, once.
TEST_F(StoreFlow, StorageThatFailsLosesNothingAndTheNextPurchasePaysOnce) {
    const std::string store = root.path() + "/data/Library/Preferences/standardUserDefaults.plist";
    struct Case {
        const char* what;
        StorageStep step;
        int error;
    };
    const Case cases[] = {{"fsync EIO", StorageStep::Flush, EIO},
                          {"write ENOSPC", StorageStep::Write, ENOSPC},
                          {"rename EIO", StorageStep::Rename, EIO}};
    // The case that fails now, or none.
    auto failing = std::make_shared<std::atomic<const Case*>>(nullptr);
    struct Restore {
        StorageFault previous;
        ~Restore() { setStorageFault(std::move(previous)); }
    } restore{setStorageFault([failing, store](StorageStep step, const std::string& path) {
        const Case* c = failing->load();
        return c && path == store && step == c->step ? c->error : 0;
    })};
    auto* storefront = dynamic_cast<SandboxStorefront*>(ProcessContext::current().storefront());
    ASSERT_TRUE(storefront);
    UserDefaults& defaults = ProcessContext::current().userDefaults();
    // Every purchase the store made pays exactly one order, and every paid order one purchase.
    auto eachPurchasePaysOneOrder = [&] {
        std::map<std::string, int> paid;
        for (const auto& order : backend.orders())
            if (!order.paidBy.empty()) ++paid[order.paidBy];
        for (const auto& purchase : storefront->purchases())
            EXPECT_EQ(paid[purchase.id], 1) << purchase.id;
        EXPECT_EQ(paid.size(), storefront->purchases().size());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("CP-") + c.what;
        ASSERT_TRUE(defaults.synchronize());
        const Json stored = test::storedValues(store);
        const size_t charged = storefront->purchases().size();
        const size_t succeeded = game->count("OnPaySuccess");

        // The order cannot be stored: nothing is charged, and the store on disk is as it was.
        failing->store(&c);
        recharge(name + "-1");
        device->runUntilIdle();
        EXPECT_NE(device->describeViewTree().find(
                      "text=\"支付失败: the order could not be stored on this device\""),
                  std::string::npos);
        EXPECT_EQ(storefront->purchases().size(), charged);
        EXPECT_TRUE(lastPaidBy().empty());
        EXPECT_FALSE(defaults.synchronize());
        EXPECT_EQ(test::storedValues(store), stored);

        // Storage fails again once the payment is added, while its purchase goes on: the
        // purchase is paid or stays in the store's queue, never lost, never paid twice.
        failing->store(nullptr);
        storefront->setAfterAddPayment([&] { failing->store(&c); });
        recharge(name + "-2");
        storefront->setAfterAddPayment(nullptr);
        device->runUntil([&] { return storefront->purchases().size() == charged + 1; }, 10);
        device->runUntil([] { return false; }, 0.5);
        EXPECT_EQ(storefront->purchases().size(), charged + 1);
        EXPECT_FALSE(defaults.synchronize());
        eachPurchasePaysOneOrder();

        // Storage is back: what was kept is written, a purchase still in the queue is paid
        // when the store delivers it again, and the next one pays its own order once.
        failing->store(nullptr);
        EXPECT_TRUE(defaults.synchronize());
        device->advance(1);
        device->redeliverUnfinishedTransactions();
        ASSERT_TRUE(device->runUntil([&] { return device->unfinishedTransactions().empty(); }, 10));
        recharge(name + "-3");
        ASSERT_TRUE(device->runUntil([&] { return !lastPaidBy().empty(); }, 10));
        // The game hears of each paid order once its end is on storage.
        device->runUntil(
            [&] {
                return device->unfinishedTransactions().empty() &&
                       game->count("OnPaySuccess") >= succeeded + 2;
            },
            10);
        EXPECT_EQ(storefront->purchases().size(), charged + 2);
        EXPECT_TRUE(device->unfinishedTransactions().empty());
        eachPurchasePaysOneOrder();
        EXPECT_EQ(game->count("OnPaySuccess"), succeeded + 2);
        EXPECT_TRUE(IAPManager::pendingTable().empty());
        device->advance(3);
    }
}

TEST_F(StoreFlow, TurningTheDeviceTurnsTheScreenAndTheSDKHearsIt) {
    PyxSDKManager::sharedInstance();
    device->postToPage(backend.baseUrl() + "/sdktools/login.aspx",
                       R"({"methodName":"show_float_view","params":"true"})");
    device->runUntilIdle();
    ASSERT_TRUE(device->centerOf("SuspendView"));
    device->setStatusBarOrientation(3);
    device->runUntilIdle();
    EXPECT_EQ(device->describeViewTree().rfind("Window frame={{0, 0}, {844, 390}}", 0), 0u);
    // The ball follows the turn: it stays inside the landscape screen.
    auto [x, y] = *device->centerOf("SuspendView");
    EXPECT_LE(x, 844 + 1);
    EXPECT_LE(y, 390);
    device->setStatusBarOrientation(1);
    EXPECT_EQ(device->describeViewTree().rfind("Window frame={{0, 0}, {390, 844}}", 0), 0u);
}

// A page driver answers a page some time after it asked: by then the SDK may have built the
// page again, and the old view may still be open on its way out. The answer goes to the
// newest page of the address.
TEST(DevicePages, APostGoesToTheNewestPageOfItsAddress) {
    test::TemporaryDirectory root;
    std::filesystem::create_directories(root.path() + "/Game.app");
    headless::DeviceOptions options;
    options.bundleDirectory = root.path() + "/Game.app";
    options.dataDirectory = root.path() + "/data";
    options.virtualClock = true;
    options.scriptedNetwork = true;
    headless::Device device(options);
    struct Heard : WKScriptMessageHandler {
        int messages = 0;
        void didReceiveScriptMessage(UserContentController&, const ScriptMessage&) override {
            ++messages;
        }
    };
    const std::string page = "http://127.0.0.1:9/sdktools/login.aspx";
    auto open = [&](const std::shared_ptr<Heard>& heard) {
        WebViewConfiguration configuration;
        configuration.userContentController->addScriptMessageHandler(heard, "ios");
        auto view = makeWebView(Rect{{0, 0}, {390, 844}}, configuration);
        view->loadRequest(URLRequest{page + "?v=1"});
        return view;
    };
    auto older = std::make_shared<Heard>(), newer = std::make_shared<Heard>();
    auto first = open(older);
    auto second = open(newer);
    device.runUntilIdle();
    ASSERT_TRUE(device.postToPage(page, R"({"methodName":"show_float_view","params":"false"})"));
    device.runUntilIdle();
    EXPECT_EQ(older->messages, 0);
    EXPECT_EQ(newer->messages, 1);
    EXPECT_FALSE(device.postToPage("http://127.0.0.1:9/pay/", "{}"));
}

}  // namespace
}  // namespace lomvex
