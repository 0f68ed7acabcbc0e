#include "web/LoginView.h"

#include <utility>

#include "config/DeviceIdentity.h"
#include "lomvex/Log.h"
#include "lomvex/PyxConfig.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/PercentEncoding.h"
#include "platform/foundation/Text.h"
#include "web/PageWebView.h"

namespace lomvex {

std::shared_ptr<LoginView> LoginView::sharedInstance() {
    return ProcessContext::current().singleton<LoginView>();
}

Rect LoginView::getScreenRect() const {
    return ProcessContext::current().mainScreen().bounds();
}

OptString LoginView::URLEncodeString(const OptString& text) {
    if (!text) return std::nullopt;
    return percentEncodeUnreserved(*text);
}

std::string LoginView::getDeviceUUID() const {
    return lomvex::getDeviceUUID();
}
std::string LoginView::getDeviceModelName() const {
    return lomvex::getDeviceModelName();
}

std::string LoginView::loginPageURL() {
    auto config = PyxConfig::sharedInstance();
    // Each value is encoded (the channel's parts are text of a file's name, the backend's
    // choosing): no value can add a parameter or end the query. A missing value reads
    // "(null)".
    auto value = [](const OptString& text) { return URLEncodeString(text).value_or("(null)"); };
    return config->doMain().value_or("(null)") +
           "/sdktools/login.aspx?plat=ios&app_id=" + value(config->appId()) +
           "&deviceid=" + value(getDeviceUUID()) + "&devicename=" + value(getDeviceModelName()) +
           "&promotion_type=" + value(config->promoteType()) +
           "&promotion_id=" + value(config->promoteId()) + "&alliance=" + value(config->alliance());
}

namespace {

// The login page's web view: the screen's width, 20 points taller than the screen.
Rect loginFrame(const Rect& screen) {
    return makeRect(0, 0, screen.size.width, screen.size.height + 20);
}

}  // namespace

std::shared_ptr<LoginView> LoginView::initWithFrame(int64_t engineId) {
    auto self = std::static_pointer_cast<LoginView>(shared_from_this());
    setCornerRadius(14);
    setClipsToBounds(true);
    engineId_ = engineId;
    const Rect frame = loginFrame(getScreenRect());
    const std::string address = loginPageURL();
    if (auto ahead = std::exchange(ahead_, nullptr)) {
        const Rect aheadFrame = ahead->frame();
        if (!ahead->usable()) {
            // Why was logged when it was spoiled.
        } else if (ahead->address() != address || aheadFrame.size.width != frame.size.width ||
                   aheadFrame.size.height != frame.size.height) {
            log("PyxSDK the login page loaded ahead is not used: the address or the screen "
                "changed since; it is loaded again");
        } else {
            webview_ = ahead->handOver(self, self, self);
            return self;
        }
    }
    webview_ = makePageWebView(frame, {}, self, self, /*roundedAndFixed=*/true, address);
    return self;
}

void LoginView::loadPageAhead() {
    const std::string address = loginPageURL();
    if (ahead_ && ahead_->usable() && ahead_->address() == address) return;
    log("PyxSDK loading the login page ahead");
    ahead_ = PreloadedPage::load(
        loginFrame(getScreenRect()), address,
        [](WebView& webview) { applyPageWebViewSettings(webview, /*roundedAndFixed=*/true); },
        // A customer-service link is handed to an outside app only for a page on screen.
        [](const std::string& url) { return !hasPrefix(url, kCustomerServicePrefix); });
}

void LoginView::handleCustomAction(const std::string& url) {
    auto& application = ProcessContext::current().application();
    if (application.canOpenURL(url)) application.openURL(url, Json::object(), nullptr);
}

void LoginView::decidePolicyForNavigationAction(
    WebView&, const NavigationAction& action,
    const std::function<void(NavigationActionPolicy)>& decide) {
    const std::string& url = action.request.url;
    // A customer-service link goes to its app when the page itself follows it; in a frame
    // inside the page, or from a page the SDK does not trust, it loads as any page does.
    if (action.mainFrame && hasPrefix(url, kCustomerServicePrefix) && mayHandOff(action)) {
        handleCustomAction(url);
        decide(NavigationActionPolicy::Cancel);
        return;
    }
    decide(refusesFrameAppNavigation(action) ? NavigationActionPolicy::Cancel
                                             : NavigationActionPolicy::Allow);
}

const std::vector<ScriptBridge::Row>& LoginView::bridgeTable() const {
    static const std::vector<Row> table = pageTable(/*withOpenBrowser=*/true);
    return table;
}

}  // namespace lomvex
