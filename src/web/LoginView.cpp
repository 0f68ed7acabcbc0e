#include "web/LoginView.h"

#include "config/DeviceIdentity.h"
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

std::shared_ptr<LoginView> LoginView::initWithFrame(int64_t engineId) {
    auto self = std::static_pointer_cast<LoginView>(shared_from_this());
    setCornerRadius(14);
    setClipsToBounds(true);
    engineId_ = engineId;
    const Rect screen = getScreenRect();
    webview_ =
        makePageWebView(makeRect(0, 0, screen.size.width, screen.size.height + 20), {}, self, self,
                        /*roundedAndFixed=*/true, loginPageURL());
    return self;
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
