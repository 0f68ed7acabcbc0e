#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <filesystem>
#include <future>
#include <optional>

#include "Sandbox.h"
#include "hud/ZJProgressHUD.h"
#include "iap/IAPManager.h"
#include "lomvex/PyxConfig.h"
#include "platform/foundation/FileSystem.h"
#include "sdk/PurchaseScreens.h"
#include "support/TestEnvironment.h"
#include "support/WriteGate.h"

namespace lomvex {
namespace {

using sandbox::RawReply;
using sandbox::Sandbox;

const std::string kSix = std::string(kProductIdentifierPrefix) + "6";

// Records the results, and shows the purchase's screens as the SDK does.
struct RecordingPurchaseDelegate : IAPManagerDelegate {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::shared_ptr<PurchaseScreens> screens = std::make_shared<PurchaseScreens>();
    void payISuccess(const std::string& amount) override {
        std::lock_guard lock(mutex);
        calls.push_back("success " + amount);
    }
    void payIFail(const std::string& message) override {
        std::lock_guard lock(mutex);
        calls.push_back("fail " + message);
    }
    void purchaseWaiting() override { screens->showLoading(); }
    void purchaseWaitEnded() override { screens->hideLoading(); }
    void purchaseFailed(const std::string& message) override { screens->showToast(message); }
    size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

struct IAPTest : ::testing::Test {
    Sandbox backend;
    test::TestEnvironment env;
    std::shared_ptr<IAPManager> iap;
    std::shared_ptr<RecordingPurchaseDelegate> game = std::make_shared<RecordingPurchaseDelegate>();

    void SetUp() override {
        ASSERT_TRUE(backend.start());
        env.writePyxConfig({{"AppId", "10001"}, {"domain", backend.baseUrl()}});
        PyxConfig::sharedInstance()->pyxConfigInit();
        iap = IAPManager::shared();
        iap->setDelegate(game);
        env.runUntilIdle();
    }
    void accept(bool yes) {
        backend.setReply(Sandbox::kReceiptPath,
                         RawReply{200, "text/plain", yes ? "success" : "支付渠道异常"});
    }
    void buy(const std::string& order, const std::string& product = kSix) {
        iap->setOrder_id(order);
        iap->fetchProducts({product});
        env.runUntilIdle();
    }
    std::vector<std::string> toasts() {
        std::vector<std::string> texts;
        for (const auto& v : env.hostView()->subviews())
            if (auto hud = std::dynamic_pointer_cast<ZJProgressHUDView>(v);
                hud && hud->mode() == ZJProgressHUDModeText)
                texts.push_back(hud->textLabel()->text().value_or(""));
        return texts;
    }
    bool awaitCalls(size_t n) {
        return env.waitFor([&] { return game->count() >= n; });
    }
    size_t visibleLoadingHUDs() {
        size_t n = 0;
        for (const auto& v : env.hostView()->subviews())
            if (auto hud = std::dynamic_pointer_cast<ZJProgressHUDView>(v);
                hud && hud->mode() == ZJProgressHUDModeActivity && !hud->isHidden())
                ++n;
        return n;
    }
};

TEST(AmountFromIdentifier, DropsThePrefixAndRepeat) {
    EXPECT_EQ(amountFromProductIdentifier(kSix), "6");
    EXPECT_EQ(amountFromProductIdentifier(kSix + ".repeat"), "6");
    EXPECT_EQ(amountFromProductIdentifier("gold.30"), "gold.30");
}

// A record's age as read from storage may be any number: a new payment is never taken for
// older than the records before it, whatever their ages.
TEST(PurchaseBookPage, ANewPaymentIsNeverOlderThanTheRecordsBeforeIt) {
    for (const Json& n : {Json(9.3e18), Json(std::numeric_limits<int64_t>::max()),
                          Json(std::numeric_limits<uint64_t>::max()), Json(41)}) {
        Json values = {
            {kOrderPaymentsKey, {{"X", {{"product", kSix}, {"n", n}, {"state", "paid"}}}}}};
        BookPage page(values);
        const int64_t age = page.add("O1", kSix, {"10001", "6", ""});
        EXPECT_GE(age, page.age("X")) << n;
        EXPECT_EQ(page.age("O1"), age) << n;
    }
}

TEST_F(IAPTest, APurchaseIsValidatedFinishedAndReportedOnce) {
    accept(true);
    buy("O-1");
    ASSERT_TRUE(awaitCalls(1));
    EXPECT_EQ(game->calls, std::vector<std::string>{"success 6"});
    EXPECT_EQ(IAPManager::pendingTable(), Json::object());
    EXPECT_TRUE(env.store().unfinishedTransactions().empty());
    EXPECT_EQ(iap->order_id(), "");
    auto sent = backend.requestsTo(Sandbox::kReceiptPath);
    ASSERT_EQ(sent.size(), 1u);
    Json body = Json::parse(sent[0].body);
    EXPECT_EQ(body["order_id"], "O-1");
    EXPECT_EQ(body["total_amount"], "6");
    EXPECT_EQ(body["receipt_data"], *iap->getReceiptData());
    EXPECT_EQ(body["receipt_data"].get<std::string>().find('\n'), std::string::npos);
}

// Storage as slow as the test makes it: every write of the defaults is parked on its way
// until the test lets it go. Each step of the purchase that relies on a write (the payment
// added, the receipt sent, the transaction finished) comes only once that write is on
// storage, and the game's main loop runs on while a write is parked.
TEST_F(IAPTest, WithSlowStorageEachStepWaitsForItsWriteAndTheMainLoopRunsOn) {
    accept(true);
    const std::string path = env.context().userDefaults().path();
    std::mutex mutex;
    std::vector<std::string> events;
    auto record = [&](const std::string& step, bool stored) {
        std::lock_guard lock(mutex);
        events.push_back(step + (stored ? ": stored" : ": NOT stored"));
    };
    auto entry = [&] {
        return test::storedValues(path)
            .value(kPendingValidationKey, Json::object())
            .value("O-1", Json());
    };
    env.store().setAfterAddPayment([&] { record("payment added", entry().is_object()); });
    // A request is logged as it goes out.
    auto capture = setLogSink(nullptr);
    setLogSink([&, capture](const std::string& line) {
        if (line.rfind("initParamsString: ", 0) == 0 &&
            line.find("receipt_data") != std::string::npos)
            record("receipt sent", !entry().value("receiptBase64", "").empty());
        if (capture) capture(line);
    });
    env.store().setBeforeFinish(
        [&](const std::string&) { record("transaction finished", entry().is_null()); });

    test::WriteGate gate(path);
    iap->setOrder_id("O-1");
    iap->fetchProducts({kSix});
    int parkedWrites = 0, tasksRunMeanwhile = 0;
    while (game->count() == 0) {
        ASSERT_TRUE(env.loop().runUntil([&] { return gate.parked() || game->count() > 0; }, 10));
        if (!gate.parked()) break;
        ++parkedWrites;
        bool ran = false;
        env.loop().async([&] { ran = true; });
        env.loop().runUntilIdle();
        tasksRunMeanwhile += ran;
        // Let go, and gone, before the next write is looked for.
        const int passed = gate.passed();
        gate.releaseOne();
        ASSERT_TRUE(env.loop().runUntil([&] { return gate.passed() > passed; }, 10));
    }
    gate.open();
    env.runUntilIdle();
    setLogSink(capture);
    EXPECT_FALSE(gate.timedOut());
    EXPECT_GE(parkedWrites, 3);
    EXPECT_EQ(tasksRunMeanwhile, parkedWrites);
    EXPECT_EQ(events, (std::vector<std::string>{"payment added: stored", "receipt sent: stored",
                                                "transaction finished: stored"}));
    EXPECT_EQ(game->calls, std::vector<std::string>{"success 6"});
    EXPECT_EQ(test::storedValues(path).value(kPendingValidationKey, Json::object()),
              Json::object());
}

// Storage that cannot be written (a full disk; here a directory where the defaults file
// goes): nothing is charged for an order that is not on storage, and a purchase whose
// receipt is not on storage is never finished on a refusal, the store's queue being the
// one place it is kept; once storage is back, the receipt goes out and the purchase ends.
TEST_F(IAPTest, WhenTheTablesCannotBeStoredNoPaymentIsAddedAndNoUnstoredPurchaseIsFinished) {
    const std::string path = env.context().userDefaults().path();
    const auto breakStorage = [&] {
        ASSERT_TRUE(env.context().userDefaults().synchronize());
        std::filesystem::remove(path);
        std::filesystem::create_directories(path);
    };
    const auto mendStorage = [&] {
        std::filesystem::remove(path);
        ASSERT_TRUE(env.context().userDefaults().synchronize());
    };

    // The order cannot be stored: no payment, the game is told, the table keeps nothing.
    breakStorage();
    buy("O-1");
    EXPECT_TRUE(env.store().payments().empty());
    EXPECT_EQ(game->calls, std::vector<std::string>{
                               "fail 支付失败: the order could not be stored on this device"});
    EXPECT_EQ(IAPManager::pendingTable(), Json::object());
    EXPECT_EQ(iap->order_id(), "");
    mendStorage();
    EXPECT_EQ(test::storedValues(path).value(kPendingValidationKey, Json::object()),
              Json::object());

    // Storage breaks once the payment is added: the receipt is sent all the same, refused,
    // and the purchase stays in the store's queue.
    game->calls.clear();
    accept(false);
    env.store().setAfterAddPayment([&] { breakStorage(); });
    buy("O-2");
    ASSERT_TRUE(awaitCalls(1));
    env.runUntilIdle();
    EXPECT_EQ(game->calls, std::vector<std::string>{"fail 支付失败: 请求失败"});
    EXPECT_EQ(env.store().unfinishedTransactions().size(), 1u);
    EXPECT_EQ(backend.requestsTo(Sandbox::kReceiptPath).size(), 1u);

    env.store().setAfterAddPayment(nullptr);
    mendStorage();
    EXPECT_FALSE(
        test::storedValues(path)[kPendingValidationKey]["O-2"].value("receiptBase64", "").empty());
    accept(true);
    iap->validateReceipt();
    ASSERT_TRUE(env.waitFor([&] {
        return IAPManager::pendingTable().empty() && env.store().unfinishedTransactions().empty();
    }));
    EXPECT_EQ(backend.requestsTo(Sandbox::kReceiptPath).size(), 2u);
}

// A payment's failure is told once its order's end is on storage; a purchase the game
// started meanwhile keeps its order, is paid and reported, and its player is not left waiting.
TEST_F(IAPTest, AFailureToldLateLeavesThePurchaseStartedMeanwhileAlone) {
    accept(true);
    const std::string path = env.context().userDefaults().path();
    std::optional<test::WriteGate> gate;
    env.store().setNextOutcome(SandboxStorefront::Outcome::Failed, "User cancelled");
    env.store().setAfterAddPayment([&] {
        if (!gate) gate.emplace(path);  // the failure's write is slow
    });
    iap->setOrder_id("O-A");
    iap->fetchProducts({kSix});
    ASSERT_TRUE(env.loop().runUntil([&] { return gate && gate->parked(); }, 10));
    env.loop().runUntilIdle();
    EXPECT_TRUE(game->calls.empty());

    iap->setOrder_id("O-B");
    iap->fetchProducts({kSix});
    env.loop().runUntilIdle();
    gate->open();
    ASSERT_TRUE(awaitCalls(2));
    env.runUntilIdle();
    EXPECT_EQ(game->calls,
              (std::vector<std::string>{"fail 支付失败: User cancelled", "success 6"}));
    EXPECT_EQ(iap->order_id(), "");
    EXPECT_EQ(IAPManager::pendingTable(), Json::object());
    EXPECT_TRUE(env.store().unfinishedTransactions().empty());
    EXPECT_EQ(visibleLoadingHUDs(), 0u);
}

TEST_F(IAPTest, PurchasesThatCannotStartTellTheGameAndKeepTheTableClean) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string order, product, message;
    };
    const Case cases[] = {
        {"payments not allowed", [&] { env.store().setPaymentsAllowed(false); }, "O-1", kSix,
         "设备系统异常"},
        {"no such product", [&] { env.store().setPaymentsAllowed(true); }, "O-2", kSix + "00",
         "商品不存在"},
        {"the store cannot be asked", [&] { env.store().setProductsRequestFails(true); }, "O-3",
         kSix, "商品不存在"},
        {"no order", [&] { env.store().setProductsRequestFails(false); }, "", kSix, "订单号为空"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        game->calls.clear();
        buy(c.order, c.product);
        EXPECT_EQ(game->calls, std::vector<std::string>{"fail " + c.message});
        EXPECT_EQ(toasts().back(), c.message);
        EXPECT_EQ(IAPManager::pendingTable(), Json::object());
        EXPECT_TRUE(env.store().unfinishedTransactions().empty());
        EXPECT_EQ(iap->order_id(), "");
    }
}

TEST_F(IAPTest, ARefusedReceiptIsKeptAndSentAgainUntilAccepted) {
    accept(false);
    buy("O-9");
    ASSERT_TRUE(awaitCalls(1));
    env.runUntilIdle();
    EXPECT_EQ(game->calls, std::vector<std::string>{"fail 支付失败: 请求失败"});
    EXPECT_EQ(toasts().back(), "支付失败: 请求失败");
    EXPECT_TRUE(env.store().unfinishedTransactions().empty());  // finished all the same
    Json table = IAPManager::pendingTable();
    ASSERT_TRUE(table.contains("O-9"));
    EXPECT_FALSE(table["O-9"]["receiptBase64"].get<std::string>().empty());

    accept(true);
    iap->validateReceipt();
    ASSERT_TRUE(env.waitFor([&] { return IAPManager::pendingTable().empty(); }));
    EXPECT_EQ(game->count(), 1u);  // no toast or callback on a re-send
    EXPECT_EQ(backend.requestsTo(Sandbox::kReceiptPath).size(), 2u);
}

// The page may post an order it posted before. The order has its payment already: no second
// one is added (two charges for one order); an order whose receipt is stored has it sent
// again instead, and an order already paid is not bought again.
TEST_F(IAPTest, AnOrderPostedAgainGetsNoSecondPayment) {
    // Waiting for approval: posted again, nothing changes.
    env.store().setOutcome(SandboxStorefront::Outcome::Deferred);
    buy("O-5");
    const Json entry = IAPManager::pendingTable()["O-5"];
    buy("O-5");
    EXPECT_EQ(IAPManager::pendingTable()["O-5"], entry);
    EXPECT_EQ(env.store().payments().size(), 1u);
    EXPECT_TRUE(env.loggedPrefix("PyxSDK order O-5 was posted again; it has a payment already"));

    // Refused with its receipt stored: posted again, the receipt goes out again, and the
    // player hears its answer.
    env.store().setOutcome(SandboxStorefront::Outcome::Purchased);
    accept(false);
    buy("O-6");
    ASSERT_TRUE(awaitCalls(1));
    const std::string receipt = IAPManager::pendingTable()["O-6"].value("receiptBase64", "");
    ASSERT_FALSE(receipt.empty());
    accept(true);
    buy("O-6");
    ASSERT_TRUE(awaitCalls(2));
    EXPECT_EQ(game->calls, (std::vector<std::string>{"fail 支付失败: 请求失败", "success 6"}));
    const auto sent = backend.requestsTo(Sandbox::kReceiptPath);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Json::parse(sent[1].body)["receipt_data"], receipt);
    EXPECT_EQ(env.store().payments().size(), 2u);

    // Paid: posted again, nothing is bought or sent, and the player waits no more.
    buy("O-6");
    env.runUntilIdle();
    EXPECT_EQ(env.store().payments().size(), 2u);
    EXPECT_EQ(backend.requestsTo(Sandbox::kReceiptPath).size(), 2u);
    EXPECT_EQ(game->count(), 2u);
    EXPECT_EQ(visibleLoadingHUDs(), 0u);
}

TEST_F(IAPTest, AFailedPaymentRemovesTheCurrentEntryOnly) {
    env.store().setOutcome(SandboxStorefront::Outcome::Failed, "User cancelled");
    buy("O-7");
    EXPECT_EQ(game->calls, std::vector<std::string>{"fail 支付失败: User cancelled"});
    EXPECT_EQ(IAPManager::pendingTable(), Json::object());
    EXPECT_TRUE(env.store().unfinishedTransactions().empty());
    EXPECT_TRUE(env.logged("PyxSDK 支付中..."));
}

TEST_F(IAPTest, AFailureEndsItsOwnPaymentsOrderAndNoOther) {
    // Two orders of the same product wait for approval; then no order is current.
    env.store().setOutcome(SandboxStorefront::Outcome::Deferred);
    buy("O-K");
    buy("O-K2");
    iap->resetParams();
    auto failure = [](const std::string& order) {
        auto t = std::make_shared<SKPaymentTransaction>();
        t->payment = {kSix, order};
        t->transactionState = SKPaymentTransactionStateFailed;
        t->error = Error{"SKErrorDomain", 2, "Payment cancelled"};
        return t;
    };
    struct Case {
        const char* name;
        std::shared_ptr<SKPaymentTransaction> transaction;
        std::vector<std::string> left;
        bool repeat = false;
    };
    // One that names no order ends the oldest waiting for approval; one that names its
    // order ends that one; one that names an order already over ends nothing (however many
    // orders of its product wait) and is not told again.
    buy("O-K3");
    iap->resetParams();
    const Case cases[] = {
        {"names no order", failure(""), {"O-K2", "O-K3", "O-OLD"}},
        {"names its order", failure("O-K2"), {"O-K3", "O-OLD"}},
        {"names an order already ended", failure("O-K2"), {"O-K3", "O-OLD"}, true},
        {"names an order never seen", failure("O-GONE"), {"O-K3", "O-OLD"}, true},
        {"names an entry stored without a record", failure("O-OLD"), {"O-K3"}}};
    // An entry as an earlier version stored it: no record of its payment.
    ProcessContext::current().userDefaults().mutate(kPendingValidationKey, [](Json& table) {
        table["O-OLD"] = {{"app_id", "10001"}, {"total_amount", "6"}, {"receiptBase64", ""}};
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        game->calls.clear();
        iap->updatedTransactions(SKPaymentQueue::defaultQueue(), {c.transaction});
        env.runUntilIdle();
        const Json table = IAPManager::pendingTable();
        std::vector<std::string> keys;
        for (auto it = table.begin(); it != table.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, c.left);
        // A failure that comes again was told of already.
        EXPECT_EQ(game->calls,
                  std::vector<std::string>(c.repeat ? 0 : 1, "fail 支付失败: Payment cancelled"));
    }
}

TEST_F(IAPTest, APurchaseNamingNoOrderPaysOneEntryOfAnEarlierVersion) {
    // Entries stored without a record of their payments (an earlier version of the SDK): a
    // purchase of their amount that names no order pays one of them, never several (the
    // backend would pay one and refuse the others forever).
    accept(true);
    ProcessContext::current().userDefaults().update(kPendingValidationKey, [](const Json&) {
        return Json{{"O-A", {{"app_id", "10001"}, {"total_amount", "6"}, {"receiptBase64", ""}}},
                    {"O-B", {{"app_id", "10001"}, {"total_amount", "6"}, {"receiptBase64", ""}}}};
    });
    env.store().addPayment({kSix, ""});
    ASSERT_TRUE(env.waitFor([&] { return env.store().finishedTransactions().size() == 1; }));
    env.runUntilIdle();
    auto sent = backend.requestsTo(Sandbox::kReceiptPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::parse(sent[0].body)["order_id"], "O-A");
    EXPECT_EQ(IAPManager::pendingTable().size(), 1u);
    EXPECT_TRUE(IAPManager::pendingTable().contains("O-B"));
    // The next such purchase pays the other one.
    env.store().addPayment({kSix, ""});
    ASSERT_TRUE(env.waitFor([&] { return IAPManager::pendingTable().empty(); }));
    sent = backend.requestsTo(Sandbox::kReceiptPath);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Json::parse(sent[1].body)["order_id"], "O-B");
    ASSERT_TRUE(env.waitFor([&] { return env.store().unfinished().empty(); }));
    EXPECT_TRUE(game->calls.empty());
}

TEST_F(IAPTest, APurchaseWhoseSendingWasRefusedIsFinishedOnceStoredAndPaidByALaterSending) {
    // A's payment waits for approval, then no order is current; the approved purchase is
    // sent for A and refused. Its receipt is on storage with A, which keeps it: the purchase
    // leaves the queue (the product can be bought again), and A is paid by the re-send of
    // the stored receipt that the next recharge makes (which carries no transaction).
    env.store().setOutcome(SandboxStorefront::Outcome::Deferred);
    buy("O-A");
    iap->resetParams();
    accept(false);
    env.store().completeDeferred();
    env.runUntilIdle();
    ASSERT_TRUE(env.waitFor([&] { return backend.requestsTo(Sandbox::kReceiptPath).size() == 1; }));
    ASSERT_TRUE(env.waitFor([&] { return env.store().unfinished().empty(); }));
    ASSERT_TRUE(IAPManager::pendingTable().contains("O-A"));
    EXPECT_FALSE(IAPManager::pendingTable()["O-A"].value("receiptBase64", "").empty());
    accept(true);
    iap->validateReceipt();
    ASSERT_TRUE(env.waitFor([&] { return IAPManager::pendingTable().empty(); }));
    EXPECT_EQ(backend.requestsTo(Sandbox::kReceiptPath).size(), 2u);
    EXPECT_TRUE(game->calls.empty());
}

TEST_F(IAPTest, WithoutAReceiptThePurchaseStaysUnfinished) {
    accept(true);
    env.store().setOutcome(SandboxStorefront::Outcome::Deferred);
    buy("O-R");
    env.store().deleteReceipt();
    auto transaction = std::make_shared<SKPaymentTransaction>();
    transaction->transactionIdentifier = "T-9";
    transaction->payment = {kSix, "O-R"};
    transaction->transactionState = SKPaymentTransactionStatePurchased;
    iap->updatedTransactions(SKPaymentQueue::defaultQueue(), {transaction});
    EXPECT_EQ(game->calls, std::vector<std::string>{"fail 支付失败: receipt-data为空"});
    EXPECT_TRUE(IAPManager::pendingTable().contains("O-R"));
    EXPECT_TRUE(backend.requestsTo(Sandbox::kReceiptPath).empty());
}

TEST_F(IAPTest, RepliesAndNewPurchasesAtTheSameTimeLoseNoEntry) {
    // Forty stored receipts are re-sent and accepted on the network thread while the main
    // thread records forty new orders.
    accept(true);
    ProcessContext::current().userDefaults().update(kPendingValidationKey, [](const Json&) {
        Json table = Json::object();
        for (int i = 0; i < 40; ++i)
            table["old-" + std::to_string(i)] = {
                {"app_id", "10001"}, {"total_amount", "6"}, {"receiptBase64", "UkVD"}};
        return table;
    });
    env.store().setOutcome(SandboxStorefront::Outcome::Deferred);
    iap->validateReceipt();
    for (int i = 0; i < 40; ++i) buy("new-" + std::to_string(i));
    ASSERT_TRUE(
        env.waitFor([&] { return backend.requestsTo(Sandbox::kReceiptPath).size() == 40; }));
    ASSERT_TRUE(env.waitFor([&] {
        Json table = IAPManager::pendingTable();
        return std::none_of(table.begin(), table.end(), [](const Json&) { return false; }) &&
               table.size() == 40 && !table.contains("old-0");
    }));
    Json table = IAPManager::pendingTable();
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(table.contains("new-" + std::to_string(i))) << i;
}

// Purchases against the backend's real orders and ledger (no canned answers).
struct OrderedIAPTest : IAPTest {
    std::string order(const std::string& amount) { return backend.createOrder("u1", amount).id; }
    std::string paidBy(const std::string& order) {
        for (const auto& o : backend.orders())
            if (o.id == order) return o.paidBy;
        return "?";
    }
};

TEST_F(OrderedIAPTest, ADoubleTapBuysOnlyTheLastOrder) {
    const std::string a = order("6"), b = order("6");
    env.store().setHoldProductsAnswers(true);
    iap->setOrder_id(a);
    iap->fetchProducts({kSix});
    iap->setOrder_id(b);
    iap->fetchProducts({kSix});
    env.runUntilIdle();
    ASSERT_EQ(env.store().heldProductsAnswers(), 2u);
    env.store().releaseProductsAnswer(0);
    env.store().releaseProductsAnswer(0);
    env.runUntilIdle();
    ASSERT_TRUE(awaitCalls(1));
    env.advance(1);
    EXPECT_EQ(game->calls, std::vector<std::string>{"success 6"});
    EXPECT_EQ(env.logCount("PyxSDK products answer of a replaced request dropped"), 1u);
    EXPECT_EQ(paidBy(a), "");
    EXPECT_NE(paidBy(b), "");
    EXPECT_EQ(backend.requestsTo(Sandbox::kReceiptPath).size(), 1u);
    EXPECT_EQ(visibleLoadingHUDs(), 0u);
    EXPECT_TRUE(IAPManager::pendingTable().empty());
}

TEST_F(OrderedIAPTest, AReplyRemovesAndReportsTheOrderItWasSentForWhileANewerPurchaseRuns) {
    const std::string a = order("6"), b = order("30");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    backend.setReceiptObserver([&, released](const sandbox::RecordedRequest& request) {
        if (Json::parse(request.body)["order_id"] == a) released.wait();
    });
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } guard{release};
    buy(a);
    ASSERT_TRUE(backend.waitForRequests(Sandbox::kReceiptPath, 1, 10));  // A's answer is held
    buy(b, std::string(kProductIdentifierPrefix) + "30");
    ASSERT_TRUE(awaitCalls(1));
    EXPECT_EQ(game->calls, std::vector<std::string>{"success 30"});
    EXPECT_TRUE(IAPManager::pendingTable().contains(a));
    guard.p.set_value();
    guard.p = std::promise<void>();
    ASSERT_TRUE(awaitCalls(2));
    env.runUntilIdle();
    EXPECT_EQ(game->calls, (std::vector<std::string>{"success 30", "success 6"}));
    EXPECT_TRUE(IAPManager::pendingTable().empty());
    EXPECT_NE(paidBy(a), "");
    EXPECT_NE(paidBy(b), "");
    EXPECT_TRUE(env.store().unfinishedTransactions().empty());
}

TEST_F(OrderedIAPTest, ADeferredPurchaseHidesTheLoadingHUDAndEndsAsTheStoreDecides) {
    struct Case {
        const char* name;
        bool approve;
        std::vector<std::string> calls;
    };
    const Case cases[] = {{"approved", true, {"success 6"}},
                          {"declined", false, {"fail 支付失败: The purchase was declined"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        game->calls.clear();
        const std::string a = order("6");
        env.store().setOutcome(SandboxStorefront::Outcome::Deferred);
        buy(a);
        env.advance(1);
        EXPECT_EQ(visibleLoadingHUDs(), 0u);
        EXPECT_TRUE(toasts().empty());
        EXPECT_TRUE(game->calls.empty());
        EXPECT_EQ(iap->order_id(), a);
        EXPECT_TRUE(IAPManager::pendingTable().contains(a));
        env.store().setOutcome(SandboxStorefront::Outcome::Purchased);
        if (c.approve)
            env.store().completeDeferred();
        else
            env.store().declineDeferred();
        env.runUntilIdle();
        ASSERT_TRUE(awaitCalls(1));
        EXPECT_EQ(game->calls, c.calls);
        EXPECT_TRUE(IAPManager::pendingTable().empty());
        EXPECT_EQ(paidBy(a).empty(), !c.approve);
        EXPECT_TRUE(env.store().unfinishedTransactions().empty());
        env.advance(3);
    }
}

TEST_F(OrderedIAPTest, APurchaseOfAnotherOrderGoesToThatOrderAndLeavesTheCurrentOneAlone) {
    const std::string a = order("30"), b = order("6");
    env.store().setOutcome(SandboxStorefront::Outcome::Deferred);
    buy(a, std::string(kProductIdentifierPrefix) + "30");
    env.store().setOutcome(SandboxStorefront::Outcome::Purchased);
    env.store().setHoldProductsAnswers(true);
    buy(b);
    env.store().completeDeferred();  // A's purchase arrives while B is the current order
    env.runUntilIdle();
    ASSERT_TRUE(env.waitFor([&] { return !paidBy(a).empty(); }));
    EXPECT_EQ(iap->order_id(), b);
    EXPECT_TRUE(game->calls.empty());  // the game hears of the purchase it is waiting for
    env.store().releaseProductsAnswer(0);
    ASSERT_TRUE(awaitCalls(1));
    EXPECT_EQ(game->calls, std::vector<std::string>{"success 6"});
    EXPECT_NE(paidBy(b), "");
    ASSERT_TRUE(env.waitFor([&] { return IAPManager::pendingTable().empty(); }));
    EXPECT_TRUE(env.store().unfinishedTransactions().empty());
}

TEST(IAPRestart, APurchaseNoOrderWaitsForStaysUnfinishedAndPaysTheNextOrderOfItsProduct) {
    // A purchase the game knows nothing of (its records were lost with a reinstall; the
    // store's queue kept it): charged and not delivered.
    Sandbox backend;
    ASSERT_TRUE(backend.start());
    test::TestEnvironment env;
    env.writePyxConfig({{"AppId", "10001"}, {"domain", backend.baseUrl()}});
    PyxConfig::sharedInstance()->pyxConfigInit();
    env.store().addPayment({kSix, "lost-order"});
    env.runUntilIdle();
    ASSERT_EQ(env.store().unfinished().size(), 1u);

    // The restart: the store delivers it again; no order waits for it, so it stays.
    env.store().setRedeliveredFields(SandboxStorefront::RedeliveredFields::Lost);
    auto iap = IAPManager::shared();
    env.runUntilIdle();
    EXPECT_EQ(env.store().unfinished().size(), 1u);
    EXPECT_TRUE(env.loggedPrefix("PyxSDK no order of " + kSix + " waits for transaction"));
    EXPECT_TRUE(backend.requestsTo(Sandbox::kReceiptPath).empty());
    // The next order of its product is paid with it, without a new charge.
    auto game = std::make_shared<RecordingPurchaseDelegate>();
    iap->setDelegate(game);
    const std::string order = backend.createOrder("u1", "6").id;
    iap->setOrder_id(order);
    iap->fetchProducts({kSix});
    ASSERT_TRUE(env.waitFor([&] { return game->count() == 1; }));
    EXPECT_EQ(game->calls, std::vector<std::string>{"success 6"});
    EXPECT_EQ(env.store().purchases().size(), 1u);
    EXPECT_EQ(backend.orders().back().paidBy, env.store().purchases()[0].id);
    EXPECT_TRUE(env.store().unfinished().empty());
    EXPECT_TRUE(IAPManager::pendingTable().empty());
}

}  // namespace
}  // namespace lomvex
