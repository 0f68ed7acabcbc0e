// The web engine seen from the SDK: web views with a configuration (script message
// handlers), a navigation delegate and a UI delegate, request loading and script
// evaluation. Which engine renders the pages is the host's choice (WebEngine); every web
// view of a process uses the process's engine. Main thread only.
#pragma once

#include "platform/HostApi.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lomvex/Json.h"
#include "platform/foundation/URLSession.h"
#include "platform/ui/View.h"

namespace lomvex {

class WebView;
class UserContentController;

// The frame of a page that posted a script message, as the engine knows it.
struct FrameInfo {
    bool mainFrame = true;
    // The origin of the frame's document ("https://host:port"); "null" for an opaque one
    // (a sandboxed frame, a data: address), empty when the engine does not say.
    std::string origin;
};

struct ScriptMessage {
    std::string name;  // the handler the page posted to
    Json body;         // what the page posted (a string for the SDK's pages)
    FrameInfo frame;   // where in the page it was posted
};

class WKScriptMessageHandler {
public:
    virtual ~WKScriptMessageHandler() = default;
    virtual void didReceiveScriptMessage(UserContentController& controller,
                                         const ScriptMessage& message) = 0;
};

class LOMVEX_HOST_API UserContentController {
public:
    // Registers `handler` (held weakly) under `name`; a later registration replaces it.
    void addScriptMessageHandler(std::weak_ptr<WKScriptMessageHandler> handler,
                                 const std::string& name);
    std::shared_ptr<WKScriptMessageHandler> handlerNamed(const std::string& name) const;
    bool hasHandlerNamed(const std::string& name) const { return handlers_.count(name) > 0; }

private:
    std::map<std::string, std::weak_ptr<WKScriptMessageHandler>> handlers_;
};

enum WKAudiovisualMediaTypes { WKAudiovisualMediaTypeNone = 0, WKAudiovisualMediaTypeAll = ~0 };

struct WebViewConfiguration {
    std::shared_ptr<UserContentController> userContentController =
        std::make_shared<UserContentController>();
    bool javaScriptEnabled = true;
    bool allowsInlineMediaPlayback = false;
    int mediaTypesRequiringUserActionForPlayback = WKAudiovisualMediaTypeAll;
};

struct NavigationAction {
    URLRequest request;  // what is to be loaded, in the main frame or in a frame inside it
    // The address of the main document the navigation belongs to: the request's own for
    // the main frame, the page's for a frame inside it. Empty when the engine cannot tell
    // (then the request's address stands for it).
    std::string mainDocumentURL;
    const std::string& mainDocumentAddress() const {
        return mainDocumentURL.empty() ? request.url : mainDocumentURL;
    }
    // Whether the main frame is navigated (false: a frame inside the page, a new window,
    // or a frame the engine cannot name).
    bool mainFrame = true;
    // A server's redirect of a navigation under way: the frame still shows the document
    // that started it.
    bool redirect = false;
    // The frame whose document asked for the navigation (for a redirect, the navigation it
    // follows), with that document's origin: the main frame's own document for a script or
    // link of the page, a frame inside the page for one of its links or scripts. The origin
    // is empty when the engine cannot tell, and then the navigation comes from no origin
    // anyone trusts.
    FrameInfo source{true, ""};
    std::string description() const { return "<WKNavigationAction: " + request.url + ">"; }
};

struct Navigation {
    uint64_t identifier = 0;
    std::string url;
    std::string description() const {
        return "<WKNavigation: " + std::to_string(identifier) + " " + url + ">";
    }
};

enum class NavigationActionPolicy { Cancel, Allow };

class WKNavigationDelegate {
public:
    virtual ~WKNavigationDelegate() = default;
    virtual void decidePolicyForNavigationAction(
        WebView& webView, const NavigationAction& action,
        const std::function<void(NavigationActionPolicy)>& decide) {
        (void)webView, (void)action;
        decide(NavigationActionPolicy::Allow);
    }
    virtual void didStartProvisionalNavigation(WebView&, const Navigation&) {}
    virtual void didReceiveServerRedirectForProvisionalNavigation(WebView&, const Navigation&) {}
    virtual void didFailProvisionalNavigation(WebView&, const Navigation&, const Error&) {}
    virtual void didCommitNavigation(WebView&, const Navigation&) {}
    virtual void didFinishNavigation(WebView&, const Navigation&) {}
    virtual void didFailNavigation(WebView&, const Navigation&, const Error&) {}
    virtual void webViewWebContentProcessDidTerminate(WebView&) {}
};

class WKUIDelegate {
public:
    virtual ~WKUIDelegate() = default;
    virtual void runJavaScriptAlertPanelWithMessage(WebView&, const std::string& message,
                                                    const std::function<void()>& completion) {
        (void)message;
        completion();
    }
    virtual void runJavaScriptConfirmPanelWithMessage(WebView&, const std::string& message,
                                                      const std::function<void(bool)>& completion) {
        (void)message;
        completion(false);
    }
};

using EvaluationCompletion =
    std::function<void(const Json& result, const std::optional<Error>& error)>;

// The engine behind every web view: it loads requests and runs scripts.
class LOMVEX_HOST_API WebEngine {
public:
    virtual ~WebEngine() = default;
    virtual void webViewCreated(WebView&) {}
    virtual void load(WebView& webView, const URLRequest& request) = 0;
    virtual void evaluate(WebView& webView, const std::string& script,
                          EvaluationCompletion completion) = 0;
    // Loads the view's page again (by default: the request it last loaded).
    virtual void reload(WebView& webView);
};

enum UIScrollViewContentInsetAdjustmentBehavior {
    UIScrollViewContentInsetAdjustmentAutomatic = 0,
    UIScrollViewContentInsetAdjustmentScrollableAxes = 1,
    UIScrollViewContentInsetAdjustmentNever = 2,
    UIScrollViewContentInsetAdjustmentAlways = 3,
};

struct ScrollViewSettings {
    bool clearBackground = false;
    bool scrollEnabled = true;
    bool bounces = true;
    int contentInsetAdjustmentBehavior = UIScrollViewContentInsetAdjustmentAutomatic;
};

class LOMVEX_HOST_API WebView : public View {
public:
    WebView(Rect frame, WebViewConfiguration configuration);
    std::string className() const override { return "WebView"; }
    std::string treeDetail() const override { return " url=" + url_; }

    const WebViewConfiguration& configuration() const { return configuration_; }
    std::shared_ptr<WKNavigationDelegate> navigationDelegate() const {
        return navigationDelegate_.lock();
    }
    void setNavigationDelegate(std::weak_ptr<WKNavigationDelegate> d) {
        navigationDelegate_ = std::move(d);
    }
    std::shared_ptr<WKUIDelegate> UIDelegate() const { return uiDelegate_.lock(); }
    void setUIDelegate(std::weak_ptr<WKUIDelegate> d) { uiDelegate_ = std::move(d); }

    void loadRequest(const URLRequest& request);
    void evaluateJavaScript(const std::string& script, EvaluationCompletion completion = nullptr);
    // The request last given to loadRequest.
    const URLRequest& lastRequest() const { return lastRequest_; }

    // The engine tells the view that the process running its page ended (a crash, the
    // system reclaiming memory, or asked to). The navigation delegate hears it, and the view
    // loads its page again: at once the first time, then, while the page keeps ending within
    // a minute of being loaded again, after 1, 2, 4 ... up to 60 seconds. Each is logged.
    void webContentProcessDidTerminate();
    // Whether the page's process ended and the page has not been loaded again yet.
    bool awaitsReload() const { return awaitsReload_; }
    // Loads the page again now when it awaits that (a waiting delay is cut short); nothing
    // otherwise. For a page about to be shown.
    void reloadIfTerminated();
    // The URL of the page last loaded, or "" before any load.
    const std::string& URL() const { return url_; }
    void setCurrentURL(std::string url) { url_ = std::move(url); }

    bool isOpaque() const { return opaque_; }
    void setOpaque(bool opaque) { opaque_ = opaque; }
    bool clearBackground() const { return clearBackground_; }
    void setClearBackground(bool clear) { clearBackground_ = clear; }
    ScrollViewSettings& scrollView() { return scrollView_; }
    const ScrollViewSettings& scrollView() const { return scrollView_; }

private:
    void reloadNow();

    WebViewConfiguration configuration_;
    std::weak_ptr<WKNavigationDelegate> navigationDelegate_;
    std::weak_ptr<WKUIDelegate> uiDelegate_;
    std::string url_;
    URLRequest lastRequest_;
    // The page's process ends in a row (each within a minute of the reload before).
    int terminations_ = 0;
    double lastReloadAt_ = 0;
    bool awaitsReload_ = false;
    uint64_t reloadGeneration_ = 0;  // a scheduled reload runs only while this is unchanged
    bool opaque_ = true;
    bool clearBackground_ = false;
    ScrollViewSettings scrollView_;
};

// Makes a web view on the current process's engine.
std::shared_ptr<WebView> makeWebView(Rect frame, WebViewConfiguration configuration);

}  // namespace lomvex
