/*
 * Receives the pages' script messages and runs the navigation checks for the views that share this
 * bridge, deciding which frames are heard and which addresses may leave for an outside app. A
 * message must first pass its frame's origin check, and is then logged. It must come to the
 * handler "ios" as a string holding a JSON object. It then runs the first table row whose
 * methodName matches, with speaking_ pointing at the sender's frame during that call. Replies go
 * through callJs and callJavaScript, queued on the main loop against a weak pointer to the web
 * view. The row builders and pageTable assemble the shared dispatch rows.
 */
#include "web/ScriptBridge.h"

#include <cctype>
#include <utility>

#include "lomvex/Log.h"
#include "lomvex/PyxConfig.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/JavaScript.h"
#include "platform/foundation/JsonUtil.h"
#include "platform/foundation/Text.h"

namespace lomvex {

namespace {

// The origins the SDK trusts in a view, for a log line.
std::string trustedOriginsText(const std::shared_ptr<WebView>& webView) {
    // Names the two origins that isTrustedOrigin compares against, with "(none)" for an empty one;
    // the configured list is named but not expanded.
    const std::string page = webView ? urlOrigin(webView->lastRequest().url) : "";
    const std::string backend = urlOrigin(PyxConfig::sharedInstance()->doMain().value_or(""));
    return "not of the page's origin " + (page.empty() ? std::string("(none)") : page) +
           ", the backend's " + (backend.empty() ? std::string("(none)") : backend) +
           " nor of one listed in BridgeOrigins";
}

std::string originText(const std::string& origin) {
    return origin.empty() ? std::string("an unknown origin") : origin;
}

}  // namespace

bool ScriptBridge::isTrustedOrigin(const std::string& origin) const {
    // An opaque origin ("null") is no origin: it equals none, not even another "null".
    const std::string normal = urlOrigin(origin);
    // An address with no origin, an empty string for one, never matches any of the sources below.
    if (normal.empty()) return false;
    // The address the SDK asked for, not the one the view shows: that changes as soon as a
    // load starts, whoever started it, while the old document still speaks.
    if (auto webView = bridgeWebView(); webView && normal == urlOrigin(webView->lastRequest().url))
        return true;
    // The configuration's domain counts as the backend even when the view last loaded something
    // else.
    if (normal == urlOrigin(PyxConfig::sharedInstance()->doMain().value_or(""))) return true;
    // Listed entries are compared as bridgeOrigins returns them, with no urlOrigin applied here.
    for (const auto& listed : PyxConfig::sharedInstance()->bridgeOrigins())
        if (normal == listed) return true;
    return false;
}

bool ScriptBridge::frameMaySpeak(const FrameInfo& frame) const {
    if (isTrustedOrigin(frame.origin)) return true;
    log("PyxSDK bridge message dropped: it came from " +
        std::string(frame.mainFrame ? "the main frame" : "a frame") + " of " +
        originText(frame.origin) + ", " + trustedOriginsText(bridgeWebView()));
    return false;
}

std::optional<std::string> ScriptBridge::untrustedBecause(const NavigationAction& action) const {
    // The checks run in order, and the first failing one gives the reason: a subframe's
    // navigation, then a request from a subframe, then an untrusted main-frame document.
    if (!action.mainFrame) return "it is not the main frame's navigation";
    if (!action.source.mainFrame)
        return "a frame inside the page asked for it, from " + originText(action.source.origin);
    if (!isTrustedOrigin(action.source.origin))
        return "the main frame shows a document of " + originText(action.source.origin) + ", " +
               trustedOriginsText(bridgeWebView());
    return std::nullopt;
}

bool ScriptBridge::mayHandOff(const NavigationAction& action) const {
    const auto why = untrustedBecause(action);
    // Each refusal is logged with the address shortened to 256 characters.
    if (why) logNotHandedOff(action.request.url, *why);
    return !why;
}

bool ScriptBridge::refusesFrameAppNavigation(const NavigationAction& action) const {
    // A main frame's navigation, or any web address, is left to the caller's other checks. Only a
    // subframe heading to an app scheme is refused.
    if (action.mainFrame || isWebAddress(action.request.url)) return false;
    logNotHandedOff(action.request.url, "it is not the main frame's navigation");
    return true;
}

bool ScriptBridge::messageMayHandOff(const std::string& url) const {
    // Outside a dispatch, speaking_ is null and nothing is refused. During one, only a subframe's
    // message is refused.
    if (!speaking_ || speaking_->mainFrame) return true;
    logNotHandedOff(url,
                    "a frame inside the page asked for it, from " + originText(speaking_->origin));
    return false;
}

void ScriptBridge::logNotHandedOff(const std::string& url, const std::string& why) {
    log("PyxSDK not handed to an outside app: " + shortened(url, 256) + " (" + why + ")");
}

bool ScriptBridge::isWebAddress(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos) return true;  // a relative address is the page's
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* web : {"http", "https", "about", "data", "blob", "javascript"})
        if (scheme == web) return true;
    return false;
}

void ScriptBridge::didReceiveScriptMessage(UserContentController&, const ScriptMessage& message) {
    // A message from an untrusted frame is dropped before its body is read or logged.
    if (!frameMaySpeak(message.frame)) return;
    {
        // Built in place: it is written for every message a page posts.
        std::string line = "call from js. method:" + message.name + ";params:";
        if (message.body.is_string())
            appendShortened(line, message.body.get_ref<const std::string&>());
        else
            appendShortened(line, describe(message.body));
        log(line);
    }
    // The log line comes before this check, so messages to other handlers are logged as well.
    if (message.name != "ios") {
        log("js method call not register. " + message.name);
        return;
    }
    if (!message.body.is_string()) {
        log("PyxSDK bridge message ignored: the body is not a string");
        return;
    }
    // Text that is not JSON is silently dropped, as the page's own mistake.
    Json parsed = parseJson(message.body.get_ref<const std::string&>());
    // A discarded value marks text that failed to parse; such a message returns without a log
    // line.
    if (parsed.is_discarded()) return;
    if (!parsed.is_object()) {
        log("PyxSDK bridge message ignored: not a JSON object");
        return;
    }
    const Json* method = jsonMember(parsed, "methodName");
    // A missing methodName ends silently, as does a name that no row matches after the loop.
    if (!method) return;
    if (!method->is_string()) {
        log("PyxSDK bridge message ignored: \"methodName\" is not a string");
        return;
    }
    const std::string& name = method->get_ref<const std::string&>();
    for (const auto& row : bridgeTable()) {
        if (name == row.methodName) {
            // speaking_ is saved and restored around the action, so a nested dispatch hands back
            // the outer frame. messageMayHandOff sees the frame only while the action runs, not in
            // work the action queues.
            const FrameInfo* outer = std::exchange(speaking_, &message.frame);
            // parsed is passed mutable, so an action may move it into the notification it posts;
            // the loop returns straight after and never reads it again.
            row.action(*this, parsed);
            speaking_ = outer;
            return;
        }
    }
}

void ScriptBridge::callJs(const OptString& callback) {
    if (!callback) return;
    // Only a plain identifier path such as "window.app.done" is evaluated, as
    // "window.app.done('success')"; other text is never put into script.
    if (!isJavaScriptIdentifierPath(*callback)) {
        log("PyxSDK bridge callback is not a function name, no reply: " + *callback);
        return;
    }
    callJavaScript(*callback + "('success')");
}

void ScriptBridge::callJavaScript(const std::string& script) {
    // Only a weak pointer is captured, so if the web view is gone when the queued block runs,
    // nothing is evaluated.
    std::weak_ptr<WebView> target = bridgeWebView();
    ProcessContext::current().mainLoop().async([target, script] {
        auto webView = target.lock();
        if (!webView) return;
        webView->evaluateJavaScript(script,
                                    [](const Json& result, const std::optional<Error>& error) {
                                        // The result and any error are only logged; the page gets
                                        // nothing back.
                                        log("obj:" + shortened(describe(result)) +
                                            "---error:" + (error ? describe(*error) : "(null)"));
                                    });
    });
}

void ScriptBridge::runJavaScriptAlertPanelWithMessage(WebView&, const std::string& message,
                                                      const std::function<void()>& completion) {
    log("runJavaScriptAlertPanelWithMessage:" + message);
    // Alerts are logged and completed at once, and no panel is shown.
    completion();
}

void ScriptBridge::runJavaScriptConfirmPanelWithMessage(
    WebView&, const std::string&, const std::function<void(bool)>& completion) {
    // Confirm panels are never shown and always answer false.
    completion(false);
}

Json ScriptBridge::parsedParams(const Json& message) {
    const Json* params = jsonMember(message, "params");
    // params must be a string holding JSON. A params that is already an object, or text of another
    // JSON type, yields null.
    if (!params || !params->is_string()) return nullptr;
    Json parsed = parseJson(params->get_ref<const std::string&>());
    return parsed.is_object() ? parsed : Json(nullptr);
}

OptString ScriptBridge::callbackOf(const Json& message) {
    const Json* callback = jsonMember(message, "callback");
    // An absent or null callback means no reply and no log line; any other non-string is logged.
    if (!callback || callback->is_null()) return std::nullopt;
    if (!callback->is_string()) {
        log("PyxSDK bridge callback is not a string, no reply");
        return std::nullopt;
    }
    return callback->get<std::string>();
}

void ScriptBridge::post(const char* name, Json object, PageEvent event) {
    announcePageEvent(this, name, std::move(object), std::move(event));
}

namespace {

Json rawParams(const Json& message) {
    const Json* params = jsonMember(message, "params");
    // params is returned as sent, of any JSON type, or null when it is absent.
    return params ? *params : Json(nullptr);
}

bool statusIsOne(const Json& params) {
    const Json* status = jsonMember(params, "status");
    return status && jsonIntValue(*status) == 1;
}

void setOwnWebViewHidden(ScriptBridge& view, bool hidden) {
    if (auto webView = view.bridgeWebView()) webView->setHidden(hidden);
}

}  // namespace

ScriptBridge::Row ScriptBridge::replyThenPostMessage(const char* name) {
    // The message is moved into the notification, so the reply must read its callback first.
    return {name, [name](ScriptBridge& view, Json& message) {
                view.callJs(callbackOf(message));
                view.post(name, std::move(message));
            }};
}

ScriptBridge::Row ScriptBridge::replyThenPostParams(const char* name) {
    return {name, [name](ScriptBridge& view, const Json& message) {
                view.callJs(callbackOf(message));
                view.post(name, rawParams(message));
            }};
}

ScriptBridge::Row ScriptBridge::replyThenPostNothing(const char* name) {
    return {name, [name](ScriptBridge& view, const Json& message) {
                view.callJs(callbackOf(message));
                view.post(name, nullptr);
            }};
}

ScriptBridge::Row ScriptBridge::postMessageThenReply(const char* name) {
    return {name, [name](ScriptBridge& view, const Json& message) {
                // The whole message is copied into the notification before the reply, the reverse
                // of the other builders' order.
                view.post(name, message);
                view.callJs(callbackOf(message));
            }};
}

std::vector<ScriptBridge::Row> ScriptBridge::pageTable(bool withOpenBrowser) {
    std::vector<Row> rows = {
        {kSdkLoginSuccessNotification,
         [](ScriptBridge& view, Json& message) {
             Json params = parsedParams(message);
             // The login page is hidden before the account is reported and the page is answered.
             setOwnWebViewHidden(view, true);
             // A uid sent as a JSON number keeps its decimal text, as the platform's
             // description of the number reads.
             const Json* uid = jsonMember(params, "uid");
             // uid is read from params parsed out of its JSON string; with no uid, the account
             // carries nullopt.
             const PageAccount account{uid ? jsonDescriptionOfScalar(*uid) : std::nullopt};
             reportPageAccount(account);
             view.callJs(callbackOf(message));
             // The message is moved only after callJs has read its callback. The event hands the
             // same account to PageEvents.
             view.post(kSdkLoginSuccessNotification, std::move(message),
                       [account](PageEvents& sdk, const Json& posted) {
                           sdk.loginSucceeded(account, posted);
                       });
         }},
        {"upload_gameroleinfo",
         [](ScriptBridge& view, const Json& message) {
             // Replies only when params parses to an object whose status is 1. A missing status,
             // or any other value, gets no reply.
             if (statusIsOne(parsedParams(message))) view.callJs(callbackOf(message));
         }},
        {"show_sdk_webview",
         [](ScriptBridge& view, const Json& message) {
             view.callJs(callbackOf(message));
             setOwnWebViewHidden(view, false);
         }},
        {kJsCreateOrderSuccessCallbackNotification,
         [](ScriptBridge& view, const Json& message) {
             Json params = parsedParams(message);
             if (!statusIsOne(params)) return;
             view.callJs(callbackOf(message));
             // Only non-null members are copied, under new names: params
             // "{\"status\":1,\"order_id\":7}" posts {"orderId":7}, with no url member.
             Json order = Json::object();
             if (const Json* id = jsonMember(params, "order_id"); id && !id->is_null())
                 order["orderId"] = *id;
             if (const Json* url = jsonMember(params, "url"); url && !url->is_null())
                 order["url"] = *url;
             view.post(kJsCreateOrderSuccessCallbackNotification, order);
         }},
        replyThenPostNothing(kExitAppNotification),
        replyThenPostMessage(kSdkLoginFailNotification),
        replyThenPostParams(kShowFloatViewNotification),
        replyThenPostParams(kShowSdkWebviewWidthNotification),
        {kHideSdkLoginwindowNotification,
         [](ScriptBridge& view, const Json& message) {
             view.callJs(callbackOf(message));
             // Replies before hiding, then posts the raw params.
             setOwnWebViewHidden(view, true);
             view.post(kHideSdkLoginwindowNotification, rawParams(message));
         }},
        replyThenPostNothing(kReloginNotification),
        replyThenPostParams(kShowCpArticleNotification),
    };
    // open_browser is appended last, so it can never shadow a row above it.
    if (withOpenBrowser) {
        rows.push_back(
            {"open_browser", [](ScriptBridge& view, const Json& message) {
                 // The reply goes out before the checks, so the page is answered even when the
                 // address is refused.
                 view.callJs(callbackOf(message));
                 Json params = rawParams(message);
                 if (!params.is_string()) {
                     log("PyxSDK open_browser ignored: \"params\" is not a URL string");
                     return;
                 }
                 // Checked here, synchronously: speaking_ is reset once the action returns, so the
                 // queued call below no longer knows the frame.
                 if (!view.messageMayHandOff(params.get_ref<const std::string&>())) return;
                 // The view outlives the hand-off: the views are process-wide.
                 ProcessContext::current().mainLoop().async(
                     [&view, url = params.get<std::string>()] { view.handleCustomAction(url); });
             }});
    }
    return rows;
}

}  // namespace lomvex
