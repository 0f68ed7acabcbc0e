// PyxSDKManager: the one object a game talks to.
//
// The game obtains it with sharedInstance(), forwards its application life-cycle calls,
// calls sdkInitDelegate() once with its delegate, and then the entry points (login,
// recharge, role report). Results reach the game through the PyxSDKDelegate.
//
// Threads: the game calls on the main thread. The initialisation reply is handled on the
// network session's background thread (so OnInitSuccess / OnInitFailed arrive there); the
// state flags, the engine id and the delegate are safe to read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lomvex/Export.h"
#include "lomvex/Json.h"
#include "lomvex/Notification.h"
#include "lomvex/PyxSDKDelegate.h"

namespace lomvex {

class Application;
class Window;
class ViewController;
class SuspendView;
class PyxConfig;
class LoginView;
class TempView;
class View;
class GameRoleData;
class OrderInfo;
class RechargeView;

// Where the game delegate's callbacks arrive.
enum class CallbackDelivery {
    // The default: OnInitSuccess and OnInitFailed on the backend client's completion queue,
    // the others on the main thread (the App Store's OnPaySuccess once the order's end is
    // on storage).
    AsSpecified,
    // Queued; the game runs them on its own thread with PyxSDKManager::runCallbacks(),
    // once per frame.
    GameQueue,
    // Posted to the main run loop, so every callback arrives on the main thread.
    MainRunLoop,
};

// How a failed initialisation is tried again.
struct InitRetryPolicy {
    // Fixed: every `baseDelay` seconds, without end (the default: 3 s). Exponential: a
    // random delay between 0 and min(maxDelay, baseDelay × 2^(failures − 1)) ("full
    // jitter"), so that many clients spread out and back off while a backend is down.
    enum class Kind { Fixed, ExponentialBackoff } kind = Kind::Fixed;  // how the wait is chosen
    double baseDelay = 3.0;   // the wait, or the first ceiling, in seconds
    double maxDelay = 300.0;  // the highest ceiling, in seconds
    // Tries again at once (instead of waiting) when the reachability monitor reports that
    // the network came back.
    bool retryWhenNetworkReturns = false;

    // The wait before the next attempt after `failures` failed attempts in a row (1 for
    // the first failure); `unit` is a random number in [0, 1).
    LOMVEX_EXPORT double delayAfter(uint64_t failures, double unit) const;
};

// The orientation mask returned to the host; every interface orientation.
inline constexpr unsigned long kPyxSupportedInterfaceOrientations = 30;

// The SDK's one object: the game initialises it, forwards its life cycle, and calls its
// entry points; results come back through the game's PyxSDKDelegate.
class LOMVEX_EXPORT PyxSDKManager {
public:
    // Made once per process by sharedInstance(); a game does not make its own.
    // @{
    PyxSDKManager();
    ~PyxSDKManager();
    PyxSDKManager(const PyxSDKManager&) = delete;
    PyxSDKManager& operator=(const PyxSDKManager&) = delete;
    // @}

    // The process's one manager, made on first use.
    static std::shared_ptr<PyxSDKManager> sharedInstance();

    // Initialisation: records the orientation, then (unless an attempt is already under way
    // or has succeeded) stores the delegate, loads the configuration and asks the backend.
    // A failed attempt is retried 3 seconds later, without limit. A later call while an
    // attempt is under way or after success keeps the first delegate (only the orientation
    // is refreshed): to put another delegate in its place, call setDelegate.
    void sdkInitDelegate(std::shared_ptr<PyxSDKDelegate> delegate);

    // Forwarded from application:didFinishLaunchingWithOptions:; starts the network monitor.
    bool didFinishLaunchingWithOptions(Application* application, const Json& launchOptions);
    // Application life-cycle events, forwarded by the game's application delegate (logged).
    // @{
    void applicationWillResignActive(Application* application);
    void applicationDidEnterBackground(Application* application);
    void applicationWillEnterForeground(Application* application);
    void applicationDidBecomeActive(Application* application);
    void applicationWillTerminate(Application* application);
    // @}
    // The orientations the SDK allows for `window`: every one (the game's settings decide).
    unsigned long supportedInterfaceOrientationsForWindow(Application* application, Window* window);
    // URLs the app is asked to open (a payment app coming back), forwarded by the game.
    // @{
    bool handleOpenURL(Application* application, const std::string& url);
    bool openURL(Application* application, const std::string& url, const Json& options);
    bool openURL(Application* application, const std::string& url,
                 const std::string& sourceApplication, const Json& annotation);
    // @}

    // Lays the login page over the game (once initialised); OnLoginSuccess follows.
    void sdkLogin();
    // Ends the session, tells the game (OnLogoutSuccess) and brings the login page back
    // 0.5 s later.
    void sdkLogout();
    // Logs a logged-in player out to switch accounts (OnChangeAccount, then OnLogoutSuccess).
    void sdkChangeAccount();
    // Hides the login page.
    void sdkHideLogin();
    // Puts the login page in front of the game's other views.
    void bringLoginViewToFront();
    // Moves the floating ball to the right (positive) or left edge.
    void moveToRightOrLeft(int32_t direction);

    // Starts a recharge of `order` for `role`: the signed page call "JsShowRecharge" in the
    // login page, which the SDK lays over the game. The created order goes to the App Store
    // or to the recharge page; OnPaySuccess follows a payment.
    void SdkShowRecharge(const GameRoleData& role, const OrderInfo& order);
    // The purchase manager's results: a validated payment (tells the game), a failure (logged).
    // @{
    void payISuccess(const std::string& amount);
    void payIFail(const std::string& message);
    // @}

    // Hands the game's current role to the login page ("JsUploadGameRoleInfo").
    void sdkUploadGameRoleInfo(const GameRoleData& role);
    // Percent-encodes every byte except ASCII letters, digits and "-._~".
    OptString urlEncodeString(const OptString& text) const;

    // Handlers of the bridge notifications that the pages post (registered at
    // initialisation): order created, exit prompt, login result, recharge page closed,
    // floating ball, page width, login page hidden, payment result, pop-up schedule.
    // @{
    void SdkShowPay(const Notification& notification);
    void showExitGameAlert();
    void loginSuccess(const Notification& notification);
    void loginFailed(const Notification& notification);
    void sdkCloseRechangeView(const Notification& notification);
    void showFloatWindow(const Notification& notification);
    void changeSdkWebview(const Notification& notification);
    void hideSdkLoginWindow();
    void paySuccess(const Notification& notification);
    void payNoResult(const Notification& notification);
    void showCpArticle(const Notification& notification);
    // @}

    // Overlays: the announcement pop-up (the general web view), the floating ball's hide
    // zone, and the page's mask.
    // @{
    void showTempView(const OptString& url, bool show);
    void showHideAlertView();
    void hideByMask(const Json& sender);
    // @}

    // YES once an initialisation reply with status 1 has been handled. Any thread.
    // @{
    bool isInitSuccess() const { return isInitSuccess_.load(); }
    void setIsInitSuccess(bool value) { isInitSuccess_.store(value); }
    // @}
    // YES from the moment an attempt passes the in-progress guard until a reply fails.
    // @{
    bool isInitIng() const { return isInitIng_.load(); }
    void setIsInitIng(bool value) { isInitIng_.store(value); }
    // @}
    // YES while a player is logged in.
    // @{
    bool isLoginSuccess() const { return isLoginSuccess_.load(); }
    void setIsLoginSuccess(bool value) { isLoginSuccess_.store(value); }
    // @}
    // YES while the login page is up (a second sdkLogin then only brings it to front).
    // @{
    bool isLoginFlag() const { return isLoginFlag_.load(); }
    void setIsLoginFlag(bool value) { isLoginFlag_.store(value); }
    // @}
    // The engine id from the initialisation reply; 0 before.
    // @{
    int64_t engineId() const { return engineId_.load(); }
    void setEngineId(int64_t value) { engineId_.store(value); }
    // @}

    // The game delegate that hears the results. Any thread.
    std::shared_ptr<PyxSDKDelegate> delegate() const;
    // Puts `value` in place of the delegate on purpose, as a game does when it reloads the
    // scene that held the old one (sdkInitDelegate keeps the first delegate): every callback
    // not yet delivered, those waiting on the game queue or the main run loop included,
    // reaches `value`; null drops them. A callback that an AsSpecified delivery has already
    // begun on another thread ends with the old delegate. Does not initialise. Any thread.
    void setDelegate(std::shared_ptr<PyxSDKDelegate> value);

    // Where the delegate's callbacks arrive (default AsSpecified). Set before
    // sdkInitDelegate; any thread.
    // @{
    void setCallbackDelivery(CallbackDelivery delivery);
    CallbackDelivery callbackDelivery() const;
    // @}
    // Optional: runs on the main thread when the player has confirmed the exit prompt, just
    // before the process ends (with status 0, right after it returns): the game saves
    // there. The game delegate is not told of the exit. Any thread; null removes it.
    void setExitHook(std::function<void()> hook);

    // GameQueue: runs the callbacks queued so far, in order, on the calling thread (the
    // game's), and returns how many ran. Call it once per frame.
    size_t runCallbacks();
    // Calls the game delegate (when there is one) where the delivery mode says. For the
    // SDK's own use.
    void tellGame(std::function<void(PyxSDKDelegate&)> call);

    // How a failed initialisation is tried again (default: every 3 seconds). Set before
    // sdkInitDelegate.
    // @{
    void setInitRetryPolicy(InitRetryPolicy policy);
    InitRetryPolicy initRetryPolicy() const;
    // @}

    // A configuration the game may assign; with an application id, no request is sent.
    // @{
    std::shared_ptr<PyxConfig> Initconfig() const;
    void setInitconfig(std::shared_ptr<PyxConfig> value);
    // @}
    // "ver" (portrait) or "hor" (landscape), taken at each sdkInitDelegate.
    // @{
    std::string orientation() const;
    void setOrientation(std::string value);
    // @}
    // The goods of the recharge under way, kept for the purchase.
    // @{
    OptString pyxGoodsID() const;
    void setPyxGoodsID(OptString value);
    OptString pyxGoodsName() const;
    void setPyxGoodsName(OptString value);
    // @}

private:
    // The SDK's own views and the host view controller, for the SDK's internals
    // (PyxSDKManagerAccess); a game has no use for them.
    friend struct PyxSDKManagerAccess;
    // The view controller on which the SDK lays its views: the first subview's controller
    // in the key window (or the first normal-level window when the key window is not).
    std::shared_ptr<ViewController> getCurrentViewController() const;
    std::shared_ptr<ViewController> vc() const { return getCurrentViewController(); }
    void setVc(std::shared_ptr<ViewController> value);
    // The floating ball, created on first use; the one that exists, without making one.
    std::shared_ptr<SuspendView> suspendView();
    std::shared_ptr<SuspendView> existingSuspendView() const;
    // The login, general and recharge views in use (main thread).
    std::shared_ptr<LoginView> loginView() const;
    std::shared_ptr<TempView> tempView() const;
    std::shared_ptr<RechargeView> rechargeView() const;
    // The floating ball's tap.
    void suspendViewButtonClick(View* button);

    void registerBridgeObservers();
    void scheduleInitRetry();
    void initSucceeded();
    void retryNowIfWaiting();
    // Removes the recharge view's web view and the view, and forgets it.
    void removeRechargeViews();
    // Tells the game how the web cashier's order under way ended.
    void endWebOrder(PaymentResult::Outcome outcome, const std::string& message);

    std::atomic<bool> isInitSuccess_{false};
    std::atomic<bool> isInitIng_{false};
    std::atomic<bool> isLoginSuccess_{false};
    std::atomic<bool> isLoginFlag_{false};
    std::atomic<int64_t> engineId_{0};

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace lomvex
