// Initialisation: the in-progress guard, the request, the reply handler with its 3-second
// retry, the floating-ball image downloads and the bridge notification wiring.
#include <string>

#include "LomvexVersion.h"
#include "ball/FloatViewConfig.h"
#include "lomvex/Log.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "net/PyxNetWork.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/JsonUtil.h"
#include "platform/foundation/Text.h"
#include "sdk/InitReply.h"
#include "sdk/ManagerAccess.h"
#include "sdk/ManagerState.h"

namespace lomvex {
namespace {


}  // namespace

void PyxSDKManager::sdkInitDelegate(std::shared_ptr<PyxSDKDelegate> delegate) {
    log("PyxSDK sdkInitDelegate");
    const int orientation = ProcessContext::current().application().statusBarOrientation();
    if (orientation == UIInterfaceOrientationPortrait ||
        orientation == UIInterfaceOrientationPortraitUpsideDown) {
        log("PyxSDK ver");
        setOrientation("ver");
    } else {
        log("PyxSDK hor");
        setOrientation("hor");
    }

    // One attempt at a time; once initialisation has succeeded the flag stays set.
    bool idle = false;
    if (!isInitIng_.compare_exchange_strong(idle, true)) return;
    isInitSuccess_.store(false);
    isLoginSuccess_.store(false);
    engineId_.store(0);

    registerBridgeObservers();
    setDelegate(std::move(delegate));

    auto config = PyxConfig::sharedInstance();
    config->pyxConfigInit();

    if (auto assigned = Initconfig()) {
        auto appId = assigned->appId();
        if (appId && !appId->empty()) return;
    }

    PyxNetWork::buildInitParams(config->appId(),
                                [this](const Json& reply, const std::optional<Error>& error) {
                                    handleInitReply(*this, reply, error);
                                });
}

void handleInitReply(PyxSDKManager& manager, const Json& reply, const std::optional<Error>& error) {
    log("PyxSDK InitReturnDic:" + describe(reply));
    if (!reply.is_object()) log("PyxSDK the initialisation reply is not a dictionary");
    const Json* status = jsonMember(reply, "status");
    if (!status || jsonIntValue(*status) != 1) {
        manager.setIsInitIng(false);
        manager.tellGame([reply, error](PyxSDKDelegate& game) { game.OnInitFailed(reply, error); });
        log(std::string("PyxSDK v") + kSdkVersion + " 初始化失败！");
        log(std::string("PyxSDK v") + kSdkVersion + " 正在尝试重新初始化...");
        PyxSDKManagerAccess::scheduleInitRetry(manager);
        return;
    }

    const Json* engine = jsonMember(reply, "engineid");
    manager.setEngineId(engine ? jsonIntegerValue(*engine) : 0);

    const Json* ball = jsonMember(reply, "ball");
    const Json* border = jsonMember(reply, "border");
    downloadFloatImage(ball ? *ball : Json(), true);
    downloadFloatImage(border ? *border : Json(), false);

    PyxConfig::writePyxFileWithFileName(jsonString(reply, "metainfname"));
    PyxConfig::sharedInstance()->pyxConfigInit();
    manager.setIsInitSuccess(true);
    PyxSDKManagerAccess::initSucceeded(manager);
    PyxNetWork::stopMonitoring();
    manager.tellGame([](PyxSDKDelegate& game) { game.OnInitSuccess(); });
    PyxSDKManagerAccess::startPurchases(manager);
    log(std::string("PyxSDK v") + kSdkVersion + " 初始化成功！");
}

void downloadFloatImage(const Json& url, bool ball) {
    const char* which = ball ? "ball" : "border";
    if (!url.is_string() || !isHttpURL(url.get<std::string>())) {
        log(std::string("PyxSDK no usable \"") + which + "\" image URL in the reply: " +
            describe(url));
        return;
    }
    auto task = ProcessContext::current().sharedSession().dataTaskWithURL(
        url.get<std::string>(),
        [ball](std::optional<std::string> data, std::optional<HTTPURLResponse>,
               std::optional<Error> error) {
            if (error) {
                log("PyxSDK Error downloading image: " + error->description);
                return;
            }
            if (!data) {
                log("PyxSDK No image data received");
                return;
            }
            auto image = Image::imageWithData(*data);
            if (!image) {
                log("PyxSDK Unable to convert image data to UIImage");
                return;
            }
            auto config = FloatViewConfig::sharedInstance();
            if (ball)
                config->setBallImage(std::move(image));
            else
                config->setBorderImage(std::move(image));
        });
    task->resume();
}

void PyxSDKManager::scheduleInitRetry() {
    double delay;
    bool hearNetwork;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->failedAttempts;
        const double unit = std::uniform_real_distribution<double>(0.0, 1.0)(state_->jitter);
        delay = state_->retryPolicy.delayAfter(state_->failedAttempts, unit);
        hearNetwork = state_->retryPolicy.retryWhenNetworkReturns && !state_->networkObserverAdded;
        if (hearNetwork) state_->networkObserverAdded = true;
    }
    if (hearNetwork) {
        // The monitor's reports come as a notification; the attempt itself runs on main.
        ProcessContext::current().notificationCenter().addObserver(kNetworkReachableNotification, [this](const Notification&) {
            ProcessContext::current().mainLoop().async([this] { retryNowIfWaiting(); });
        });
    }
    // Recorded as it is scheduled: a network return heard the moment after must find it.
    std::lock_guard lock(state_->mutex);
    state_->pendingRetry = ProcessContext::current().mainLoop().scheduleTimer(delay, false, [](Timer&) {
        auto shared = PyxSDKManager::sharedInstance();
        shared->sdkInitDelegate(shared->delegate());
    });
}

void PyxSDKManager::retryNowIfWaiting() {
    std::shared_ptr<Timer> waiting;
    {
        std::lock_guard lock(state_->mutex);
        waiting = std::move(state_->pendingRetry);
    }
    if (!waiting || !waiting->isValid()) return;
    waiting->invalidate();
    log("PyxSDK the network came back; trying the initialisation again now");
    sdkInitDelegate(delegate());
}

void PyxSDKManager::initSucceeded() {
    std::lock_guard lock(state_->mutex);
    state_->failedAttempts = 0;
    state_->pendingRetry.reset();
}

void PyxSDKManager::registerBridgeObservers() {
    // Once per process: a second registration would run every handler twice.
    {
        std::lock_guard lock(state_->mutex);
        if (state_->observersRegistered) return;
        state_->observersRegistered = true;
    }
    auto& center = ProcessContext::current().notificationCenter();
    auto with = [this](void (PyxSDKManager::*handler)(const Notification&)) {
        return [this, handler](const Notification& n) { (this->*handler)(n); };
    };
    auto without = [this](void (PyxSDKManager::*handler)()) {
        return [this, handler](const Notification&) { (this->*handler)(); };
    };
    center.addObserver("js_create_order_success_callback", with(&PyxSDKManager::SdkShowPay));
    center.addObserver("exit_app", without(&PyxSDKManager::showExitGameAlert));
    center.addObserver("sdk_login_success", with(&PyxSDKManager::loginSuccess));
    center.addObserver("sdk_login_fail", with(&PyxSDKManager::loginFailed));
    center.addObserver("close_sdk_rechargewindow", with(&PyxSDKManager::sdkCloseRechangeView));
    center.addObserver("show_float_view", with(&PyxSDKManager::showFloatWindow));
    center.addObserver("show_sdk_webview_width", with(&PyxSDKManager::changeSdkWebview));
    center.addObserver("hide_sdk_loginwindow", without(&PyxSDKManager::hideSdkLoginWindow));
    center.addObserver("sdk_recharge_success", with(&PyxSDKManager::paySuccess));
    center.addObserver("sdk_recharge_fail", with(&PyxSDKManager::payNoResult));
    center.addObserver("payment_result_callback", with(&PyxSDKManager::paySuccess));
    center.addObserver("sdk_change_account", without(&PyxSDKManager::sdkChangeAccount));
    center.addObserver("relogin", without(&PyxSDKManager::sdkChangeAccount));
    center.addObserver("show_cp_article", with(&PyxSDKManager::showCpArticle));
}

}  // namespace lomvex
