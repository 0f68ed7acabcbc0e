#include "web/ScriptBridge.h"

#include "lomvex/Log.h"
#include "lomvex/PyxConfig.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/JavaScript.h"
#include "platform/foundation/JsonUtil.h"
#include "platform/foundation/Text.h"

namespace lomvex {

bool ScriptBridge::frameMaySpeak(const FrameInfo& frame) const {
    if (frame.mainFrame) return true;
    auto webView = bridgeWebView();
    const std::string pageOrigin = webView ? urlOrigin(webView->URL()) : "";
    // An opaque origin ("null") is no origin: it equals none, not even another "null".
    const std::string origin = urlOrigin(frame.origin);
    if (!origin.empty()) {
        if (origin == pageOrigin) return true;
        for (const auto& listed : PyxConfig::sharedInstance()->bridgeOrigins())
            if (origin == listed) return true;
    }
    log("PyxSDK bridge message dropped: it came from a frame of " +
        (frame.origin.empty() ? std::string("an unknown origin") : frame.origin) +
        ", not of the page's origin " + (pageOrigin.empty() ? std::string("(none)") : pageOrigin) +
        " nor of one listed in BridgeOrigins");
    return false;
}

void ScriptBridge::didReceiveScriptMessage(UserContentController&, const ScriptMessage& message) {
    if (!frameMaySpeak(message.frame)) return;
    log("call from js. method:" + message.name + ";params:" + shortened(describe(message.body)));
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
    if (parsed.is_discarded()) return;
    if (!parsed.is_object()) {
        log("PyxSDK bridge message ignored: not a JSON object");
        return;
    }
    const Json* method = jsonMember(parsed, "methodName");
    if (!method) return;
    if (!method->is_string()) {
        log("PyxSDK bridge message ignored: \"methodName\" is not a string");
        return;
    }
    for (const auto& row : bridgeTable()) {
        if (*method == row.methodName) {
            row.action(*this, parsed);
            return;
        }
    }
}

void ScriptBridge::callJs(const OptString& callback) {
    if (!callback) return;
    if (!isJavaScriptIdentifierPath(*callback)) {
        log("PyxSDK bridge callback is not a function name, no reply: " + *callback);
        return;
    }
    callJavaScript(*callback + "('success')");
}

void ScriptBridge::callJavaScript(const std::string& script) {
    std::weak_ptr<WebView> target = bridgeWebView();
    ProcessContext::current().mainLoop().async([target, script] {
        auto webView = target.lock();
        if (!webView) return;
        webView->evaluateJavaScript(script,
                                    [](const Json& result, const std::optional<Error>& error) {
                                        log("obj:" + shortened(describe(result)) +
                                            "---error:" + (error ? describe(*error) : "(null)"));
                                    });
    });
}

void ScriptBridge::runJavaScriptAlertPanelWithMessage(WebView&, const std::string& message,
                                                      const std::function<void()>& completion) {
    log("runJavaScriptAlertPanelWithMessage:" + message);
    completion();
}

void ScriptBridge::runJavaScriptConfirmPanelWithMessage(
    WebView&, const std::string&, const std::function<void(bool)>& completion) {
    completion(false);
}

Json ScriptBridge::parsedParams(const Json& message) {
    const Json* params = jsonMember(message, "params");
    if (!params || !params->is_string()) return nullptr;
    Json parsed = parseJson(params->get_ref<const std::string&>());
    return parsed.is_object() ? parsed : Json(nullptr);
}

OptString ScriptBridge::callbackOf(const Json& message) {
    const Json* callback = jsonMember(message, "callback");
    if (!callback || callback->is_null()) return std::nullopt;
    if (!callback->is_string()) {
        log("PyxSDK bridge callback is not a string, no reply");
        return std::nullopt;
    }
    return callback->get<std::string>();
}

void ScriptBridge::post(const char* name, Json object, std::function<void(PageEvents&)> event) {
    announcePageEvent(this, name, std::move(object), std::move(event));
}

namespace {

Json rawParams(const Json& message) {
    const Json* params = jsonMember(message, "params");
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
    return {name, [name](ScriptBridge& view, const Json& message) {
                view.callJs(callbackOf(message));
                view.post(name, message);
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
                view.post(name, message);
                view.callJs(callbackOf(message));
            }};
}

std::vector<ScriptBridge::Row> ScriptBridge::pageTable(bool withOpenBrowser) {
    std::vector<Row> rows = {
        {kSdkLoginSuccessNotification,
         [](ScriptBridge& view, const Json& message) {
             Json params = parsedParams(message);
             setOwnWebViewHidden(view, true);
             // A uid sent as a JSON number keeps its decimal text, as the platform's
             // description of the number reads.
             const Json* uid = jsonMember(params, "uid");
             const PageAccount account{uid ? jsonDescriptionOfScalar(*uid) : std::nullopt};
             reportPageAccount(account);
             view.callJs(callbackOf(message));
             view.post(kSdkLoginSuccessNotification, message, [account, message](PageEvents& sdk) {
                 sdk.loginSucceeded(account, message);
             });
         }},
        {"upload_gameroleinfo",
         [](ScriptBridge& view, const Json& message) {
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
             setOwnWebViewHidden(view, true);
             view.post(kHideSdkLoginwindowNotification, rawParams(message));
         }},
        replyThenPostNothing(kReloginNotification),
        replyThenPostParams(kShowCpArticleNotification),
    };
    if (withOpenBrowser) {
        rows.push_back(
            {"open_browser", [](ScriptBridge& view, const Json& message) {
                 view.callJs(callbackOf(message));
                 Json params = rawParams(message);
                 if (!params.is_string()) {
                     log("PyxSDK open_browser ignored: \"params\" is not a URL string");
                     return;
                 }
                 // The view outlives the hand-off: the views are process-wide.
                 ProcessContext::current().mainLoop().async(
                     [&view, url = params.get<std::string>()] { view.handleCustomAction(url); });
             }});
    }
    return rows;
}

}  // namespace lomvex
