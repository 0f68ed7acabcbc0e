// The navigation log lines of the SDK's pages: one line per navigation event, no other
// effect.
#pragma once

#include <string>

#include "platform/webengine/WebView.h"

namespace lomvex {

class PageNavigationLog : public WKNavigationDelegate {
public:
    // With `describeNavigations` (the general page), the start, commit and finish lines end
    // with ":" and the navigation's description.
    explicit PageNavigationLog(bool describeNavigations = false)
        : describeNavigations_(describeNavigations) {}

    void didStartProvisionalNavigation(WebView&, const Navigation& navigation) override;
    void didReceiveServerRedirectForProvisionalNavigation(WebView&, const Navigation&) override;
    void didFailProvisionalNavigation(WebView&, const Navigation&, const Error&) override;
    void didCommitNavigation(WebView&, const Navigation& navigation) override;
    void didFinishNavigation(WebView&, const Navigation& navigation) override;
    void didFailNavigation(WebView&, const Navigation&, const Error& error) override;
    void webViewWebContentProcessDidTerminate(WebView&) override;

private:
    void logNavigation(const std::string& text, const Navigation& navigation) const;
    bool describeNavigations_;
};

}  // namespace lomvex
