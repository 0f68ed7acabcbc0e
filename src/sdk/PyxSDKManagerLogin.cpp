// The login session: showing the login page, reacting to its verdict, hiding it, logging
// out and switching accounts. Main thread.
#include "lomvex/Log.h"
#include "lomvex/PyxSDKManager.h"
#include "platform/ProcessContext.h"
#include "sdk/ManagerAccess.h"
#include "sdk/ManagerState.h"
#include "sdk/UserInfoCenter.h"

namespace lomvex {

namespace {
// Seconds sdkLogout waits before calling sdkLogin again, so the login page returns after a logout.
constexpr double kLoginAfterLogout = 0.5;
}

std::shared_ptr<LoginView> PyxSDKManager::loginView() const {
    return state_->loginView;
}

// Needs a finished init and no completed login. An existing page is raised, and reloaded if its
// process ended, before the isLoginFlag check. A repeated call during a login therefore only
// brings the page forward. The flag is set before the view is built, so only the first call builds
// one.
void PyxSDKManager::sdkLogin() {
    if (!isInitSuccess()) {
        log("PyxSDK 请先初始化，成功后调用登录");
        return;
    }
    if (isLoginSuccess()) {
        log("PyxSDK 当前已登录");
        return;
    }
    bringLoginViewToFront();
    if (isLoginFlag()) return;
    log("PyxSDK login");
    setIsLoginFlag(true);
    state_->loginView = LoginView::sharedInstance()->initWithFrame(engineId());
    auto webview = state_->loginView->webview();
    if (auto host = vc()) {
        host->view()->addSubview(webview);
        host->view()->bringSubviewToFront(webview);
    }
    // Engine 1 in portrait keeps the page in the lower 70% of the screen. On a 400 by 800 screen
    // the frame is y 240, height 560, width 400, with x left as it was.
    if (engineId() == 1 && orientation() == "ver") {
        const Rect screen = ProcessContext::current().mainScreen().bounds();
        webview->setFrame(makeRect(webview->frame().origin.x, 0.3 * screen.size.height,
                                   screen.size.width, 0.7 * screen.size.height));
    }
    webview->setHidden(false);
}

void PyxSDKManager::bringLoginViewToFront() {
    auto view = state_->loginView;
    if (!view || !view->webview()) return;
    if (auto host = vc()) host->view()->bringSubviewToFront(view->webview());
    // A page whose process ended is shown live: loaded again now, not after its delay.
    view->webview()->reloadIfTerminated();
}

// The page is hidden, not removed, so later script calls such as the recharge call still find it.
void PyxSDKManager::loginSuccess(const Notification& notification) {
    log("PyxSDK 登录成功");
    setIsLoginSuccess(true);
    tellGame([object = notification.object](PyxSDKDelegate& game) { game.OnLoginSuccess(object); });
    sdkHideLogin();
}

void PyxSDKManager::loginFailed(const Notification& notification) {
    tellGame([object = notification.object](PyxSDKDelegate& game) { game.OnLoginFailed(object); });
}

void PyxSDKManager::sdkHideLogin() {
    if (state_->loginView && state_->loginView->webview())
        state_->loginView->webview()->setHidden(true);
}

void PyxSDKManager::hideSdkLoginWindow() {
    sdkHideLogin();
}

// Both flags are cleared so the delayed sdkLogin passes its guards. With loginView null, its
// bringLoginViewToFront does nothing and a new page is built.
void PyxSDKManager::sdkLogout() {
    log("PyxSDK sdkLogout");
    setIsLoginFlag(false);
    setIsLoginSuccess(false);
    auto users = UserInfoCenter::sharedInstance();
    users->setGameRoleData(nullptr);
    users->setSdkUserInfo(nullptr);
    if (state_->loginView && state_->loginView->webview())
        state_->loginView->webview()->removeFromSuperview();
    removeRechargeViews();
    if (state_->suspendView) state_->suspendView->removeFromSuperview();
    state_->loginView = nullptr;
    state_->suspendView = nullptr;
    tellGame([](PyxSDKDelegate& game) { game.OnLogoutSuccess(); });
    ProcessContext::current().mainLoop().asyncAfter(
        kLoginAfterLogout, [] { PyxSDKManager::sharedInstance()->sdkLogin(); });
}

// Without a completed login this only raises the page. Otherwise the logout is queued on the main
// loop, so it runs only after this method has returned.
void PyxSDKManager::sdkChangeAccount() {
    log("PyxSDK sdkChangeAccount");
    bringLoginViewToFront();
    if (!isLoginSuccess()) return;
    ProcessContext::current().mainLoop().async(
        [] { PyxSDKManager::sharedInstance()->sdkLogout(); });
    tellGame([](PyxSDKDelegate& game) { game.OnChangeAccount(); });
}

void PyxSDKManager::moveToRightOrLeft(int32_t) {}

// Preloads the page only while it can still be needed: init is done and no login is under way or
// completed.
void PyxSDKManagerAccess::loadLoginPageAhead(PyxSDKManager& m) {
    if (!m.isInitSuccess() || m.isLoginFlag() || m.isLoginSuccess()) return;
    LoginView::sharedInstance()->loadPageAhead();
}

}  // namespace lomvex
