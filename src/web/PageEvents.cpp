/*
 * Turns each bridge notification into a typed call on the one PageEvents receiver of this process.
 * connectPageEvents stores the receiver in the process's Connection singleton and adds one
 * observer per kEventRows row to the process notification centre. announcePageEvent posts with a
 * thread-local Announcement set, so that the observer for exactly that name and sender runs the
 * announced event instead of the row's own translation. reportPageAccount reads the stored
 * receiver under the mutex and calls it directly.
 */
#include "web/PageEvents.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "platform/ProcessContext.h"

namespace lomvex {

namespace {

// Each bridge notification and the event its object stands for.
struct EventRow {
    const char* name;
    void (*hear)(PageEvents& receiver, const Json& object);
};

// Two names lead to rechargeSucceeded ("sdk_recharge_success" and "payment_result_callback"); a
// login success heard through this table carries no account, since only an announced event
// supplies one.
const EventRow kEventRows[] = {
    {kJsCreateOrderSuccessCallbackNotification,
     [](PageEvents& sdk, const Json& order) { sdk.orderCreated(order); }},
    {kExitAppNotification, [](PageEvents& sdk, const Json&) { sdk.exitRequested(); }},
    {kSdkLoginSuccessNotification,
     [](PageEvents& sdk, const Json& message) { sdk.loginSucceeded(std::nullopt, message); }},
    {kSdkLoginFailNotification,
     [](PageEvents& sdk, const Json& message) { sdk.loginFailed(message); }},
    {kCloseSdkRechargewindowNotification,
     [](PageEvents& sdk, const Json&) { sdk.rechargePageClosed(); }},
    {kShowFloatViewNotification,
     [](PageEvents& sdk, const Json& flag) { sdk.floatViewRequested(flag); }},
    {kShowSdkWebviewWidthNotification,
     [](PageEvents& sdk, const Json&) { sdk.loginPageSizeRequested(); }},
    {kHideSdkLoginwindowNotification,
     [](PageEvents& sdk, const Json&) { sdk.loginPageHideRequested(); }},
    {kSdkRechargeSuccessNotification,
     [](PageEvents& sdk, const Json& message) { sdk.rechargeSucceeded(message); }},
    {kSdkRechargeFailNotification, [](PageEvents& sdk, const Json&) { sdk.rechargeFailed(); }},
    {kPaymentResultCallbackNotification,
     [](PageEvents& sdk, const Json& message) { sdk.rechargeSucceeded(message); }},
    {kSdkChangeAccountNotification,
     [](PageEvents& sdk, const Json&) { sdk.accountChangeRequested(); }},
    {kReloginNotification, [](PageEvents& sdk, const Json&) { sdk.reloginRequested(); }},
    {kShowCpArticleNotification,
     [](PageEvents& sdk, const Json& schedule) { sdk.popUpScheduled(schedule); }},
};

// Whether this process has its receiver (kept in the process context).
struct Connection {
    std::mutex mutex;
    // Set by the first connect and never cleared, so observers are added at most once per process
    // context.
    bool connected = false;
    std::shared_ptr<PageEvents> receiver;
};

// The notification a page is posting on this thread, with the event that stands for it.
struct Announcement {
    std::string_view name;
    const void* page;
    PageEvent event;
};
// Points at the stack Announcement of the announcePageEvent call running on this thread, null
// otherwise; being thread_local, a post made on another thread never matches it.
thread_local Announcement* tAnnouncing = nullptr;

}  // namespace

void connectPageEvents(std::shared_ptr<PageEvents> receiver) {
    auto& context = ProcessContext::current();
    auto connection = context.singleton<Connection>();
    {
        std::lock_guard lock(connection->mutex);
        // Returns before any observer is added, so a later call with another receiver leaves the
        // first receiver and its observers in place.
        if (connection->connected) return;
        connection->connected = true;
        connection->receiver = receiver;
    }
    for (const auto& row : kEventRows) {
        context.notificationCenter().addObserver(
            row.name, [receiver, hear = row.hear](const Notification& n) {
                Announcement* announcing = tAnnouncing;
                // All three must match: a different name posted from inside an observer, or the
                // same name from another sender, falls through to the row's own translation.
                if (announcing && announcing->event && announcing->page == n.sender &&
                    announcing->name == n.name) {
                    // Heard once, even if an observer posts the same notification again.
                    auto event = std::exchange(announcing->event, nullptr);
                    event(*receiver, n.object);
                    return;
                }
                hear(*receiver, n.object);
            });
    }
}

void reportPageAccount(const PageAccount& account) {
    std::shared_ptr<PageEvents> receiver;
    {
        auto connection = ProcessContext::current().singleton<Connection>();
        // The lock covers only the copy, so accountReported runs with the mutex released.
        std::lock_guard lock(connection->mutex);
        receiver = connection->receiver;
    }
    if (receiver) receiver->accountReported(account);
}

void announcePageEvent(const void* page, const char* name, Json object, PageEvent event) {
    // The name is a view over the caller's text, which outlives the post because the Announcement
    // lives only for this call.
    Announcement announcement{name, page, std::move(event)};
    struct Restore {
        Announcement* outer;
        ~Restore() { tAnnouncing = outer; }
    } restore{std::exchange(tAnnouncing, &announcement)};
    ProcessContext::current().notificationCenter().post(name, std::move(object), page);
}

}  // namespace lomvex
