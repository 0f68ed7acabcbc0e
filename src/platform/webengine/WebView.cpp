#include "platform/webengine/WebView.h"

#include "platform/ProcessContext.h"

namespace lomvex {

void UserContentController::addScriptMessageHandler(std::weak_ptr<WKScriptMessageHandler> handler,
                                                    const std::string& name) {
    handlers_[name] = std::move(handler);
}

std::shared_ptr<WKScriptMessageHandler> UserContentController::handlerNamed(const std::string& name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : it->second.lock();
}

WebView::WebView(Rect frame, WebViewConfiguration configuration)
    : View(frame), configuration_(std::move(configuration)) {}

void WebView::loadRequest(const URLRequest& request) {
    if (auto* engine = ProcessContext::current().webEngine()) engine->load(*this, request);
}

void WebView::evaluateJavaScript(const std::string& script, EvaluationCompletion completion) {
    auto* engine = ProcessContext::current().webEngine();
    if (!engine) {
        if (completion) completion(nullptr, Error{"WKErrorDomain", 1, "no web engine"});
        return;
    }
    engine->evaluate(*this, script, std::move(completion));
}

std::shared_ptr<WebView> makeWebView(Rect frame, WebViewConfiguration configuration) {
    auto webView = std::make_shared<WebView>(frame, std::move(configuration));
    if (auto* engine = ProcessContext::current().webEngine()) engine->webViewCreated(*webView);
    return webView;
}

}  // namespace lomvex
