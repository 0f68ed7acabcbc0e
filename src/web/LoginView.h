// LoginView: owner of the web view in which the backend's login page runs. After login the
// same page stays loaded (hidden) as the SDK's long-lived page: it receives the recharge
// call, the role report and the user-centre call. The manager places the web view; the
// LoginView itself is never on screen. Process-wide; main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/View.h"
#include "web/PageNavigationLog.h"
#include "web/PreloadedPage.h"
#include "web/ScriptBridge.h"

namespace lomvex {

// Customer-service links that go to the WeChat Work app instead of loading in the page.
inline constexpr const char* kCustomerServicePrefix = "https://work.weixin.qq.com/kfid/";

class LoginView : public Window, public ScriptBridge, public PageNavigationLog {
public:
    static std::shared_ptr<LoginView> sharedInstance();
    std::string className() const override { return "LoginView"; }

    // Builds a new web view for the login page with `engineId` and loads the page;
    // returns the receiver. When the page was loaded ahead for the same address and frame
    // (loadPageAhead), that page becomes the new web view instead, already loaded: what it
    // did meanwhile reaches the view on the main queue's next turn.
    std::shared_ptr<LoginView> initWithFrame(int64_t engineId);
    // Loads the login page in a hidden web view of its own, for the next build to take
    // (nothing when one is loaded ahead already for the current address).
    void loadPageAhead();
    // The page loaded ahead and not yet taken, or null.
    std::shared_ptr<PreloadedPage> pageAhead() const { return ahead_; }
    // The main screen's bounds.
    Rect getScreenRect() const;
    // The login page address for the current configuration and device.
    std::string loginPageURL();

    static OptString URLEncodeString(const OptString& text);
    std::string getDeviceUUID() const;
    std::string getDeviceModelName() const;
    // Opens `url` in an outside app or the browser when it can be opened.
    void handleCustomAction(const std::string& url) override;

    std::shared_ptr<WebView> webview() const { return webview_; }
    std::shared_ptr<View> uiButtonMask() const { return uiButtonMask_; }
    int64_t engineId() const { return engineId_; }

    std::shared_ptr<WebView> bridgeWebView() const override { return webview_; }
    void decidePolicyForNavigationAction(
        WebView& webView, const NavigationAction& action,
        const std::function<void(NavigationActionPolicy)>& decide) override;

protected:
    const std::vector<Row>& bridgeTable() const override;

private:
    std::shared_ptr<WebView> webview_;
    std::shared_ptr<PreloadedPage> ahead_;
    std::shared_ptr<View> uiButtonMask_;
    int64_t engineId_ = 0;
};

}  // namespace lomvex
