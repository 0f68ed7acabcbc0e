// RechargeView: owner of the web view in which the backend's payment page runs, and the
// hand-off of payment URLs to the payment apps. Alipay app URLs get the SDK's return scheme
// "pyxsdk"; WeChat Pay H5 check URLs get a redirect to the payment return scheme
// "sdk.<payment domain>". Process-wide; main thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/Controls.h"
#include "platform/ui/View.h"
#include "web/PageNavigationLog.h"
#include "web/ScriptBridge.h"

namespace lomvex {

// The WeChat Pay H5 check page: navigations to it get the payment return redirect.
inline constexpr const char* kWeChatPayCheckURL =
    "https://wx.tenpay.com/cgi-bin/mmpayweb-bin/checkmweb";
// The payment domain before the first build; no path uses it.
inline constexpr const char* kDefaultPaymentDomain = "example.com";

class RechargeView : public View, public ScriptBridge, public PageNavigationLog {
public:
    static std::shared_ptr<RechargeView> sharedInstance();
    std::string className() const override { return "RechargeView"; }

    // Builds a new web view for the payment page (domain + `url`) and loads it.
    std::shared_ptr<RechargeView> initWithFrame();
    Rect getScreenRect() const;
    static OptString URLEncodeString(const OptString& text);
    // Every percent escape decoded (as UTF-8); nullopt for an invalid escape.
    static OptString URLDecodedString(const OptString& text);

    std::shared_ptr<WebView> webview() const { return webview_; }
    const OptString& url() const { return url_; }
    void setUrl(OptString url) { url_ = std::move(url); }
    int64_t timeout() const { return timeout_; }
    // A label slot that the SDK never fills.
    std::shared_ptr<Label> bg() const { return bg_; }
    void setBg(std::shared_ptr<Label> label) { bg_ = std::move(label); }

    // The process-wide payment domain and the last saved WeChat redirect target.
    static std::string CompanyFirstDomainByWeChatRegister();
    static OptString endPayRedirectURL();

    std::shared_ptr<WebView> bridgeWebView() const override { return webview_; }
    void decidePolicyForNavigationAction(
        WebView& webView, const NavigationAction& action,
        const std::function<void(NavigationActionPolicy)>& decide) override;

protected:
    const std::vector<Row>& bridgeTable() const override;

private:
    void openScheme(const Json& message);
    // Whether a WeChat Pay check page gets the payment return address: only when the page
    // itself (the main frame's trusted document) goes there. Logs why not.
    bool mayTakePaymentReturn(const NavigationAction& action) const;
    std::shared_ptr<WebView> webview_;
    OptString url_;
    int64_t timeout_ = 0;
    std::shared_ptr<Label> bg_;
};

}  // namespace lomvex
