/*
 * Loads a page in a hidden web view before any owner exists and keeps what it does until handOver.
 * load makes the PreloadedPage its own message handler, navigation and UI delegate; each callback
 * goes through hold, which queues it in held_ while counting messages and their text, or through
 * spoil when it cannot wait. handOver stores weak references to the owner's delegates, unhides the
 * view and schedules deliver; deliver replays held_ in order, then wires the web view to the owner
 * directly. spoil records a reason, which makes usable() false, and drops the web view on a later
 * main-loop turn.
 */
#include "web/PreloadedPage.h"

#include "lomvex/Log.h"
#include "platform/ProcessContext.h"

namespace lomvex {

namespace {

// The page's address without its query (the login page's carries the device's details).
std::string withoutQuery(const std::string& url) {
    // With no '?', find gives npos and substr keeps the whole address.
    return url.substr(0, url.find('?'));
}

size_t textSize(const Json& body) {
    // A string body counts its length; any other body counts its compact JSON text, with invalid
    // UTF-8 replaced so that dump does not throw.
    return body.is_string() ? body.get_ref<const std::string&>().size()
                            : body.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

}  // namespace

std::shared_ptr<PreloadedPage> PreloadedPage::load(
    Rect frame, const std::string& address, const std::function<void(WebView&)>& look,
    std::function<bool(const std::string& address)> allowedAhead) {
    auto page = std::make_shared<PreloadedPage>();
    page->address_ = address;
    page->frame_ = frame;
    page->allowedAhead_ = std::move(allowedAhead);
    WebViewConfiguration configuration;
    configuration.userContentController->addScriptMessageHandler(page, "ios");
    page->webview_ = makeWebView(frame, std::move(configuration));
    // The look is optional; without it the view keeps its defaults.
    if (look) look(*page->webview_);
    page->webview_->setHidden(true);
    page->webview_->setNavigationDelegate(page);
    page->webview_->setUIDelegate(page);
    URLRequest request;
    request.url = address;
    request.timeoutInterval = 60;
    page->webview_->loadRequest(request);
    return page;
}

std::shared_ptr<WebView> PreloadedPage::handOver(
    const std::shared_ptr<WKScriptMessageHandler>& bridge, const std::shared_ptr<WKUIDelegate>& ui,
    const std::shared_ptr<WKNavigationDelegate>& navigation) {
    // A second call, or a spoiled page, gets null, and the caller must load the page afresh.
    if (handedOver_ || !usable()) return nullptr;
    handedOver_ = true;
    bridge_ = bridge;
    ui_ = ui;
    navigation_ = navigation;
    webview_->setHidden(false);
    // As an engine's events come: after the call that asked for the page has returned.
    ProcessContext::current().mainLoop().async([self = shared_from_this()] { self->deliver(); });
    return webview_;
}

void PreloadedPage::deliver() {
    // The page stays this object's until everything held is out (what it does meanwhile is
    // held too, behind it); then its owner hears it directly.
    for (size_t i = 0; i < held_.size(); ++i) dispatch(held_[i]);
    held_.clear();
    // Set before rewiring, so an event arriving after this point is dispatched at once instead of
    // queued.
    delivered_ = true;
    webview_->configuration().userContentController->addScriptMessageHandler(bridge_, "ios");
    webview_->setNavigationDelegate(navigation_);
    webview_->setUIDelegate(ui_);
}

void PreloadedPage::dispatch(const Held& held) {
    // Delegates are weak: if the owner is gone, navigation events are dropped.
    auto navigation = navigation_.lock();
    switch (held.kind) {
        case Held::Start:
            if (navigation) navigation->didStartProvisionalNavigation(*webview_, held.navigation);
            break;
        case Held::Redirect:
            if (navigation)
                navigation->didReceiveServerRedirectForProvisionalNavigation(*webview_,
                                                                             held.navigation);
            break;
        case Held::FailProvisional:
            if (navigation)
                navigation->didFailProvisionalNavigation(*webview_, held.navigation, held.error);
            break;
        case Held::Commit:
            if (navigation) navigation->didCommitNavigation(*webview_, held.navigation);
            break;
        case Held::Finish:
            if (navigation) navigation->didFinishNavigation(*webview_, held.navigation);
            break;
        case Held::Fail:
            if (navigation) navigation->didFailNavigation(*webview_, held.navigation, held.error);
            break;
        case Held::Terminated:
            if (navigation) navigation->webViewWebContentProcessDidTerminate(*webview_);
            break;
        case Held::Message:
            if (auto bridge = bridge_.lock())
                bridge->didReceiveScriptMessage(*webview_->configuration().userContentController,
                                                held.message);
            break;
    }
}

void PreloadedPage::hold(Held held) {
    // A spoiled page that was never handed over drops everything.
    if (!handedOver_ && !usable()) return;  // nobody will hear it
    if (delivered_) return dispatch(held);
    if (held.kind == Held::Message) {
        const size_t size = textSize(held.message.body);
        // The bounds apply only before handOver. Example: with 256 messages held, the 257th spoils
        // the page; with 4,194,300 characters held (limit 4<<20 = 4,194,304), a 100-character body
        // spoils it too.
        if (!handedOver_ &&
            (heldMessages_ + 1 > kMaxHeldMessages || heldText_ + size > kMaxHeldText)) {
            spoil("it posted more than " + std::to_string(kMaxHeldMessages) + " messages or " +
                  std::to_string(kMaxHeldText) + " characters before it was shown");
            return;
        }
        ++heldMessages_;
        heldText_ += size;
    }
    held_.push_back(std::move(held));
}

void PreloadedPage::spoil(const std::string& why) {
    // Nothing after handOver, and the first reason stays when spoiled twice.
    if (handedOver_ || !usable()) return;
    why_ = why;
    // What was held is dropped, as no owner will receive it.
    held_.clear();
    log("PyxSDK the page loaded ahead (" + withoutQuery(address_) +
        ") will be loaded again: " + why);
    // The page goes (the engine closes it), once the engine's call that spoiled it is over.
    ProcessContext::current().mainLoop().async(
        [self = shared_from_this()] { self->webview_.reset(); });
}

void PreloadedPage::didReceiveScriptMessage(UserContentController&, const ScriptMessage& message) {
    hold({Held::Message, {}, {}, message});
}

void PreloadedPage::decidePolicyForNavigationAction(
    WebView& webView, const NavigationAction& action,
    const std::function<void(NavigationActionPolicy)>& decide) {
    // After handOver the owner's navigation delegate decides; with the owner gone the navigation
    // is allowed.
    if (handedOver_) {
        // Decided by the owner now, as the page is its own.
        if (auto navigation = navigation_.lock())
            return navigation->decidePolicyForNavigationAction(webView, action, decide);
        return decide(NavigationActionPolicy::Allow);
    }
    // With no predicate every navigation is allowed ahead.
    if (!allowedAhead_ || allowedAhead_(action.mainDocumentAddress())) {
        decide(NavigationActionPolicy::Allow);
        return;
    }
    spoil("it asked for " + withoutQuery(action.mainDocumentAddress()) + " before it was shown");
    decide(NavigationActionPolicy::Cancel);
}

void PreloadedPage::didStartProvisionalNavigation(WebView&, const Navigation& navigation) {
    hold({Held::Start, navigation, {}, {}});
}
void PreloadedPage::didReceiveServerRedirectForProvisionalNavigation(WebView&,
                                                                     const Navigation& navigation) {
    hold({Held::Redirect, navigation, {}, {}});
}
void PreloadedPage::didFailProvisionalNavigation(WebView&, const Navigation& navigation,
                                                 const Error& error) {
    // Before handOver a failed load spoils the page instead of being held; afterwards it is held
    // like any other event.
    if (!handedOver_) return spoil("its load failed: " + error.description);
    hold({Held::FailProvisional, navigation, error, {}});
}
void PreloadedPage::didCommitNavigation(WebView&, const Navigation& navigation) {
    hold({Held::Commit, navigation, {}, {}});
}
void PreloadedPage::didFinishNavigation(WebView&, const Navigation& navigation) {
    hold({Held::Finish, navigation, {}, {}});
}
void PreloadedPage::didFailNavigation(WebView&, const Navigation& navigation, const Error& error) {
    if (!handedOver_) return spoil("its load failed: " + error.description);
    hold({Held::Fail, navigation, error, {}});
}

void PreloadedPage::webViewWebContentProcessDidTerminate(WebView&) {
    if (!handedOver_) return spoil("its page process ended");
    hold({Held::Terminated, {}, {}, {}});
}

void PreloadedPage::runJavaScriptAlertPanelWithMessage(WebView& webView, const std::string& message,
                                                       const std::function<void()>& completion) {
    // Handed over but with the UI delegate gone, the call falls through: spoil then does nothing,
    // and the panel is still answered.
    if (handedOver_)
        if (auto ui = ui_.lock())
            return ui->runJavaScriptAlertPanelWithMessage(webView, message, completion);
    spoil("it raised a panel before it was shown");
    // The completion is called on every path that does not forward, so the page's script gets its
    // answer.
    completion();
}

void PreloadedPage::runJavaScriptConfirmPanelWithMessage(
    WebView& webView, const std::string& message, const std::function<void(bool)>& completion) {
    if (handedOver_)
        if (auto ui = ui_.lock())
            return ui->runJavaScriptConfirmPanelWithMessage(webView, message, completion);
    spoil("it raised a panel before it was shown");
    // A confirm that is not forwarded is answered as declined.
    completion(false);
}

}  // namespace lomvex
