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
#include <string>
#include <vector>

#include "lomvex/Json.h"
#include "platform/webengine/WebView.h"
#include "web/PageEvents.h"

namespace lomvex {

class ScriptBridge : public WKScriptMessageHandler, public WKUIDelegate {
public:
    using Action = std::function<void(ScriptBridge& view, const Json& message)>;
    struct Row {
        const char* methodName;
        Action action;
    };

    // The web engine's entry: checks the frame, logs, checks the handler name, parses and
    // dispatches.
    void didReceiveScriptMessage(UserContentController& controller,
                                 const ScriptMessage& message) override;
    // Whether a message from `frame` is heard: from the page's main frame, from a frame of
    // the page's origin, or of an origin the configuration lists ("BridgeOrigins"). Any
    // other (an advertisement's, a widget's, anything a page embeds) is dropped with a log
    // line.
    bool frameMaySpeak(const FrameInfo& frame) const;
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
    void post(const char* name, Json object, std::function<void(PageEvents&)> event = nullptr);

protected:
    virtual const std::vector<Row>& bridgeTable() const = 0;
    // Hands a URL to an outside app or the browser ("open_browser"); nothing by default.
    virtual void handleCustomAction(const std::string& url) { (void)url; }
};

}  // namespace lomvex
