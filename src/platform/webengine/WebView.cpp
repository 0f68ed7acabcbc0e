/*
 * Keeps script message handlers by name and drives page loading for web views through the
 * process's engine. When a page's process ends, the view reloads it, at once the first time and
 * then after growing delays while the ends keep coming. A generation counter cancels any scheduled
 * reload once a new load or reload happens. Script evaluation goes to the engine, or fails at once
 * without one.
 */
#include "platform/webengine/WebView.h"

#include <algorithm>

#include "lomvex/Log.h"
#include "platform/ProcessContext.h"

namespace lomvex {

void UserContentController::addScriptMessageHandler(std::weak_ptr<WKScriptMessageHandler> handler,
                                                    const std::string& name) {
    handlers_[name] = std::move(handler);
}

std::shared_ptr<WKScriptMessageHandler> UserContentController::handlerNamed(
    const std::string& name) const {
    auto it = handlers_.find(name);
    // An expired handler yields null, although hasHandlerNamed still reports the name.
    return it == handlers_.end() ? nullptr : it->second.lock();
}

WebView::WebView(Rect frame, WebViewConfiguration configuration)
    : View(frame), configuration_(std::move(configuration)) {}

namespace {

// A page that ends again within this long of being loaded again keeps ending.
constexpr double kSettledSeconds = 60;
constexpr double kLongestReloadDelay = 60;

// The page's address without its query (the login page's carries the device's details).
std::string addressOf(const std::string& url) {
    // Without a '?', find gives npos and the whole address is kept.
    return url.substr(0, url.find('?'));
}

}  // namespace

void WebEngine::reload(WebView& webView) {
    load(webView, webView.lastRequest());
}

void WebView::loadRequest(const URLRequest& request) {
    lastRequest_ = request;
    // A new page: whatever waited for the last one is over.
    terminations_ = 0;
    awaitsReload_ = false;
    ++reloadGeneration_;
    if (auto* engine = ProcessContext::current().webEngine()) engine->load(*this, request);
}

void WebView::webContentProcessDidTerminate() {
    auto self = std::static_pointer_cast<WebView>(shared_from_this());
    if (auto delegate = navigationDelegate()) delegate->webViewWebContentProcessDidTerminate(*this);
    auto& loop = ProcessContext::current().mainLoop();
    const double now = loop.clock().now();
    // A reload that has held for over a minute ends the streak, so this end counts as the first.
    if (terminations_ > 0 && now - lastReloadAt_ > kSettledSeconds) terminations_ = 0;
    ++terminations_;
    awaitsReload_ = true;
    // The new generation cancels any reload scheduled for an earlier end.
    const uint64_t generation = ++reloadGeneration_;
    std::weak_ptr<WebView> weak = self;
    auto reload = [weak, generation] {
        auto view = weak.lock();
        if (view && view->reloadGeneration_ == generation) view->reloadNow();
    };
    // The first end reloads on the next turn of the main loop.
    if (terminations_ == 1) {
        loop.async(reload);
        return;
    }
    const double delay =
        std::min(kLongestReloadDelay, double(1u << std::min(terminations_ - 2, 6)));
    log("PyxSDK page process ended " + std::to_string(terminations_) + " times in a row; loading " +
        addressOf(URL()) + " again in " + std::to_string(int(delay)) + " s");
    loop.asyncAfter(delay, reload);
}

void WebView::reloadIfTerminated() {
    if (awaitsReload_) reloadNow();
}

void WebView::reloadNow() {
    awaitsReload_ = false;
    // Bumping the generation keeps a pending delayed reload from loading the page a second time.
    ++reloadGeneration_;
    // This time is what the next end compares against.
    lastReloadAt_ = ProcessContext::current().mainLoop().clock().now();
    log("PyxSDK loading " + addressOf(URL()) + " again: its page process ended");
    if (auto* engine = ProcessContext::current().webEngine()) engine->reload(*this);
}

void WebView::evaluateJavaScript(const std::string& script, EvaluationCompletion completion) {
    auto* engine = ProcessContext::current().webEngine();
    if (!engine) {
        // Without an engine the completion hears an error right away.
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
