// The script bridge between the SDK's pages and native code, shared by the login,
// recharge and general web views.
//
// A page posts a string holding a JSON object {"methodName", "params", "callback"} to the
// handler "ios". The owning view finds the method in its dispatch table (one table per
// view, one mechanism for all) and acts: it may act itself, announce a page event (the
// bridge notification named after the method, see PageEvents.h), and answer the page by
// evaluating "<callback>('success')" later on the main queue. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lomvex/Json.h"
#include "platform/webengine/WebView.h"
#include "web/PageEvents.h"

namespace lomvex {

class ScriptBridge : public WKScriptMessageHandler, public WKUIDelegate {
public:
    // `message` is the action's own: it may move it on (into the notification it posts).
    using Action = std::function<void(ScriptBridge& view, Json& message)>;
    struct Row {
        const char* methodName;
        Action action;
    };

    // The web engine's entry: checks the frame, logs, checks the handler name, parses and
    // dispatches.
    void didReceiveScriptMessage(UserContentController& controller,
                                 const ScriptMessage& message) override;
    // Whether a document of `origin` ("scheme://host[:port]"; any address stands for its
    // origin) is one the SDK trusts in this view: the origin of the address the SDK last
    // asked the view to load, the backend's (the configuration's domain), or one the
    // configuration lists ("BridgeOrigins"). No other, and never an opaque or unknown one.
    bool isTrustedOrigin(const std::string& origin) const;
    // Whether a message from `frame` is heard: only from a frame, the main one included,
    // whose document is of a trusted origin. Any other (an advertisement's, a widget's,
    // anything a page embeds, a main frame that has navigated elsewhere) is dropped with a
    // log line.
    bool frameMaySpeak(const FrameInfo& frame) const;
    // Whether `action` may hand its address to an outside app: only a navigation of the
    // main frame that its own document, of a trusted origin, asked for (a server redirect
    // counts as the navigation it follows). Logs why not. Whether an app opens the address
    // is the caller's to ask.
    bool mayHandOff(const NavigationAction& action) const;
    // For a frame's navigation to an address that is not a web page's (an app's scheme):
    // true, with a log line, when it is not the main frame's; the caller cancels it.
    bool refusesFrameAppNavigation(const NavigationAction& action) const;
    // While a message is dispatched: whether it came from the main frame, the only frame
    // whose messages may hand an address to an outside app. Logs why not.
    bool messageMayHandOff(const std::string& url) const;
    // Logs that `url` was not handed to an outside app, and why.
    static void logNotHandedOff(const std::string& url, const std::string& why);
    // True for an address the engine shows itself (http, https, about, data, blob,
    // javascript), false for an app's scheme.
    static bool isWebAddress(const std::string& url);
    // Answers the page: "<callback>('success')", queued on the main queue. Nothing for a
    // missing callback; a name that is not a plain identifier path gets no reply.
    void callJs(const OptString& callback);
    // Queues the evaluation of `script` in this view's web view on the main queue.
    void callJavaScript(const std::string& script);

    void runJavaScriptAlertPanelWithMessage(WebView& webView, const std::string& message,
                                            const std::function<void()>& completion) override;
    void runJavaScriptConfirmPanelWithMessage(WebView& webView, const std::string& message,
                                              const std::function<void(bool)>& completion) override;

    // The web view this view owns (the page's), or null.
    virtual std::shared_ptr<WebView> bridgeWebView() const = 0;

    // Rows shared by the views' tables.
    // Reply, then announce the page event `name` with the whole message / the raw "params" /
    // no object.
    static Row replyThenPostMessage(const char* name);
    static Row replyThenPostParams(const char* name);
    static Row replyThenPostNothing(const char* name);
    // Announce `name` with the whole message, then reply.
    static Row postMessageThenReply(const char* name);
    // The rows of the login page's table in order; the general view's is the same without
    // "open_browser".
    static std::vector<Row> pageTable(bool withOpenBrowser);

    // "params" parsed as the JSON object it holds, or null.
    static Json parsedParams(const Json& message);
    static OptString callbackOf(const Json& message);
    // Announces the page event `name` with `object`, this view as its sender (see
    // announcePageEvent).
    void post(const char* name, Json object, PageEvent event = nullptr);

protected:
    virtual const std::vector<Row>& bridgeTable() const = 0;
    // Hands a URL to an outside app or the browser ("open_browser"); nothing by default.
    virtual void handleCustomAction(const std::string& url) { (void)url; }

private:
    // Why `action` is not one the trusted main frame asked for; nullopt when it is.
    std::optional<std::string> untrustedBecause(const NavigationAction& action) const;
    // The frame of the message being dispatched, or null.
    const FrameInfo* speaking_ = nullptr;
};

}  // namespace lomvex
