// The application object: status-bar orientation and the windows. Main thread, except
// statusBarOrientation, which any thread may read.
#pragma once

#include "platform/HostApi.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lomvex/Json.h"
#include "platform/ui/View.h"

namespace lomvex {

// Interface orientations.
enum UIInterfaceOrientation : int {
    UIInterfaceOrientationUnknown = 0,
    UIInterfaceOrientationPortrait = 1,
    UIInterfaceOrientationPortraitUpsideDown = 2,
    UIInterfaceOrientationLandscapeRight = 3,
    UIInterfaceOrientationLandscapeLeft = 4,
};

// Opens URLs in outside apps or the browser: the phone's URL hand-off.
class URLOpener {
public:
    virtual ~URLOpener() = default;
    virtual bool canOpenURL(const std::string& url) = 0;
    // Opens `url`; the completion (if any) hears whether it opened.
    virtual void openURL(const std::string& url, const Json& options,
                         std::function<void(bool)> completion) = 0;
};

struct EdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
};

inline constexpr const char* UIApplicationDidChangeStatusBarOrientationNotification =
    "UIApplicationDidChangeStatusBarOrientationNotification";

// Device orientations.
enum UIDeviceOrientation : int {
    UIDeviceOrientationUnknown = 0,
    UIDeviceOrientationPortrait = 1,
    UIDeviceOrientationPortraitUpsideDown = 2,
    UIDeviceOrientationLandscapeLeft = 3,
    UIDeviceOrientationLandscapeRight = 4,
    UIDeviceOrientationFaceUp = 5,
    UIDeviceOrientationFaceDown = 6,
};

class AlertController;

class LOMVEX_HOST_API Application {
public:
    // URL hand-off to outside apps. Without an opener nothing can be opened.
    bool canOpenURL(const std::string& url) const { return opener_ && opener_->canOpenURL(url); }
    // The single-argument form: opens and answers at once whether it could.
    bool openURL(const std::string& url) const;
    void openURL(const std::string& url, const Json& options,
                 std::function<void(bool)> completion) const;
    void setURLOpener(std::shared_ptr<URLOpener> opener) { opener_ = std::move(opener); }

    int statusBarOrientation() const { return statusBarOrientation_.load(); }
    void setStatusBarOrientation(int orientation) { statusBarOrientation_.store(orientation); }

    // Windows in the order they were made visible.
    const std::vector<std::shared_ptr<Window>>& windows() const { return windows_; }
    std::shared_ptr<Window> keyWindow() const { return keyWindow_.lock(); }
    // Adds `window` to the windows (if new) and makes it the key window.
    void makeKeyAndVisible(const std::shared_ptr<Window>& window);
    void addWindow(const std::shared_ptr<Window>& window);
    void removeWindow(const std::shared_ptr<Window>& window);

    int deviceOrientation() const { return deviceOrientation_.load(); }
    void setDeviceOrientation(int orientation) { deviceOrientation_.store(orientation); }
    // The safe-area insets of the first window of the connected scene.
    EdgeInsets safeAreaInsets() const { return safeArea_; }
    void setSafeAreaInsets(EdgeInsets insets) { safeArea_ = insets; }

    // Alerts presented on view controllers, oldest first, until an action closes them.
    void presentAlert(std::shared_ptr<AlertController> alert) {
        alerts_.push_back(std::move(alert));
    }
    const std::vector<std::shared_ptr<AlertController>>& presentedAlerts() const { return alerts_; }
    // Chooses the action titled `title` of the newest alert: the alert closes, then the
    // action's handler runs. False when there is no such action.
    bool chooseAlertAction(const std::string& title);

    // Ends the process with `status` through the host (which may only record it).
    void terminate(int status);
    void setExitHandler(std::function<void(int)> handler) { exitHandler_ = std::move(handler); }

    // "<Application: 0x...>", as object descriptions read in log lines.
    std::string description() const;

private:
    std::atomic<int> statusBarOrientation_{UIInterfaceOrientationPortrait};
    std::vector<std::shared_ptr<Window>> windows_;
    std::weak_ptr<Window> keyWindow_;
    std::shared_ptr<URLOpener> opener_;
    std::atomic<int> deviceOrientation_{UIDeviceOrientationPortrait};
    EdgeInsets safeArea_;
    std::vector<std::shared_ptr<AlertController>> alerts_;
    std::function<void(int)> exitHandler_;
};

// The view controller on which SDK views are laid: in the key window (or, when the key
// window is not at the normal level, the first normal-level window), the controller of
// the back-most subview, else the window's root controller; null for an empty window.
std::shared_ptr<ViewController> findHostViewController(Application& application);

// The windows and their views, one per line, indented by depth: class, frame, alpha,
// hidden flag and the view's own detail (a web view's address, a HUD's box and mode...).
LOMVEX_HOST_API std::string describeViewTree(const Application& application);

std::string describeObject(const char* className, const void* object);

}  // namespace lomvex
