/*
 * Writes one log line for each navigation callback of a page's web view and has no other effect.
 * Start, commit and finish go through logNavigation, which appends ":" and the navigation's
 * description only when describeNavigations_ was set at construction.
 */
#include "web/PageNavigationLog.h"

#include "lomvex/Log.h"

namespace lomvex {

void PageNavigationLog::logNavigation(const std::string& text, const Navigation& navigation) const {
    // Without the flag the line is the fixed text alone.
    log(describeNavigations_ ? text + ":" + navigation.description() : text);
}

void PageNavigationLog::didStartProvisionalNavigation(WebView&, const Navigation& navigation) {
    logNavigation("开始加载", navigation);
}
void PageNavigationLog::didReceiveServerRedirectForProvisionalNavigation(WebView&,
                                                                         const Navigation&) {
    log("跳转到其他的服务器");
}
void PageNavigationLog::didFailProvisionalNavigation(WebView&, const Navigation&, const Error&) {
    log("网页由于某些原因加载失败");
}
void PageNavigationLog::didCommitNavigation(WebView&, const Navigation& navigation) {
    logNavigation("网页开始接收网页内容", navigation);
}
void PageNavigationLog::didFinishNavigation(WebView&, const Navigation& navigation) {
    logNavigation("网页导航加载完毕", navigation);
}
void PageNavigationLog::didFailNavigation(WebView&, const Navigation&, const Error& error) {
    // The failure line always carries the error's description, whatever the flag.
    log("加载失败,失败原因:" + error.description);
}
void PageNavigationLog::webViewWebContentProcessDidTerminate(WebView&) {
    log("网页加载内容进程终止");
}

}  // namespace lomvex
