// PageEvents: what the SDK's pages ask of the SDK, as the web floor hands it upward.
//
// A page's bridge message that asks something of the SDK (a login, an order, a pop-up
// schedule, ...) is posted as a bridge notification on the default notification centre,
// named after the message's method, for anyone in the process to observe. The SDK does not
// learn about it from the name: it implements PageEvents and is connected once per process
// with connectPageEvents(), and then hears each bridge notification as the typed event
// below, in its place among the notification's observers (observers run in registration
// order, so an observer registered before the connection runs before it, one registered
// after runs after it). A bridge notification that another in-process sender posts is heard
// the same way, from its object.
//
// Main thread, like the pages; a notification another sender posts from another thread is
// heard on that thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "lomvex/Json.h"

namespace lomvex {

// The bridge notifications, each named after the page method that posts it, except the
// last: "sdk_change_account" is posted by other in-process senders only.
// @{
inline constexpr const char* kSdkLoginSuccessNotification = "sdk_login_success";
inline constexpr const char* kSdkLoginFailNotification = "sdk_login_fail";
inline constexpr const char* kJsCreateOrderSuccessCallbackNotification =
    "js_create_order_success_callback";
inline constexpr const char* kExitAppNotification = "exit_app";
inline constexpr const char* kShowFloatViewNotification = "show_float_view";
inline constexpr const char* kShowSdkWebviewWidthNotification = "show_sdk_webview_width";
inline constexpr const char* kHideSdkLoginwindowNotification = "hide_sdk_loginwindow";
inline constexpr const char* kReloginNotification = "relogin";
inline constexpr const char* kShowCpArticleNotification = "show_cp_article";
inline constexpr const char* kCloseSdkRechargewindowNotification = "close_sdk_rechargewindow";
inline constexpr const char* kSdkRechargeSuccessNotification = "sdk_recharge_success";
inline constexpr const char* kSdkRechargeFailNotification = "sdk_recharge_fail";
inline constexpr const char* kPaymentResultCallbackNotification = "payment_result_callback";
inline constexpr const char* kSdkChangeAccountNotification = "sdk_change_account";
// @}

// The account a login page reports with its success: the "uid" of its params, as text (a
// number keeps its decimal text); nil when the page sent none or its params are unreadable.
struct PageAccount {
    OptString uid;
};

// What the pages ask of the SDK; implemented by the SDK manager. Each event names the
// notification it stands for and what of the notification's object it carries.
class PageEvents {
public:
    virtual ~PageEvents() = default;

    // A login page reports its account: heard before the page's callback is answered and
    // before "sdk_login_success" is posted, so that every observer of the notification
    // finds the account recorded.
    virtual void accountReported(const PageAccount& account) = 0;
    // "sdk_login_success": the page's account (none when another sender posted it) and the
    // whole bridge message.
    virtual void loginSucceeded(const std::optional<PageAccount>& account, const Json& message) = 0;
    // "sdk_login_fail": the whole bridge message.
    virtual void loginFailed(const Json& message) = 0;
    // "js_create_order_success_callback": the created order {"orderId", "url"}.
    virtual void orderCreated(const Json& order) = 0;
    // "exit_app": the player wants to leave the game.
    virtual void exitRequested() = 0;
    // "show_float_view": the raw params, "true" to show the floating ball.
    virtual void floatViewRequested(const Json& flag) = 0;
    // "show_sdk_webview_width": the login page wants to be shown at its dialog size.
    virtual void loginPageSizeRequested() = 0;
    // "hide_sdk_loginwindow": the login page wants to be hidden.
    virtual void loginPageHideRequested() = 0;
    // "relogin": the page wants to switch accounts.
    virtual void reloginRequested() = 0;
    // "show_cp_article": the raw params, a pop-up schedule (an object or JSON text).
    virtual void popUpScheduled(const Json& schedule) = 0;
    // "close_sdk_rechargewindow": the recharge page closes.
    virtual void rechargePageClosed() = 0;
    // "sdk_recharge_success" and "payment_result_callback": the recharge page reports a
    // payment; the whole bridge message.
    virtual void rechargeSucceeded(const Json& message) = 0;
    // "sdk_recharge_fail": the recharge page ends without a payment.
    virtual void rechargeFailed() = 0;
    // "sdk_change_account": another in-process sender asks for an account switch.
    virtual void accountChangeRequested() = 0;
};

// Connects `receiver` to the bridge notifications of this process (one observer each). Once
// per process: later calls, with any receiver, change nothing, so no event is heard twice.
void connectPageEvents(std::shared_ptr<PageEvents> receiver);

// Hands a login page's account to the connected receiver (accountReported); nothing when
// none is connected.
void reportPageAccount(const PageAccount& account);

// The event a page's notification stands for, given the notification's object.
using PageEvent = std::function<void(PageEvents& receiver, const Json& object)>;

// Posts the bridge notification `name` with `object` from `page` (the sender). With `event`,
// the connected receiver hears `event` (with the notification's object) instead of the event
// read from `object` (a page's login carries its account that way).
void announcePageEvent(const void* page, const char* name, Json object, PageEvent event = nullptr);

}  // namespace lomvex
