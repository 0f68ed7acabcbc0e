// Recharge and payment routing: the signed recharge call in the login page, the created
// order's route to the App Store or the recharge page, and the end of a payment.
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "config/DeviceIdentity.h"
#include "lomvex/GameRecords.h"
#include "lomvex/Log.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/JavaScript.h"
#include "platform/foundation/JsonUtil.h"
#include "platform/foundation/PercentEncoding.h"
#include "platform/foundation/Text.h"
#include "sdk/ManagerAccess.h"
#include "sdk/ManagerState.h"
#include "sdk/Recharge.h"
#include "sdk/UserInfoCenter.h"

namespace lomvex {

// Unset fields are left out, but "count" is always written as decimal text: payCount 3 gives "3".
Json rechargeDataJson(const OrderInfo& order) {
    Json json = Json::object();
    auto put = [&](const char* key, const OptString& value) {
        if (value) json[key] = *value;
    };
    put("cporderid", order.cpOrderID());
    put("goodsid", order.goodsID());
    put("goodsname", order.goodsName());
    put("goodsdesc", order.goodsDesc());
    put("extrasparams", order.extrasParams());
    put("amount", order.amount());
    json["count"] = std::to_string(order.payCount());
    return json;
}

// from_chars starts after the sign because it does not take a leading '+'; the sign is applied at
// the end. "-.5" gives -0.5, and "." gives 0 because no digit was read.
float leadingDecimalNumber(std::string_view text) {
    // Blanks, a sign, digits with at most one point, and an exponent: the longest such
    // beginning, read the same in every locale. "0x10" reads as 0; "inf" and "nan" as 0.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t digitsStart = i;
    bool digits = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i, digits = true;
    }
    if (!digits) return 0.0f;
    size_t end = i;
    // The exponent counts only when digits follow: "1e" reads 1 and "2e3x" reads 2000.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
            end = j;
        }
    }
    float value = 0.0f;
    const auto result = std::from_chars(text.data() + digitsStart, text.data() + end, value);
    // An out-of-range result becomes infinity rather than 0; any other error gives 0.
    if (result.ec == std::errc::result_out_of_range)
        value = HUGE_VALF;
    else if (result.ec != std::errc())
        return 0.0f;
    return text[start] == '-' ? -value : value;
}

// A missing or non-numeric amount gives 0. "-2.5" gives -250.0f, written "-250.00", so -250.
// Digits beyond two decimals are cut off by strtol stopping at the point, not rounded.
long amountInHundredths(const OptString& amount) {
    // The text's leading number as a single-precision float, times 100 in single
    // precision, written with two decimals; the digits before the point are the amount.
    const float units = amount ? leadingDecimalNumber(*amount) : 0.0f;
    const float hundredths = units * 100.0f;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", double(hundredths));
    return std::strtol(text, nullptr, 10);
}

// The keys are in a fixed order, and the client key is appended with no separator. Changing either
// the order or the amount's formatting changes the digest.
std::string rechargeSign(long amount, const std::string& appId, const std::string& cpOrder,
                         const std::string& timestamp, const std::string& uid,
                         const std::string& clientKey) {
    return md5("amount=" + std::to_string(amount) + "&app_id=" + appId + "&cporder=" + cpOrder +
               "&timestamp=" + timestamp + "&uid=" + uid + clientKey);
}

std::shared_ptr<RechargeView> PyxSDKManager::rechargeView() const {
    return state_->rechargeView;
}

// Needs init and a completed login. The cp order id and amount are stored for SdkShowPay, which
// reads them when the page creates an order. The script is queued, so the page is raised and sized
// below before the script runs.
void PyxSDKManager::SdkShowRecharge(const GameRoleData& role, const OrderInfo& order) {
    if (!isInitSuccess()) {
        log("PyxSDK 请先初始化，成功后调用登录");
        return;
    }
    if (!isLoginSuccess()) {
        log("PyxSDK 请先登录");
        return;
    }
    log("PyxSDK SdkShowRecharge");
    IAPManager::shared()->validateReceipt();

    auto user = UserInfoCenter::sharedInstance()->sdkUserInfo();
    const OptString uid = user ? user->uid() : std::nullopt;
    auto config = PyxConfig::sharedInstance();
    const OptString appId = config->appId();
    const OptString clientKey = config->clientKey();
    setPyxGoodsID(order.goodsID());
    setPyxGoodsName(order.goodsName());
    const std::string gamerole = percentEncodeQuery(gameRoleJsonText(role));
    const std::string rechargeData = percentEncodeQuery(toJsonText(rechargeDataJson(order)));
    const long amount = amountInHundredths(order.amount());
    // A missing cp order id is signed as "(null)", while the stored one is "".
    const std::string cpOrder = order.cpOrderID().value_or("(null)");
    {
        std::lock_guard lock(state_->mutex);
        state_->rechargeCpOrderID = order.cpOrderID().value_or("");
        state_->rechargeAmount = order.amount().value_or("");
    }

    ProcessContext::current().mainLoop().async([this, uid, appId, clientKey, gamerole, rechargeData,
                                                amount, cpOrder] {
        // Without a uid or client key the page is still shown but never asked to recharge. A
        // missing app id is sent as "(null)".
        if (!uid || !clientKey) {
            log(std::string("PyxSDK SdkShowRecharge: no ") + (!uid ? "uid" : "client key") +
                "; the recharge page is not called");
            return;
        }
        // The timestamp is taken when the queued block runs, in milliseconds since the epoch, and
        // the same text goes into both the sign and the script.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const std::string timestamp =
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
        const std::string app = appId.value_or("(null)");
        const std::string sign = rechargeSign(amount, app, cpOrder, timestamp, *uid, *clientKey);
        // Each value goes into a single-quoted string: escaped, so the page gets it exactly.
        const std::string script = "JsShowRecharge('" + jsSingleQuotedContent(*uid) + "','" +
                                   jsSingleQuotedContent(app) + "','" + timestamp + "','" + sign +
                                   "','" + jsSingleQuotedContent(gamerole) + "','" +
                                   jsSingleQuotedContent(rechargeData) + "')";
        auto view = state_->loginView;
        if (view && view->webview()) view->webview()->evaluateJavaScript(script, nullptr);
    });

    // The login page carries the recharge screen: it is raised, sized with loginPageFrame and
    // shown.
    auto view = state_->loginView;
    auto webview = view ? view->webview() : nullptr;
    if (!webview) return;
    if (auto host = vc()) host->view()->bringSubviewToFront(webview);
    webview->setFrame(loginPageFrame(orientation()));
    webview->setHidden(false);
}

void PyxSDKManager::SdkShowPay(const Notification& notification) {
    if (!isInitSuccess()) {
        log("PyxSDK 请先初始化，成功后调用登录");
        return;
    }
    log("notification == <Notification name = " + notification.name +
        "; object = " + describe(notification.object) + ">");
    // When the order starts nothing, the login page (the recharge page the player is on)
    // stays: the player is not left without a screen.
    const OptString url = jsonString(notification.object, "url");
    if (!url) {
        log("PyxSDK the order has no payment address; nothing started");
        return;
    }
    const bool appStore = hasPrefix(*url, "applepay://");
    if (appStore && url->find("productid=") == std::string::npos) {
        log("PyxSDK the App Store address has no productid=; no purchase: " + *url);
        return;
    }
    if (state_->loginView && state_->loginView->webview())
        state_->loginView->webview()->setHidden(true);
    const std::string orderId = jsonString(notification.object, "orderId").value_or("");
    std::string cpOrderID;
    {
        std::lock_guard lock(state_->mutex);
        cpOrderID = state_->rechargeCpOrderID;
        // Only the web route records an order; endWebOrder reports just that one.
        if (!appStore)
            state_->webOrder = State::WebOrder{cpOrderID, orderId, state_->rechargeAmount};
    }
    if (appStore) {
        const auto at = url->find("productid=");
        std::string product = url->substr(at + 10);
        if (auto next = product.find("productid="); next != std::string::npos) product.resize(next);
        auto iap = IAPManager::shared();
        // The delegate is set and reportResults is called before the order and the product request
        // reach IAPManager.
        auto purchases = PyxSDKManagerAccess::purchaseDelegate(*this);
        iap->setDelegate(purchases);
        purchases->reportResults();
        iap->setGameOrder(orderId, cpOrderID);
        iap->setOrder_id(jsonString(notification.object, "orderId"));
        iap->fetchProducts({product});
        return;
    }
    // The shared RechargeView is pointed at the address, and its webview is added and raised above
    // the host's other views.
    auto recharge = RechargeView::sharedInstance();
    recharge->setUrl(url);
    state_->rechargeView = recharge->initWithFrame();
    if (auto host = vc()) {
        host->view()->addSubview(state_->rechargeView->webview());
        host->view()->bringSubviewToFront(state_->rechargeView->webview());
    }
}

// With no recharge view, this only clears the pointer.
void PyxSDKManager::removeRechargeViews() {
    if (auto view = state_->rechargeView) {
        if (view->webview()) view->webview()->removeFromSuperview();
        view->removeFromSuperview();
    }
    state_->rechargeView = nullptr;
}

// A text object is passed on as it is; any other object goes as its JSON text.
void PyxSDKManager::paySuccess(const Notification& notification) {
    removeRechargeViews();
    tellGame([object = notification.object](PyxSDKDelegate& game) { game.OnPaySuccess(object); });
    endWebOrder(PaymentResult::Outcome::Paid, notification.object.is_string()
                                                  ? notification.object.get<std::string>()
                                                  : toJsonText(notification.object));
}

void PyxSDKManager::payNoResult(const Notification&) {
    removeRechargeViews();
    endWebOrder(PaymentResult::Outcome::Failed, "sdk_recharge_fail");
}
void PyxSDKManager::sdkCloseRechangeView(const Notification&) {
    removeRechargeViews();
    endWebOrder(PaymentResult::Outcome::Cancelled, "close_sdk_rechargewindow");
}

// The swap takes the order and leaves the state empty under one lock. A second end for the same
// order, such as success followed by close, reports nothing. The route is always WebCashier.
void PyxSDKManager::endWebOrder(PaymentResult::Outcome outcome, const std::string& message) {
    std::optional<State::WebOrder> order;
    {
        std::lock_guard lock(state_->mutex);
        order.swap(state_->webOrder);
    }
    // Only the recharge page the SDK opened for an order ends one, once.
    if (!order) return;
    PaymentResult result;
    result.cpOrderID = order->cpOrderID;
    result.orderId = order->orderId;
    result.amount = order->amount;
    result.route = PaymentResult::Route::WebCashier;
    result.outcome = outcome;
    result.message = message;
    log(std::string("PyxSDK payment result: order ") + result.orderId + " " +
        paymentOutcomeName(outcome));
    tellGame([result](PyxSDKDelegate& game) { game.OnPaymentResult(result); });
}

void PyxSDKManagerAccess::startPurchases(PyxSDKManager& m) {
    IAPManager::shared(purchaseDelegate(m));
}

// Created once under the mutex and shared afterwards; it holds a plain pointer to m.
std::shared_ptr<ManagerPurchaseDelegate> PyxSDKManagerAccess::purchaseDelegate(PyxSDKManager& m) {
    std::lock_guard lock(m.state_->mutex);
    if (!m.state_->purchaseDelegate)
        m.state_->purchaseDelegate = std::make_shared<ManagerPurchaseDelegate>(&m);
    return m.state_->purchaseDelegate;
}

// The argument is ignored and the game gets fixed text. A failure is only logged, and the game is
// not told here.
void PyxSDKManager::payISuccess(const std::string&) {
    tellGame([](PyxSDKDelegate& game) { game.OnPaySuccess(Json("支付成功")); });
}

void PyxSDKManager::payIFail(const std::string& message) {
    log("PyxSDK ios支付失败：" + message);
}

}  // namespace lomvex
