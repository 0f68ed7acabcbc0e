// TempView: the general web view, showing an operator page (the announcement pop-up) in
// the largest centred square of the screen. Its page talks over the same bridge table as
// the login page, less "open_browser", and can hand WeChat customer-service links to the
// WeChat app. Process-wide; main thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/View.h"
#include "web/PageNavigationLog.h"
#include "web/ScriptBridge.h"

namespace lomvex {

class TempView : public View, public ScriptBridge, public PageNavigationLog {
public:
    // Its navigation lines describe the navigation.
    TempView() : PageNavigationLog(/*describeNavigations=*/true) {}
    static std::shared_ptr<TempView> sharedInstance();
    std::string className() const override { return "TempView"; }

    // Builds a new web view for `url` and loads it; returns the receiver.
    std::shared_ptr<TempView> initWithFrame();
    // The largest centred square of the main screen.
    Rect getScreenRect() const;
    void handleCustomAction(const std::string& url) override;

    std::shared_ptr<WebView> webview() const { return webview_; }
    const OptString& url() const { return url_; }
    void setUrl(OptString url) { url_ = std::move(url); }

    std::shared_ptr<WebView> bridgeWebView() const override { return webview_; }
    void decidePolicyForNavigationAction(
        WebView& webView, const NavigationAction& action,
        const std::function<void(NavigationActionPolicy)>& decide) override;

protected:
    const std::vector<Row>& bridgeTable() const override;

private:
    std::shared_ptr<WebView> webview_;
    OptString url_;
};

}  // namespace lomvex
