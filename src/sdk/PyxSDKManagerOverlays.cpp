// Overlays and pop-ups: the login view's size, the floating ball, the announcement
// pop-up with its schedule, the user centre and the exit prompt. Main thread.
#include <limits>

#include "lomvex/Log.h"
#include "lomvex/PyxSDKManager.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/JsonUtil.h"
#include "platform/ui/Interaction.h"
#include "sdk/ManagerAccess.h"
#include "sdk/ManagerState.h"

namespace lomvex {

namespace {

// A delay a schedule may ask for: whole seconds, at most a day.
// The longest delay the platform's clock counts: n seconds as n x 10^9 nanoseconds in 64 bits.
constexpr int64_t kLongestDelaySeconds = INT64_MAX / 1000000000;

// Type names for the log lines only. Booleans and every kind of number share one name; objects and
// strings fall to the default.
const char* jsonTypeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::array:
            return "NSArray";
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "NSNumber";
        case Json::value_t::null:
            return "NSNull";
        default:
            return "NSObject";
    }
}

// A schedule's "show": a boolean, a number (non-zero is true), or text read as the platform
// reads a boolean from text (a leading Y, y, T, t or digit 1-9).
bool boolValue(const Json* value) {
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    if (value->is_string()) {
        for (char ch : value->get_ref<const std::string&>()) {
            if (ch == ' ' || ch == '\t') continue;
            return std::string("YyTt123456789").find(ch) != std::string::npos;
        }
    }
    return false;
}

}  // namespace

// In "hor" the page is centred at 60% width with 16-point margins above and below: 800x400 gives x
// 160, y 16, w 480, h 368. Any other value is centred at 80% by 70%: 400x800 gives 40, 120, 320,
// 560.
Rect loginPageFrame(const std::string& orientation) {
    const Size s = ProcessContext::current().mainScreen().bounds().size;
    if (orientation == "hor") return makeRect(0.2 * s.width, 16, 0.6 * s.width, s.height - 32);
    return makeRect(0.1 * s.width, 0.15 * s.height, 0.8 * s.width, 0.7 * s.height);
}

std::shared_ptr<TempView> PyxSDKManager::tempView() const {
    return state_->tempView;
}
std::shared_ptr<SuspendView> PyxSDKManager::existingSuspendView() const {
    return state_->suspendView;
}

// Sizes the login page to loginPageFrame and shows it; it does nothing when no login webview
// exists.
void PyxSDKManager::changeSdkWebview(const Notification&) {
    auto view = state_->loginView;
    auto webview = view ? view->webview() : nullptr;
    if (!webview) return;
    bringLoginViewToFront();
    webview->setFrame(loginPageFrame(orientation()));
    webview->setHidden(false);
}

// Only the exact text "true" shows the ball, so a JSON boolean true hides it. Without a stored
// ball, suspendView() supplies one to add to the host; otherwise the stored ball is unhidden.
void PyxSDKManager::showFloatWindow(const Notification& notification) {
    if (!notification.object.is_string() && !notification.object.is_null())
        log("PyxSDK show_float_view: the flag is not text; the ball is hidden");
    const bool show = notification.object.is_string() && notification.object == "true";
    if (show && !state_->suspendView) {
        auto ball = suspendView();
        if (auto host = vc()) host->view()->addSubview(ball);
    } else if (show) {
        state_->suspendView->setHidden(false);
    } else if (state_->suspendView) {
        state_->suspendView->setHidden(true);
    }
}

// The object may be a JSON object or text holding one. The pop-up is shown or hidden at once, and
// then each entry of "seconds" schedules the same call again.
void PyxSDKManager::showCpArticle(const Notification& notification) {
    log("PyxSDK 弹窗：<Notification name = " + notification.name +
        "; object = " + describe(notification.object) + ">");
    Json schedule;
    const Json& object = notification.object;
    if (object.is_object()) {
        schedule = object;
    } else if (object.is_string()) {
        schedule = parseJson(object.get_ref<const std::string&>());
        if (schedule.is_discarded()) {
            log("PyxSDK 弹窗 JSON解析失败：The data couldn’t be read because it isn’t in the "
                "correct format.");
            return;
        }
        if (!schedule.is_object()) {
            log(std::string("PyxSDK 弹窗 不支持的object类型：") + jsonTypeName(schedule));
            return;
        }
    } else {
        log(std::string("PyxSDK 弹窗 不支持的object类型：") + jsonTypeName(object));
        return;
    }
    // A missing "show" reads false, which hides any existing pop-up.
    const bool show = boolValue(jsonMember(schedule, "show"));
    log(std::string("PyxSDK 弹窗是否显示：") + (show ? "是" : "否"));
    const OptString url = jsonString(schedule, "url");
    log("PyxSDK 弹窗URL：" + url.value_or("(null)"));
    log("PyxSDK 弹窗时间间隔配置（秒）：");
    showTempView(url, show);

    const Json* seconds = jsonMember(schedule, "seconds");
    if (!seconds || seconds->is_null()) return;
    if (!seconds->is_array()) {
        log("PyxSDK 弹窗 \"seconds\" is not a list; no repeats");
        return;
    }
    size_t index = 0;
    // The index counts skipped entries too, so logged positions match the list.
    for (const Json& item : *seconds) {
        ++index;
        // Numbers, numeric text and booleans (1 and 0) have an integer value; nothing else.
        if (!item.is_number() && !item.is_string() && !item.is_boolean()) {
            log("PyxSDK 弹窗 第" + std::to_string(index) + "个间隔 has no integer value; skipped");
            continue;
        }
        const int64_t n = jsonIntegerValue(item);
        log("PyxSDK 弹窗 第" + std::to_string(index) + "个间隔：" + std::to_string(n) + "秒");
        // Any delay: a negative one fires at once; one longer than the clock can count is
        // held at the longest it can.
        const double delay = double(std::clamp<int64_t>(n, 0, kLongestDelaySeconds));
        ProcessContext::current().mainLoop().asyncAfter(
            delay, [url, show] { PyxSDKManager::sharedInstance()->showTempView(url, show); });
    }
}

// Hiding hides both the view and its webview. Creating needs a non-empty url and returns once the
// webview is added, with no setHidden call. Only an existing view is unhidden.
void PyxSDKManager::showTempView(const OptString& url, bool show) {
    auto view = state_->tempView;
    if (!show) {
        if (view) {
            if (view->webview()) view->webview()->setHidden(true);
            view->setHidden(true);
        }
        return;
    }
    if (!view) {
        if (!url || url->empty()) return;
        auto shared = TempView::sharedInstance();
        shared->setUrl(url);
        state_->tempView = shared->initWithFrame();
        if (auto host = vc()) host->view()->addSubview(state_->tempView->webview());
        return;
    }
    if (view->webview()) view->webview()->setHidden(false);
    view->setHidden(false);
}

void PyxSDKManager::suspendViewButtonClick(View*) {
    log("PyxSDK 按钮点击事件");
    // The placeholder is 11 characters; replacing it gives JsShowUsercenter('ver') whatever the
    // orientation.
    std::string script = "JsShowUsercenter('Orientation')";
    script.replace(script.find("Orientation"), 11, "ver");
    // The user centre runs inside the login page; without that page the click does nothing.
    if (state_->loginView && state_->loginView->webview())
        state_->loginView->webview()->evaluateJavaScript(script, nullptr);
}

void PyxSDKManager::showHideAlertView() {}

// Taken under the mutex because the exit alert reads the hook from its action.
void PyxSDKManager::setExitHook(std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->exitHook = std::move(hook);
}

void PyxSDKManager::showExitGameAlert() {
    auto alert = std::make_shared<AlertController>();
    alert->title = "退出游戏";
    alert->message = "确定要退出游戏吗？";
    alert->preferredStyle = UIAlertControllerStyleAlert;
    alert->addAction({"取消", UIAlertActionStyleCancel, nullptr});
    // The hook is copied under the lock and called after it is released, so the hook runs without
    // holding the mutex. terminate(0) follows whether the hook returns or throws.
    alert->addAction({"确定", UIAlertActionStyleDefault, [this] {
                          std::function<void()> hook;
                          {
                              std::lock_guard lock(state_->mutex);
                              hook = state_->exitHook;
                          }
                          // The game's last word; the process ends whatever it does.
                          if (hook) {
                              try {
                                  hook();
                              } catch (...) {
                                  log("PyxSDK the game's exit hook threw; the game ends");
                              }
                          }
                          ProcessContext::current().application().terminate(0);
                      }});
    // The alert is presented only when vc() yields a host.
    if (vc()) ProcessContext::current().application().presentAlert(alert);
}

// Hides the login view and its webview, then unhides the ball if one exists.
void PyxSDKManager::hideByMask(const Json&) {
    if (auto view = state_->loginView) {
        view->setHidden(true);
        if (view->webview()) view->webview()->setHidden(true);
    }
    if (state_->suspendView) state_->suspendView->setHidden(false);
}

// Forwards through PyxSDKManagerAccess to the manager held in manager_.
void ManagerBallDelegate::suspendViewButtonClick(View* button) {
    PyxSDKManagerAccess::suspendViewButtonClick(*manager_, button);
}
void ManagerBallDelegate::showHideAlertView() {
    manager_->showHideAlertView();
}

}  // namespace lomvex
