// The navigation log lines of the login and recharge pages: one line per navigation
// event, no other effect.
#pragma once

#include "platform/webengine/WebView.h"

namespace lomvex {

// The look every SDK page's web view shares: not opaque, clear backgrounds, no bouncing,
// no automatic content insets; the login and general pages also have rounded corners and
// do not scroll.
void applyPageWebViewSettings(WebView& webview, bool roundedAndFixed);

class PageNavigationLog : public WKNavigationDelegate {
public:
    void didStartProvisionalNavigation(WebView&, const Navigation&) override;
    void didReceiveServerRedirectForProvisionalNavigation(WebView&, const Navigation&) override;
    void didFailProvisionalNavigation(WebView&, const Navigation&, const Error&) override;
    void didCommitNavigation(WebView&, const Navigation&) override;
    void didFinishNavigation(WebView&, const Navigation&) override;
    void didFailNavigation(WebView&, const Navigation&, const Error& error) override;
    void webViewWebContentProcessDidTerminate(WebView&) override;
};

}  // namespace lomvex
