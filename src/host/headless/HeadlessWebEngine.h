// The headless web engine: no renderer, a record of what the SDK asked of its web views,
// and entry points through which a page driver acts as the page (posts bridge messages,
// navigates through the navigation policy, finishes or fails loads, raises panels,
// answers script evaluations). Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/webengine/WebView.h"

namespace lomvex {

class HeadlessWebEngine;

// Plays the pages: told of every load and every evaluation.
class HeadlessPageDriver {
public:
    virtual ~HeadlessPageDriver() = default;
    virtual void didLoad(HeadlessWebEngine&, const std::shared_ptr<WebView>&, const URLRequest&) {}
    virtual void didEvaluate(HeadlessWebEngine&, const std::shared_ptr<WebView>&,
                             const std::string&) {}
};

class HeadlessWebEngine : public WebEngine {
public:
    struct Load {
        std::weak_ptr<WebView> webView;
        URLRequest request;
    };
    struct Evaluation {
        std::weak_ptr<WebView> webView;
        std::string script;
        EvaluationCompletion completion;
        bool answered = false;
    };

    void webViewCreated(WebView& webView) override;
    void load(WebView& webView, const URLRequest& request) override;
    void evaluate(WebView& webView, const std::string& script,
                  EvaluationCompletion completion) override;

    // What the SDK did.
    std::vector<std::shared_ptr<WebView>> webViews() const;
    const std::vector<Load>& loads() const { return loads_; }
    std::vector<std::string> loadedURLs(const WebView& webView) const;
    const std::vector<Evaluation>& evaluations() const { return evaluations_; }
    std::vector<std::string> scripts(const WebView& webView) const;

    // The page acting. The main frame shows the document of the address last loaded (a
    // load is taken to show its document at once).
    //
    // A message is delivered at once, as the engine does on the main thread; `frame` says
    // which frame of the page posted it: the main frame by default, its origin that of the
    // document it shows unless `frame` names one.
    void postMessage(WebView& webView, const std::string& handlerName, const Json& body,
                     FrameInfo frame = {});
    // The main frame navigates: asks the navigation policy and loads the address when
    // allowed (the main frame then shows it). `source` is the frame whose document asked for
    // it (by default the main frame's own document). Returns the decision.
    NavigationActionPolicy navigate(WebView& webView, const std::string& url,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    std::optional<FrameInfo> source = std::nullopt);
    // A frame inside the page, showing `frameURL` (a document of the page's own address when
    // empty), navigates itself: its main document stays the page's, and the page's address
    // does not change. Returns the decision.
    NavigationActionPolicy navigateInFrame(WebView& webView, const std::string& url,
                                           const std::string& frameURL = "");
    // The server answers the main frame's navigation under way (the last load) with a
    // redirect to `url`: the redirect is heard, the policy is asked (the navigation's
    // source is the one that started it) and the address loads when allowed.
    NavigationActionPolicy redirectTo(WebView& webView, const std::string& url);
    void finishLoad(WebView& webView);
    void failLoad(WebView& webView, const Error& error, bool provisional);
    void redirect(WebView& webView);
    // The page's process ends: the view hears it (and loads its page again).
    void terminateContent(WebView& webView);
    // Raises an alert; true when the SDK completed it.
    bool alert(WebView& webView, const std::string& message);
    // Raises a confirm panel; the answer, or nullopt when the SDK never answered.
    std::optional<bool> confirm(WebView& webView, const std::string& message);
    // Answers evaluation `index` (in evaluations()).
    void answerEvaluation(size_t index, const Json& result, const std::optional<Error>& error);

    // When set (the default), evaluations are answered with no result on the main queue,
    // as a page whose function returns nothing.
    void setAutoAnswer(bool autoAnswer) { autoAnswer_ = autoAnswer; }
    void setPageDriver(std::shared_ptr<HeadlessPageDriver> driver) { driver_ = std::move(driver); }

private:
    Navigation nextNavigation(WebView& webView);
    NavigationActionPolicy decide(WebView& webView, const NavigationAction& action);
    // The frame that asked for each view's last load.
    struct Source {
        std::weak_ptr<WebView> webView;
        FrameInfo frame;
    };
    FrameInfo& sourceOf(WebView& webView);
    std::vector<Source> sources_;
    bool deciding_ = false;  // the next load is a navigation's, not the SDK's
    std::vector<std::weak_ptr<WebView>> webViews_;
    std::vector<Load> loads_;
    std::vector<Evaluation> evaluations_;
    bool autoAnswer_ = true;
    uint64_t navigationCounter_ = 0;
    std::shared_ptr<HeadlessPageDriver> driver_;
};

}  // namespace lomvex
