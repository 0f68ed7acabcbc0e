// The web view of an SDK page (the login, recharge and general pages): how it is built, wired
// to its owner and loaded, and the look every page's web view shares.
#pragma once

#include <memory>
#include <string>

#include "platform/webengine/WebView.h"
#include "web/ScriptBridge.h"

namespace lomvex {

// The look every SDK page's web view shares: not opaque, clear backgrounds, no bouncing,
// no automatic content insets; the login and general pages also have rounded corners and
// do not scroll.
void applyPageWebViewSettings(WebView& webview, bool roundedAndFixed);

// Builds a page's web view over `frame` with `configuration`: the page's bridge messages
// (handler "ios") and its panels go to `bridge`, its navigations to `navigation`; it gets
// the shared look, is added to `container` when one is given, and loads `address`.
std::shared_ptr<WebView> makePageWebView(Rect frame, WebViewConfiguration configuration,
                                         const std::shared_ptr<ScriptBridge>& bridge,
                                         const std::shared_ptr<WKNavigationDelegate>& navigation,
                                         bool roundedAndFixed, const std::string& address,
                                         View* container = nullptr);

}  // namespace lomvex
