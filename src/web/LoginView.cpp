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
    auto text = [](const OptString& value) { return value.value_or("(null)"); };
    return text(config->doMain()) +
           "/sdktools/login.aspx?plat=ios&app_id=" + text(config->appId()) +
           "&deviceid=" + text(URLEncodeString(getDeviceUUID())) +
           "&devicename=" + text(URLEncodeString(getDeviceModelName())) +
           "&promotion_type=" + text(config->promoteType()) +
           "&promotion_id=" + text(config->promoteId()) + "&alliance=" + text(config->alliance());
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
    const std::string& url = action.mainDocumentAddress();
    if (hasPrefix(url, kCustomerServicePrefix)) {
        handleCustomAction(url);
        decide(NavigationActionPolicy::Cancel);
        return;
    }
    decide(NavigationActionPolicy::Allow);
}

const std::vector<ScriptBridge::Row>& LoginView::bridgeTable() const {
    static const std::vector<Row> table = pageTable(/*withOpenBrowser=*/true);
    return table;
}

}  // namespace lomvex
