// A page loaded ahead of the view that will show it: its web view is made and loads the
// page while nothing owns it and it is on no screen (hidden), and is later handed to its
// owner, which then shows a page that has already loaded.
//
// Until the hand-over the page's own doings are held, in their order: its navigation events
// and the messages it posts to "ios" (the owner hears them all, once, after the hand-over and
// before anything the page does later). What cannot be held for the owner spoils the page:
// a navigation to a customer-service link (the navigation is cancelled), a load that fails,
// an alert or confirm panel (answered as the owner would answer it), the page's process
// ending, or more messages than the bounds below. A spoiled page is not handed over; the
// owner loads the page afresh. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/webengine/WebView.h"

namespace lomvex {

class PreloadedPage : public WKScriptMessageHandler,
                      public WKNavigationDelegate,
                      public WKUIDelegate,
                      public std::enable_shared_from_this<PreloadedPage> {
public:
    // The most messages, and characters of messages, held for the owner.
    static constexpr size_t kMaxHeldMessages = 256;
    static constexpr size_t kMaxHeldText = 4 << 20;

    // Makes the web view over `frame` with the look `look` gives it (hidden until the
    // hand-over) and loads `address` in it, as the owner would (a 60-second timeout).
    // Before the hand-over a navigation goes ahead only when `allowedAhead` says so of its
    // main document's address (one the owner would let load without acting on it); any
    // other is cancelled and spoils the page.
    static std::shared_ptr<PreloadedPage> load(
        Rect frame, const std::string& address, const std::function<void(WebView&)>& look,
        std::function<bool(const std::string& address)> allowedAhead);

    const std::string& address() const { return address_; }
    Rect frame() const { return frame_; }
    // Whether the page can be handed over; otherwise why not.
    bool usable() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    // The page's web view (none once a spoiled page has gone).
    const std::shared_ptr<WebView>& webview() const { return webview_; }

    // Hands the page to its owner: `bridge` becomes its "ios" handler and UI delegate,
    // `navigation` its navigation delegate, and the view is no longer hidden. What the page
    // did so far reaches them on the main queue's next turn. Once only, and only while
    // usable.
    std::shared_ptr<WebView> handOver(const std::shared_ptr<WKScriptMessageHandler>& bridge,
                                      const std::shared_ptr<WKUIDelegate>& ui,
                                      const std::shared_ptr<WKNavigationDelegate>& navigation);

    void didReceiveScriptMessage(UserContentController& controller,
                                 const ScriptMessage& message) override;
    void decidePolicyForNavigationAction(
        WebView& webView, const NavigationAction& action,
        const std::function<void(NavigationActionPolicy)>& decide) override;
    void didStartProvisionalNavigation(WebView&, const Navigation& navigation) override;
    void didReceiveServerRedirectForProvisionalNavigation(WebView&,
                                                          const Navigation& navigation) override;
    void didFailProvisionalNavigation(WebView&, const Navigation& navigation,
                                      const Error& error) override;
    void didCommitNavigation(WebView&, const Navigation& navigation) override;
    void didFinishNavigation(WebView&, const Navigation& navigation) override;
    void didFailNavigation(WebView&, const Navigation& navigation, const Error& error) override;
    void webViewWebContentProcessDidTerminate(WebView&) override;
    void runJavaScriptAlertPanelWithMessage(WebView& webView, const std::string& message,
                                            const std::function<void()>& completion) override;
    void runJavaScriptConfirmPanelWithMessage(WebView& webView, const std::string& message,
                                              const std::function<void(bool)>& completion) override;

private:
    struct Held {
        enum Kind {
            Start,
            Redirect,
            FailProvisional,
            Commit,
            Finish,
            Fail,
            Terminated,
            Message
        } kind;
        Navigation navigation;
        Error error;
        ScriptMessage message;
    };
    void hold(Held held);
    void spoil(const std::string& why);
    // Hands what was held to the owner, in order, then connects the owner directly.
    void deliver();
    void dispatch(const Held& held);

    std::string address_;
    Rect frame_{};
    std::function<bool(const std::string&)> allowedAhead_;
    std::shared_ptr<WebView> webview_;
    std::vector<Held> held_;
    size_t heldMessages_ = 0;
    size_t heldText_ = 0;
    std::string why_;
    bool handedOver_ = false;
    bool delivered_ = false;
    std::weak_ptr<WKScriptMessageHandler> bridge_;
    std::weak_ptr<WKUIDelegate> ui_;
    std::weak_ptr<WKNavigationDelegate> navigation_;
};

}  // namespace lomvex
