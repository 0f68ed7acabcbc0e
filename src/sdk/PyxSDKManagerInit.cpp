// Initialisation: the in-progress guard, the request, the reply handler with its 3-second
// retry, the floating-ball image downloads and the pages' events.
#include <string>

#include "LomvexVersion.h"
#include "ball/FloatViewConfig.h"
#include "lomvex/GameRecords.h"
#include "lomvex/Log.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "net/PyxNetWork.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/Digest.h"
#include "platform/foundation/JsonUtil.h"
#include "platform/foundation/Text.h"
#include "sdk/InitReply.h"
#include "sdk/ManagerAccess.h"
#include "sdk/ManagerState.h"
#include "sdk/UserInfoCenter.h"

namespace lomvex {
namespace {}  // namespace

// Records the interface orientation on every call, then starts at most one initialisation at a
// time. It resets the success, login and engine id state, installs the game's delegate and sends
// the request whose reply goes to handleInitReply.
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
    // A call made while an attempt is under way, or after success, returns here, so its delegate
    // isn't installed; only its orientation is kept.
    if (!isInitIng_.compare_exchange_strong(idle, true)) return;
    isInitSuccess_.store(false);
    isLoginSuccess_.store(false);
    engineId_.store(0);

    // Runs on every attempt, retries included; a second connection has no effect.
    registerBridgeObservers();
    // Installed before the request so that the reply's OnInitSuccess or OnInitFailed reaches this
    // delegate.
    setDelegate(std::move(delegate));

    auto config = PyxConfig::sharedInstance();
    config->pyxConfigInit();

    // When an assigned config already carries a non-empty app id, no request is sent and no reply
    // handler runs for this attempt.
    if (auto assigned = Initconfig()) {
        auto appId = assigned->appId();
        if (appId && !appId->empty()) return;
    }

    // The request uses the app id from the shared PyxConfig that pyxConfigInit has just read; the
    // reply handler captures this manager.
    PyxNetWork::buildInitParams(config->appId(),
                                [this](const Json& reply, const std::optional<Error>& error) {
                                    handleInitReply(*this, reply, error);
                                });
}

void handleInitReply(PyxSDKManager& manager, const Json& reply, const std::optional<Error>& error) {
    log("PyxSDK InitReturnDic:" + describe(reply));
    if (!reply.is_object()) log("PyxSDK the initialisation reply is not a dictionary");
    const Json* status = jsonMember(reply, "status");
    // Failure path: a missing status member, or one whose integer value isn't 1, such as status 0.
    if (!status || jsonIntValue(*status) != 1) {
        // Cleared first, so that the retry's later sdkInitDelegate can win the in-progress
        // compare-exchange again.
        manager.setIsInitIng(false);
        manager.tellGame([reply, error](PyxSDKDelegate& game) { game.OnInitFailed(reply, error); });
        log(std::string("PyxSDK v") + kSdkVersion + " 初始化失败！");
        log(std::string("PyxSDK v") + kSdkVersion + " 正在尝试重新初始化...");
        // The wait comes from the retry policy and the failure count, not from a fixed time.
        PyxSDKManagerAccess::scheduleInitRetry(manager);
        return;
    }

    const Json* engine = jsonMember(reply, "engineid");
    // A missing engineid stores 0, the same value sdkInitDelegate reset it to.
    manager.setEngineId(engine ? jsonIntegerValue(*engine) : 0);

    const Json* ball = jsonMember(reply, "ball");
    const Json* border = jsonMember(reply, "border");
    // An absent member becomes a null Json, which downloadFloatImage logs and skips; both
    // downloads run in the background.
    downloadFloatImage(ball ? *ball : Json(), true);
    downloadFloatImage(border ? *border : Json(), false);

    PyxConfig::sharedInstance()->takeChannelMarker(jsonString(reply, "metainfname"));
    // Recorded before the game is told through OnInitSuccess. initSucceeded then resets the
    // failure count, so a later failure's backoff starts again from the base delay.
    manager.setIsInitSuccess(true);
    PyxSDKManagerAccess::initSucceeded(manager);
    // Posted to main because loading the page ahead is main-thread work; the block looks up the
    // shared manager instead of holding this one.
    if (ProcessContext::current().loginPageAhead())
        ProcessContext::current().mainLoop().async(
            [] { PyxSDKManagerAccess::loadLoginPageAhead(*PyxSDKManager::sharedInstance()); });
    // Stops the monitor started at launch. A network observer added by an earlier failure stays
    // registered, but it finds no pending retry to start.
    PyxNetWork::stopMonitoring();
    manager.tellGame([](PyxSDKDelegate& game) { game.OnInitSuccess(); });
    // Purchases start only after OnInitSuccess has been handed to tellGame.
    PyxSDKManagerAccess::startPurchases(manager);
    log(std::string("PyxSDK v") + kSdkVersion + " 初始化成功！");
    // A recharge's signature is the main thread's first digest: readied aside now that the
    // initialisation's own work is over (beside it, it slowed it down).
    ProcessContext::current().globalQueue().async(prepareDigests);
}

// Fetches one float-view image in the background. Any failure logs and leaves FloatViewConfig's
// current image in place.
void downloadFloatImage(const Json& url, bool ball) {
    const char* which = ball ? "ball" : "border";
    // Accepts only a JSON string that isHttpURL accepts; null, numbers and other URLs stop here
    // with a log line.
    if (!url.is_string() || !isHttpURL(url.get<std::string>())) {
        log(std::string("PyxSDK no usable \"") + which +
            "\" image URL in the reply: " + describe(url));
        return;
    }
    auto task = ProcessContext::current().sharedSession().dataTaskWithURL(
        url.get<std::string>(), [ball](std::optional<std::string> data,
                                       std::optional<HTTPURLResponse>, std::optional<Error> error) {
            // Checked in order: an error, then missing data, then data that Image can't decode.
            // Each one ends here without touching the config.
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

// Counts the failure and picks a jittered delay under the lock, and adds the network observer at
// most once per manager. It then schedules a main-loop timer that reruns sdkInitDelegate.
void PyxSDKManager::scheduleInitRetry() {
    double delay;
    bool hearNetwork;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->failedAttempts;
        const double unit = std::uniform_real_distribution<double>(0.0, 1.0)(state_->jitter);
        delay = state_->retryPolicy.delayAfter(state_->failedAttempts, unit);
        // networkObserverAdded is never cleared, so later failures reuse the first observer
        // instead of adding another.
        hearNetwork = state_->retryPolicy.retryWhenNetworkReturns && !state_->networkObserverAdded;
        if (hearNetwork) state_->networkObserverAdded = true;
    }
    // Registered outside State's mutex; the observer only posts retryNowIfWaiting to main.
    if (hearNetwork) {
        // The monitor's reports come as a notification; the attempt itself runs on main.
        ProcessContext::current().notificationCenter().addObserver(
            kNetworkReachableNotification, [this](const Notification&) {
                ProcessContext::current().mainLoop().async([this] { retryNowIfWaiting(); });
            });
    }
    // Recorded as it is scheduled: a network return heard the moment after must find it.
    std::lock_guard lock(state_->mutex);
    // Replaces the reference to any earlier pending timer.
    state_->pendingRetry =
        ProcessContext::current().mainLoop().scheduleTimer(delay, false, [](Timer&) {
            auto shared = PyxSDKManager::sharedInstance();
            // Passes the delegate current when the timer fires, so one the game set in the
            // meantime is kept.
            shared->sdkInitDelegate(shared->delegate());
        });
}

// Moving the timer out under the lock means a second network report finds none. A timer that is no
// longer valid starts nothing; a valid one is invalidated so that the attempt runs once, now.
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

// Drops the failure count and the pending timer reference, so a later failure's delay starts again
// from failures = 1.
void PyxSDKManager::initSucceeded() {
    std::lock_guard lock(state_->mutex);
    state_->failedAttempts = 0;
    state_->pendingRetry.reset();
}

void PyxSDKManager::registerBridgeObservers() {
    // Connected once per process: a later connection changes nothing, so no handler runs twice.
    connectPageEvents(std::make_shared<ManagerPageEvents>(this));
}

namespace {

// The notification a handler reads: its object, and its name where the handler logs it.
Notification handed(const Json& object, const char* name = "") {
    // Copies the JSON into the notification; handlers with no logged name get an empty name.
    Notification notification;
    notification.name = name;
    notification.object = object;
    return notification;
}

}  // namespace

// Replaces the SDK user info with a fresh one that holds only the page's uid.
void ManagerPageEvents::accountReported(const PageAccount& account) {
    auto user = std::make_shared<SdkUserInfo>();
    user->setUid(account.uid);
    UserInfoCenter::sharedInstance()->setSdkUserInfo(user);
}
// The account argument isn't used; the login handler reads only the message.
void ManagerPageEvents::loginSucceeded(const std::optional<PageAccount>&, const Json& message) {
    manager_->loginSuccess(handed(message));
}
void ManagerPageEvents::loginFailed(const Json& message) {
    manager_->loginFailed(handed(message));
}
void ManagerPageEvents::orderCreated(const Json& order) {
    manager_->SdkShowPay(handed(order, kJsCreateOrderSuccessCallbackNotification));
}
void ManagerPageEvents::exitRequested() {
    manager_->showExitGameAlert();
}
void ManagerPageEvents::floatViewRequested(const Json& flag) {
    manager_->showFloatWindow(handed(flag));
}
void ManagerPageEvents::loginPageSizeRequested() {
    // Handlers that read no payload get an empty Notification.
    manager_->changeSdkWebview(Notification{});
}
void ManagerPageEvents::loginPageHideRequested() {
    manager_->hideSdkLoginWindow();
}
void ManagerPageEvents::reloginRequested() {
    manager_->sdkChangeAccount();
}
void ManagerPageEvents::popUpScheduled(const Json& schedule) {
    manager_->showCpArticle(handed(schedule, kShowCpArticleNotification));
}
void ManagerPageEvents::rechargePageClosed() {
    manager_->sdkCloseRechangeView(Notification{});
}
void ManagerPageEvents::rechargeSucceeded(const Json& message) {
    manager_->paySuccess(handed(message));
}
void ManagerPageEvents::rechargeFailed() {
    manager_->payNoResult(Notification{});
}
void ManagerPageEvents::accountChangeRequested() {
    manager_->sdkChangeAccount();
}

}  // namespace lomvex
