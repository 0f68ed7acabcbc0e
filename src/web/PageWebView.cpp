/*
 * Builds the web view an SDK page runs in. makePageWebView registers the bridge as the "ios"
 * message handler, creates the view, applies the shared look, sets both delegates, optionally adds
 * it to a container, and starts the load with a 60-second timeout.
 */
#include "web/PageWebView.h"

namespace lomvex {

void applyPageWebViewSettings(WebView& webview, bool roundedAndFixed) {
    if (roundedAndFixed) {
        webview.setCornerRadius(14);
        // Clipping makes the corner radius cut the page content as well as the view's own
        // background.
        webview.setClipsToBounds(true);
    }
    webview.setOpaque(false);
    webview.setClearBackground(true);
    webview.scrollView().clearBackground = true;
    // Only the rounded, fixed pages lose scrolling; the others keep it.
    webview.scrollView().scrollEnabled = !roundedAndFixed;
    webview.scrollView().bounces = false;
    webview.scrollView().contentInsetAdjustmentBehavior = UIScrollViewContentInsetAdjustmentNever;
}

std::shared_ptr<WebView> makePageWebView(Rect frame, WebViewConfiguration configuration,
                                         const std::shared_ptr<ScriptBridge>& bridge,
                                         const std::shared_ptr<WKNavigationDelegate>& navigation,
                                         bool roundedAndFixed, const std::string& address,
                                         View* container) {
    // Registered on the configuration before it is moved into makeWebView, which is the last point
    // this function can reach it.
    configuration.userContentController->addScriptMessageHandler(bridge, "ios");
    auto webview = makeWebView(frame, std::move(configuration));
    applyPageWebViewSettings(*webview, roundedAndFixed);
    webview->setNavigationDelegate(navigation);
    webview->setUIDelegate(bridge);
    if (container) container->addSubview(webview);
    URLRequest request;
    request.url = address;
    request.timeoutInterval = 60;
    // The load starts only after both delegates are set, so the first navigation events of this
    // address reach `navigation`.
    webview->loadRequest(request);
    return webview;
}

}  // namespace lomvex
