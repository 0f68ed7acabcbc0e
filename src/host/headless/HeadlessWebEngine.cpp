#include "host/headless/HeadlessWebEngine.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/ProcessContext.h"
#include "platform/foundation/Text.h"

namespace lomvex {

void HeadlessWebEngine::webViewCreated(WebView& webView) {
    webViews_.push_back(std::static_pointer_cast<WebView>(webView.shared_from_this()));
}

Navigation HeadlessWebEngine::nextNavigation(WebView& webView) {
    return Navigation{++navigationCounter_, webView.URL()};
}

FrameInfo& HeadlessWebEngine::sourceOf(WebView& webView) {
    std::erase_if(sources_, [](const Source& source) { return source.webView.expired(); });
    for (auto& source : sources_)
        if (source.webView.lock().get() == &webView) return source.frame;
    sources_.push_back(
        {std::static_pointer_cast<WebView>(webView.shared_from_this()), FrameInfo{true, ""}});
    return sources_.back().frame;
}

void HeadlessWebEngine::load(WebView& webView, const URLRequest& request) {
    auto self = std::static_pointer_cast<WebView>(webView.shared_from_this());
    loads_.push_back({self, request});
    // The SDK's own load, unless a navigation's decision said who asked for it.
    if (!std::exchange(deciding_, false))
        sourceOf(webView) = FrameInfo{true, urlOrigin(request.url)};
    webView.setCurrentURL(request.url);
    if (auto delegate = webView.navigationDelegate())
        delegate->didStartProvisionalNavigation(webView, nextNavigation(webView));
    if (auto driver = driver_) driver->didLoad(*this, self, request);
}

void HeadlessWebEngine::evaluate(WebView& webView, const std::string& script,
                                 EvaluationCompletion completion) {
    auto self = std::static_pointer_cast<WebView>(webView.shared_from_this());
    evaluations_.push_back({self, script, completion, false});
    const size_t index = evaluations_.size() - 1;
    if (auto driver = driver_) driver->didEvaluate(*this, self, script);
    if (autoAnswer_ && !evaluations_[index].answered) {
        evaluations_[index].answered = true;
        if (completion)
            ProcessContext::current().mainLoop().async(
                [completion] { completion(nullptr, std::nullopt); });
    }
}

std::vector<std::shared_ptr<WebView>> HeadlessWebEngine::webViews() const {
    std::vector<std::shared_ptr<WebView>> alive;
    for (const auto& weak : webViews_)
        if (auto webView = weak.lock()) alive.push_back(webView);
    return alive;
}

std::vector<std::string> HeadlessWebEngine::loadedURLs(const WebView& webView) const {
    std::vector<std::string> urls;
    for (const auto& load : loads_)
        if (load.webView.lock().get() == &webView) urls.push_back(load.request.url);
    return urls;
}

std::vector<std::string> HeadlessWebEngine::scripts(const WebView& webView) const {
    std::vector<std::string> scripts;
    for (const auto& evaluation : evaluations_)
        if (evaluation.webView.lock().get() == &webView) scripts.push_back(evaluation.script);
    return scripts;
}

void HeadlessWebEngine::postMessage(WebView& webView, const std::string& handlerName,
                                    const Json& body, FrameInfo frame) {
    if (frame.mainFrame && frame.origin.empty()) {
        const std::string origin = urlOrigin(webView.URL());
        frame.origin = origin.empty() ? "null" : origin;
    }
    auto controller = webView.configuration().userContentController;
    // The page can only post to a handler name the native side registered; the engine
    // hands every message for such a name to its handler.
    auto handler = controller->handlerNamed(handlerName);
    if (!handler && controller->hasHandlerNamed("ios")) handler = controller->handlerNamed("ios");
    if (handler)
        handler->didReceiveScriptMessage(*controller,
                                         ScriptMessage{handlerName, body, std::move(frame)});
}

NavigationActionPolicy HeadlessWebEngine::decide(WebView& webView, const NavigationAction& action) {
    auto decision = NavigationActionPolicy::Allow;
    if (auto delegate = webView.navigationDelegate())
        delegate->decidePolicyForNavigationAction(
            webView, action, [&](NavigationActionPolicy policy) { decision = policy; });
    return decision;
}

NavigationActionPolicy HeadlessWebEngine::navigate(
    WebView& webView, const std::string& url,
    std::vector<std::pair<std::string, std::string>> headers, std::optional<FrameInfo> source) {
    NavigationAction action;
    action.request.url = url;
    action.request.headers = std::move(headers);
    action.mainDocumentURL = url;
    action.source = source.value_or(FrameInfo{true, urlOrigin(webView.URL())});
    const auto decision = decide(webView, action);
    if (decision == NavigationActionPolicy::Allow) {
        sourceOf(webView) = action.source;
        deciding_ = true;
        load(webView, action.request);
    }
    return decision;
}

NavigationActionPolicy HeadlessWebEngine::navigateInFrame(WebView& webView, const std::string& url,
                                                          const std::string& frameURL) {
    NavigationAction action;
    action.request.url = url;
    action.mainDocumentURL = webView.URL();
    action.mainFrame = false;
    action.source = FrameInfo{false, urlOrigin(frameURL.empty() ? webView.URL() : frameURL)};
    return decide(webView, action);
}

NavigationActionPolicy HeadlessWebEngine::redirectTo(WebView& webView, const std::string& url) {
    redirect(webView);
    NavigationAction action;
    action.request.url = url;
    action.mainDocumentURL = url;
    action.redirect = true;
    action.source = sourceOf(webView);
    const auto decision = decide(webView, action);
    if (decision == NavigationActionPolicy::Allow) {
        deciding_ = true;  // the source stays the one that started the navigation
        load(webView, action.request);
    }
    return decision;
}

void HeadlessWebEngine::finishLoad(WebView& webView) {
    if (auto delegate = webView.navigationDelegate()) {
        delegate->didCommitNavigation(webView, nextNavigation(webView));
        delegate->didFinishNavigation(webView, nextNavigation(webView));
    }
}

void HeadlessWebEngine::failLoad(WebView& webView, const Error& error, bool provisional) {
    if (auto delegate = webView.navigationDelegate()) {
        if (provisional)
            delegate->didFailProvisionalNavigation(webView, nextNavigation(webView), error);
        else
            delegate->didFailNavigation(webView, nextNavigation(webView), error);
    }
}

void HeadlessWebEngine::redirect(WebView& webView) {
    if (auto delegate = webView.navigationDelegate())
        delegate->didReceiveServerRedirectForProvisionalNavigation(webView,
                                                                   nextNavigation(webView));
}

void HeadlessWebEngine::terminateContent(WebView& webView) {
    webView.webContentProcessDidTerminate();
}

bool HeadlessWebEngine::alert(WebView& webView, const std::string& message) {
    bool completed = false;
    if (auto delegate = webView.UIDelegate())
        delegate->runJavaScriptAlertPanelWithMessage(webView, message, [&] { completed = true; });
    return completed;
}

std::optional<bool> HeadlessWebEngine::confirm(WebView& webView, const std::string& message) {
    std::optional<bool> answer;
    if (auto delegate = webView.UIDelegate())
        delegate->runJavaScriptConfirmPanelWithMessage(webView, message,
                                                       [&](bool ok) { answer = ok; });
    return answer;
}

void HeadlessWebEngine::answerEvaluation(size_t index, const Json& result,
                                         const std::optional<Error>& error) {
    if (index >= evaluations_.size() || evaluations_[index].answered) return;
    evaluations_[index].answered = true;
    if (evaluations_[index].completion) evaluations_[index].completion(result, error);
}

}  // namespace lomvex
