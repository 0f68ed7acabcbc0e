#include "web/PageNavigationLog.h"

#include "lomvex/Log.h"

namespace lomvex {

void applyPageWebViewSettings(WebView& webview, bool roundedAndFixed) {
    if (roundedAndFixed) {
        webview.setCornerRadius(14);
        webview.setClipsToBounds(true);
    }
    webview.setOpaque(false);
    webview.setClearBackground(true);
    webview.scrollView().clearBackground = true;
    webview.scrollView().scrollEnabled = !roundedAndFixed;
    webview.scrollView().bounces = false;
    webview.scrollView().contentInsetAdjustmentBehavior = UIScrollViewContentInsetAdjustmentNever;
}

void PageNavigationLog::didStartProvisionalNavigation(WebView&, const Navigation&) { log("开始加载"); }
void PageNavigationLog::didReceiveServerRedirectForProvisionalNavigation(WebView&, const Navigation&) {
    log("跳转到其他的服务器");
}
void PageNavigationLog::didFailProvisionalNavigation(WebView&, const Navigation&, const Error&) {
    log("网页由于某些原因加载失败");
}
void PageNavigationLog::didCommitNavigation(WebView&, const Navigation&) { log("网页开始接收网页内容"); }
void PageNavigationLog::didFinishNavigation(WebView&, const Navigation&) { log("网页导航加载完毕"); }
void PageNavigationLog::didFailNavigation(WebView&, const Navigation&, const Error& error) {
    log("加载失败,失败原因:" + error.description);
}
void PageNavigationLog::webViewWebContentProcessDidTerminate(WebView&) { log("网页加载内容进程终止"); }

}  // namespace lomvex
