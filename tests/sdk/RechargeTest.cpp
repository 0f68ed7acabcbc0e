/*
 * Tests the recharge flow: how amounts are turned into hundredths and signed, and the page call
 * that SdkShowRecharge schedules on the login web view. They also check its preconditions, App
 * Store orders handed to IAPManager, and a failed purchase the store delivers again at start. The
 * rest cover web cashier orders that end in exactly one result, and the landscape layout. The
 * RechargeTest fixture writes a config with AppId "9" and ClientKey "KEY" and initialises the SDK
 * for uid "u". Scripts and posted messages take effect only when runUntilIdle runs, so each step
 * that expects a reaction runs it first.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>

#include "config/DeviceIdentity.h"
#include "hud/ZJProgressHUD.h"
#include "iap/IAPManager.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "lomvex/headless/Device.h"
#include "platform/foundation/PercentEncoding.h"
#include "sdk/ManagerAccess.h"
#include "sdk/Recharge.h"
#include "sdk/UserInfoCenter.h"
#include "support/RecordingDelegate.h"
#include "support/TestEnvironment.h"
#include "web/LoginView.h"
#include "web/RechargeView.h"

namespace lomvex {
namespace {

// The expected values show the rule: "1.999" drops its extra digit to 199, "1.99999" lands on 200,
// and leading spaces are skipped while trailing text is ignored (" 30yuan" gives 3000). A
// non-number and nullopt both give 0.
TEST(RechargeSign, AmountsInHundredthsFollowTheSinglePrecisionRule) {
    const std::pair<OptString, long> cases[] = {
        {std::string("6"), 600},      {std::string("6.00"), 600},
        {std::string("1.999"), 199},  {std::string("1.99999"), 200},
        {std::string("19.99"), 1999}, {std::string(" 30yuan"), 3000},
        {std::string("abc"), 0},      {std::nullopt, 0},
    };
    // The streamed amount labels a failing case, with "nil" standing for nullopt.
    for (const auto& [amount, hundredths] : cases)
        EXPECT_EQ(amountInHundredths(amount), hundredths) << amount.value_or("nil");
    // The same in a comma-decimal locale; hexadecimal, "inf" and "nan" are not decimal numbers.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The name setlocale returns can be overwritten by the next setlocale call, so it is copied
    // before the locale changes.
    const std::string saved = previous ? previous : "C";
    // If neither locale is installed, both calls return null and the locale stays as it was. The
    // cases below then run in the C locale, which the printf at the end reports.
    const bool commaLocale =
        std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    // In a comma-decimal locale "19.99" must still give 1999, so the parser cannot be using the
    // locale's separator. Exponents and bare dots are accepted ("1e2" is 100, so 10000; ".5" is
    // 50), and signs are kept ("-2.5" is -250).
    const std::pair<std::string, long> decimal[] = {{"19.99", 1999}, {"0x10", 0},    {"inf", 0},
                                                    {"nan", 0},      {"-2.5", -250}, {"1e2", 10000},
                                                    {".5", 50},      {"5.", 500}};
    for (const auto& [amount, hundredths] : decimal)
        EXPECT_EQ(amountInHundredths(amount), hundredths) << amount;
    // Restored so that later tests do not run in a comma-decimal locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!commaLocale) std::printf("(no comma-decimal locale here; the C locale was used)\n");
    // The signature is the md5 of the fields in key order joined by '&', with the client key
    // appended straight after the uid value and no separator ("uid=u" then "KEY").
    EXPECT_EQ(rechargeSign(600, "9", "A1", "t", "u", "KEY"),
              md5("amount=600&app_id=9&cporder=A1&timestamp=t&uid=uKEY"));
}

// Builds environment options with a given screen size and status-bar orientation, which
// LandscapeRecharge passes to the fixture.
test::EnvironmentOptions onScreen(Size size, int orientation) {
    test::EnvironmentOptions options;
    options.screenSize = size;
    options.statusBarOrientation = orientation;
    return options;
}

// Each test gets a fresh TestEnvironment and RecordingDelegate. The SDK, though, is the instance
// sharedInstance returns rather than a new object.
struct RechargeTest : ::testing::Test {
    test::TestEnvironment env;
    // Records each delegate call and each payment result the SDK reports to the game.
    std::shared_ptr<test::RecordingDelegate> game = std::make_shared<test::RecordingDelegate>();
    std::shared_ptr<PyxSDKManager> sdk = PyxSDKManager::sharedInstance();

    // The options default to empty so that derived fixtures can choose another screen.
    explicit RechargeTest(test::EnvironmentOptions options = {}) : env(options) {}
    void SetUp() override {
        env.writePyxConfig(
            {{"AppId", "9"}, {"ClientKey", "KEY"}, {"domain", "https://pay.brassvale.com"}});
        // The uid "u" given here is the one the page call and the signature are later expected to
        // carry.
        test::initialiseSdk(env, game, 2, std::string("u"));
    }
    // The login view's web view: it receives the recharge script, and it is also where order
    // messages are posted.
    std::shared_ptr<WebView> page() { return PyxSDKManagerAccess::loginView(*sdk)->webview(); }
    // With the default amount "6", the signature uses 600 hundredths, and the order carries "A1",
    // "g6" and a count of 2.
    OrderInfo order(const std::string& amount = "6") {
        OrderInfo o;
        o.setCpOrderID(std::string("A1"));
        o.setGoodsID(std::string("g6"));
        o.setGoodsName(std::string("6 gems"));
        o.setAmount(amount);
        o.setPayCount(2);
        return o;
    }
    // Mimics the page posting to the "ios" handler. The params are dumped to a string inside the
    // message, which is itself sent as a JSON string, and runUntilIdle lets the handler run.
    void orderCreated(const Json& params) {
        env.web().postMessage(
            *page(), "ios",
            Json(Json{{"methodName", "js_create_order_success_callback"}, {"params", params.dump()}}
                     .dump()));
        env.runUntilIdle();
    }
};

// The role name holds double quotes, spaces and an apostrophe, to test how the page arguments are
// encoded.
TEST_F(RechargeTest, TheRechargeCallIsSignedEncodedAndLaidOverTheGame) {
    GameRoleData role;
    role.setRoleName("A \"B\" 'C'");
    sdk->SdkShowRecharge(role, order());
    EXPECT_EQ(sdk->pyxGoodsID(), "g6");
    EXPECT_FALSE(page()->isHidden());
    // The expected frame uses 15% of an 844-point height as its top and 70% as its height.
    EXPECT_EQ(page()->frame(), makeRect(39, 0.15 * 844, 312, 0.7 * 844));
    const size_t before = env.web().scripts(*page()).size();
    env.runUntilIdle();  // the call runs after the method returned
    // Exactly one script must be added, and it is the recharge call.
    ASSERT_EQ(env.web().scripts(*page()).size(), before + 1);

    std::string name;
    std::vector<std::string> args;
    ASSERT_TRUE(headless::parsePageCall(env.web().scripts(*page()).back(), name, args));
    EXPECT_EQ(name, "JsShowRecharge");
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "u");
    EXPECT_EQ(args[1], "9");
    // args[2] is the timestamp and must be all digits. The signature in args[3] is recomputed from
    // it, because its value is not known in advance.
    EXPECT_EQ(args[2].find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(args[3], rechargeSign(600, "9", "A1", args[2], "u", "KEY"));
    // The query encoding escapes quotes and spaces but keeps the apostrophe.
    EXPECT_NE(args[4].find("%22A%20%5C%22B%5C%22%20'C'%22"), std::string::npos) << args[4];
    // Percent-decoding and parsing must give back the role name unchanged.
    EXPECT_EQ(Json::parse(*percentDecode(args[4]))["rolename"], "A \"B\" 'C'");
    // Amount and count are both strings in the order JSON, the amount kept exactly as given ("6",
    // not 600).
    EXPECT_EQ(Json::parse(*percentDecode(args[5])), (Json{{"cporderid", "A1"},
                                                          {"goodsid", "g6"},
                                                          {"goodsname", "6 gems"},
                                                          {"amount", "6"},
                                                          {"count", "2"}}));
}

// The first call has init true and login false, so it logs the login message. The second has both
// false and logs only the init message, which shows init is checked before login.
TEST_F(RechargeTest, RechargeNeedsInitialisationLoginAndAUid) {
    sdk->setIsLoginSuccess(false);
    sdk->SdkShowRecharge(GameRoleData(), order());
    EXPECT_EQ(env.logLines(), std::vector<std::string>{"PyxSDK 请先登录"});
    sdk->setIsInitSuccess(false);
    env.clearLog();
    sdk->SdkShowRecharge(GameRoleData(), order());
    EXPECT_EQ(env.logLines(), std::vector<std::string>{"PyxSDK 请先初始化，成功后调用登录"});

    sdk->setIsInitSuccess(true);
    sdk->setIsLoginSuccess(true);
    // With both flags true but no user info, there is no uid: no script is sent and a log line
    // explains why.
    UserInfoCenter::sharedInstance()->setSdkUserInfo(nullptr);
    const size_t before = env.web().scripts(*page()).size();
    sdk->SdkShowRecharge(GameRoleData(), order());
    env.runUntilIdle();
    EXPECT_EQ(env.web().scripts(*page()).size(), before);
    EXPECT_TRUE(env.logged("PyxSDK SdkShowRecharge: no uid; the recharge page is not called"));
}

TEST_F(RechargeTest, AnAppStoreOrderHidesTheLoginPageAndBuysTheNamedProduct) {
    auto iap = IAPManager::shared();
    // A deferred outcome leaves the purchase open, so the pending table still holds P-1 when the
    // checks below run.
    env.store().setOutcome(SandboxStorefront::Outcome::Deferred);
    orderCreated({{"status", 1},
                  {"order_id", "P-1"},
                  {"url", "applepay://pay?x=1&productid=com.fenrow.brassvale.gift.tier30"}});
    EXPECT_TRUE(page()->isHidden());
    EXPECT_EQ(iap->order_id(), "P-1");
    EXPECT_EQ(iap->totalAmount(), "30");
    EXPECT_TRUE(IAPManager::pendingTable().contains("P-1"));

    // An order that starts nothing (no "productid=", no address at all) leaves the login
    // page on screen.
    page()->setHidden(false);
    orderCreated({{"status", 1}, {"order_id", "P-2"}, {"url", "applepay://pay?x=1"}});
    EXPECT_FALSE(IAPManager::pendingTable().contains("P-2"));
    EXPECT_TRUE(env.loggedPrefix("PyxSDK the App Store address has no productid=; no purchase"));
    EXPECT_FALSE(page()->isHidden());
    orderCreated({{"status", 1}, {"order_id", "P-3"}});
    EXPECT_TRUE(env.logged("PyxSDK the order has no payment address; nothing started"));
    EXPECT_FALSE(page()->isHidden());

    // payISuccess reports success to the game delegate, while payIFail only writes a log line.
    sdk->payISuccess("30");
    EXPECT_EQ(game->calls().back().argument, "支付成功");
    sdk->payIFail("支付失败: x");
    EXPECT_TRUE(env.logged("PyxSDK ios支付失败：支付失败: x"));
}

TEST_F(RechargeTest, AFailureTheStoreDeliversAgainAtStartShowsItsToastButIsNoResultOfThisLife) {
    // A payment that failed while the game was not running, delivered again without its order.
    env.store().setOutcome(SandboxStorefront::Outcome::Failed, "Cannot connect to iTunes Store");
    // This payment is queued before any purchase observer starts, so the first runUntilIdle leaves
    // it unfinished, as the assertion after it checks.
    env.store().addPayment({"com.fenrow.brassvale.gift.tier6", ""});
    env.runUntilIdle();
    ASSERT_EQ(env.store().unfinished().size(), 1u);
    // Starting purchases finishes the redelivered failure and shows its message as a text-mode HUD
    // on the host view.
    PyxSDKManagerAccess::startPurchases(*sdk);  // as a successful initialisation does
    env.runUntilIdle();
    EXPECT_TRUE(env.store().unfinished().empty());
    std::vector<std::string> toasts;
    // Collects the text of every text-mode HUD among the host view's subviews, so that exactly one
    // toast can be expected.
    for (const auto& view : env.hostView()->subviews())
        if (auto hud = std::dynamic_pointer_cast<ZJProgressHUDView>(view);
            hud && hud->mode() == ZJProgressHUDModeText)
            toasts.push_back(hud->textLabel()->text().value_or(""));
    EXPECT_EQ(toasts, std::vector<std::string>{"支付失败: Cannot connect to iTunes Store"});
    // The manager hears purchase results from the game's first App Store purchase on.
    EXPECT_FALSE(env.loggedPrefix("PyxSDK ios支付失败"));
}

// Every case reuses order "A1" and server order "P-3". The first two page methods count as paid,
// and the other two as failed and cancelled.
TEST_F(RechargeTest, AWebOrderOpensTheRechargePageUntilThePageEndsIt) {
    struct Case {
        const char* method;
        bool paid;
    };
    const Case cases[] = {{"sdk_recharge_success", true},
                          {"payment_result_callback", true},
                          {"sdk_recharge_fail", false},
                          {"close_sdk_rechargewindow", false}};
    const char* outcomes[] = {"paid", "paid", "failed", "cancelled"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.method);
        const size_t calls = game->calls().size();
        sdk->SdkShowRecharge(GameRoleData(), order());
        env.runUntilIdle();
        // The relative cashier path is resolved against the configured domain, as the URL check
        // below shows.
        orderCreated({{"status", 1}, {"order_id", "P-3"}, {"url", "/pay/cashier.aspx?order=P-3"}});
        auto recharge = PyxSDKManagerAccess::rechargeView(*sdk);
        ASSERT_TRUE(recharge);
        auto cashier = recharge->webview();
        EXPECT_EQ(cashier->superview(), env.hostView());
        EXPECT_EQ(cashier->URL(), "https://pay.brassvale.com/pay/cashier.aspx?order=P-3");
        const Json message = {{"methodName", c.method}, {"params", "{}"}};
        env.web().postMessage(*cashier, "ios", Json(message.dump()));
        env.runUntilIdle();
        // Whichever method it is, the recharge view is released and the cashier removed from the
        // host view.
        EXPECT_FALSE(PyxSDKManagerAccess::rechargeView(*sdk));
        EXPECT_FALSE(cashier->superview());
        // Only a paid case calls OnPaySuccess, and it passes the page's message itself as the
        // argument.
        ASSERT_EQ(game->calls().size(), calls + (c.paid ? 1 : 0));
        if (c.paid) {
            EXPECT_EQ(game->calls().back().method, "OnPaySuccess");
            EXPECT_EQ(game->calls().back().argument, message);
        }
        // One result per order, after OnPaySuccess; the page speaking again ends nothing more.
        env.web().postMessage(*cashier, "ios", Json(message.dump()));
        env.runUntilIdle();
        const auto results = game->results();
        // Results accumulate across iterations, so i + 1 results in total means each order added
        // exactly one, even after the page posted a second time.
        ASSERT_EQ(results.size(), i + 1);
        const PaymentResult& r = results.back();
        EXPECT_EQ(paymentOutcomeName(r.outcome), std::string(outcomes[i]));
        EXPECT_EQ(r.route, PaymentResult::Route::WebCashier);
        EXPECT_EQ(r.cpOrderID, "A1");
        EXPECT_EQ(r.orderId, "P-3");
        EXPECT_EQ(r.amount, "6");
        EXPECT_TRUE(r.terminal());
        // The number of game calls recorded before result i includes OnPaySuccess in paid cases,
        // so the result came after it.
        EXPECT_EQ(game->callsBeforeResult(i), calls + (c.paid ? 1 : 0));
    }
}

struct LandscapeRecharge : RechargeTest {
    // Swaps width and height for an 844 × 390 screen in status-bar orientation 3.
    LandscapeRecharge() : RechargeTest(onScreen({844, 390}, 3)) {}
};

// The expected frame is 0.2 × 844 = 168.8 across and 0.6 × 844 = 506.4 wide. Its height is 390 − 2
// × 16 = 358, which leaves a 16-point margin above and below.
TEST_F(LandscapeRecharge, TheLoginPageSitsSixteenFromTheTop) {
    sdk->SdkShowRecharge(GameRoleData(), order());
    const Rect f = page()->frame();
    EXPECT_NEAR(f.origin.x, 168.8, 1e-9);
    EXPECT_EQ(f.origin.y, 16);
    EXPECT_NEAR(f.size.width, 506.4, 1e-9);
    EXPECT_EQ(f.size.height, 358);
}

}  // namespace
}  // namespace lomvex
