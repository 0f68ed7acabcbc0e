#include "web/TempView.h"

#include "lomvex/Log.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/Text.h"
#include "web/PageWebView.h"

namespace lomvex {

std::shared_ptr<TempView> TempView::sharedInstance() {
    return ProcessContext::current().singleton<TempView>();
}

Rect TempView::getScreenRect() const {
    const Size s = ProcessContext::current().mainScreen().bounds().size;
    // A portrait or square screen gives a square as wide as the screen, centred vertically; for
    // example, 390x844 gives (0, 227, 390, 390). A landscape screen uses its height and centres
    // the square horizontally.
    if (s.width <= s.height) return makeRect(0, (s.height - s.width) / 2, s.width, s.width);
    return makeRect((s.width - s.height) / 2, 0, s.height, s.height);
}

std::shared_ptr<TempView> TempView::initWithFrame() {
    // shared_from_this requires that a shared_ptr already owns this view. The same pointer is
    // passed as both delegate arguments to the web view.
    auto self = std::static_pointer_cast<TempView>(View::shared_from_this());
    setCornerRadius(14);
    setClipsToBounds(true);

    WebViewConfiguration configuration;
    configuration.javaScriptEnabled = true;
    configuration.mediaTypesRequiringUserActionForPlayback = WKAudiovisualMediaTypeNone;
    configuration.allowsInlineMediaPlayback = true;
    const Rect square = getScreenRect();
    // The web view is 20 points taller than the square. With no URL set, the literal text "(null)"
    // is passed as the address.
    webview_ = makePageWebView(
        makeRect(square.origin.x, square.origin.y, square.size.width, square.size.width + 20),
        configuration, self, self, /*roundedAndFixed=*/true, url_.value_or("(null)"));
    return self;
}

void TempView::handleCustomAction(const std::string& url) {
    auto& application = ProcessContext::current().application();
    // If the application reports that it cannot open the link, it is only logged and nothing is
    // opened.
    if (!application.canOpenURL(url)) {
        log("无法打开微信链接，可能未安装微信或微信不支持此协议");
        return;
    }
    application.openURL(url, Json::object(), [](bool opened) {
        log(std::string("跳转结果: ") + (opened ? "成功" : "失败"));
    });
}

void TempView::decidePolicyForNavigationAction(
    WebView&, const NavigationAction& action,
    const std::function<void(NavigationActionPolicy)>& decide) {
    log("PyxSDK 在发送请求之前，决定是否跳转：" + action.description());
    const std::string url = action.request.url;
    // Only main-frame navigations are intercepted; the same link in a subframe falls through to
    // the frame-app check below.
    if (action.mainFrame && hasPrefix(url, "weixin://biz/ww/")) {
        if (mayHandOff(action)) {
            // The task holds only a weak reference, so a view released before the loop runs it is
            // neither kept alive nor called. Deferring the hand-off also lets decide run first.
            std::weak_ptr<View> weak = View::weak_from_this();
            ProcessContext::current().mainLoop().async([weak, url] {
                if (auto self = std::static_pointer_cast<TempView>(weak.lock()))
                    self->handleCustomAction(url);
            });
        }
        // The navigation is cancelled whether or not mayHandOff allowed the hand-off.
        decide(NavigationActionPolicy::Cancel);
        return;
    }
    decide(refusesFrameAppNavigation(action) ? NavigationActionPolicy::Cancel
                                             : NavigationActionPolicy::Allow);
}

const std::vector<ScriptBridge::Row>& TempView::bridgeTable() const {
    // The function-local static is built on the first call and then shared by every TempView.
    static const std::vector<Row> table = pageTable(/*withOpenBrowser=*/false);
    return table;
}

}  // namespace lomvex
