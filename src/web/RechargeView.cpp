/*
 * Runs the payment page's web view and decides where each of its navigations goes: Alipay app
 * addresses are rewritten and opened after a short delay, WeChat Pay check pages are reloaded with
 * a return redirect to "sdk.<payment domain>://", web pages load, and any other scheme goes to the
 * app that opens it. The payment domain and the saved WeChat redirect live in one PaymentState per
 * process context. initWithFrame and the navigation policy write that state, and the static
 * getters read it back. Page messages reach openScheme through the bridge table, which also posts
 * the recharge notifications before replying.
 */
#include "web/RechargeView.h"

#include <mutex>

#include "lomvex/Log.h"
#include "lomvex/PyxConfig.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/JsonUtil.h"
#include "platform/foundation/PercentEncoding.h"
#include "platform/foundation/Text.h"
#include "web/PageWebView.h"

namespace lomvex {

namespace {

// Process-wide payment state, on the main thread (kept in the process context).
struct PaymentState {
    // Replaced by initWithFrame when the configured domain has at least three dot-separated
    // pieces; returnRedirect reads it on every navigation.
    std::string domain = kDefaultPaymentDomain;
    // Set from a WeChat Pay check address's redirect_url value, and loaded again when a weixin
    // address is handed off; nothing here clears it.
    OptString endPayRedirectURL;
};

PaymentState& paymentState() {
    // One instance per process context, so every RechargeView shares the same domain and saved
    // redirect.
    return *ProcessContext::current().singleton<PaymentState>();
}

std::string returnRedirect() {
    return "redirect_url=sdk." + paymentState().domain + "://";
}

std::string schemeOf(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos) return {};
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

}  // namespace

std::shared_ptr<RechargeView> RechargeView::sharedInstance() {
    return ProcessContext::current().singleton<RechargeView>();
}

std::string RechargeView::CompanyFirstDomainByWeChatRegister() {
    return paymentState().domain;
}
OptString RechargeView::endPayRedirectURL() {
    return paymentState().endPayRedirectURL;
}

Rect RechargeView::getScreenRect() const {
    return ProcessContext::current().mainScreen().bounds();
}

OptString RechargeView::URLEncodeString(const OptString& text) {
    if (!text) return std::nullopt;
    return percentEncodeUnreserved(*text);
}

OptString RechargeView::URLDecodedString(const OptString& text) {
    if (!text) return std::nullopt;
    return percentDecode(*text);
}

std::shared_ptr<RechargeView> RechargeView::initWithFrame() {
    // shared_from_this needs the view to be owned by a shared_ptr already; the same pointer is
    // handed to the web view below as its delegates.
    auto self = std::static_pointer_cast<RechargeView>(View::shared_from_this());
    const Size s = ProcessContext::current().mainScreen().bounds().size;
    const OptString domain = PyxConfig::sharedInstance()->doMain();

    // The payment domain: the second and third pieces of the domain split on "."; a domain
    // of fewer pieces keeps the previous one.
    if (domain) {
        // Splits on every dot and keeps empty pieces: "a.b.c.d" gives a, b, c and d, and so the
        // domain "b.c"; "a.b" gives two pieces and only a log line.
        std::vector<std::string> pieces;
        size_t start = 0;
        for (;;) {
            size_t dot = domain->find('.', start);
            pieces.push_back(
                domain->substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        if (pieces.size() >= 3)
            paymentState().domain = pieces[1] + "." + pieces[2];
        else
            log("PyxSDK the payment domain cannot be taken from " + *domain + "; keeping " +
                paymentState().domain);
    }

    // The web view starts 64 down and is 120 shorter than the screen: a 375 by 812 screen gives
    // (0, 64, 375, 692). Its address is the domain followed by url_, with "(null)" for a missing
    // part.
    webview_ = makePageWebView(makeRect(0, 64, s.width, s.height - 120), {}, self, self,
                               /*roundedAndFixed=*/false,
                               domain.value_or("(null)") + url_.value_or("(null)"), this);
    return self;
}

void RechargeView::decidePolicyForNavigationAction(
    WebView& webView, const NavigationAction& action,
    const std::function<void(NavigationActionPolicy)>& decide) {
    const std::string absolute = action.request.url;
    auto& app = ProcessContext::current().application();
    const std::string scheme = schemeOf(absolute);

    // Only the page itself (the main frame, showing a document of an origin the SDK
    // trusts) hands addresses to the payment apps and gets the WeChat return address; a
    // frame inside it, or a page of another origin, only loads web pages.
    // 1. Alipay app URLs come back to the SDK's own scheme.
    if (scheme == "alipay") {
        const auto question = absolute.find('?');
        const std::string head = absolute.substr(0, question);
        const std::string query =
            question == std::string::npos ? absolute : absolute.substr(absolute.rfind('?') + 1);
        // The engine never loads an alipay address, even when the hand-off is refused below.
        decide(NavigationActionPolicy::Cancel);
        if (!mayHandOff(action)) return;
        auto decoded = URLDecodedString(query);
        if (!decoded) {
            log("PyxSDK the Alipay address has an invalid escape; not handed over: " + absolute);
            return;
        }
        std::string rewritten = *decoded;
        // Every "alipays" in the decoded query becomes "pyxsdk". The search resumes just past the
        // six-character replacement, so no match is rewritten twice.
        for (size_t at = rewritten.find("alipays"); at != std::string::npos;
             at = rewritten.find("alipays", at + 6))
            rewritten.replace(at, 7, "pyxsdk");
        // The rewritten query is escaped again, and the original head is kept in front of it.
        const std::string target = head + "?" + *URLEncodeString(rewritten);
        std::weak_ptr<View> weak = View::weak_from_this();
        // The address opens half a second later. The weak pointer lets it still open after the
        // view is gone; only the timeout reset is skipped then.
        ProcessContext::current().mainLoop().asyncAfter(0.5, [weak, target] {
            auto self = std::static_pointer_cast<RechargeView>(weak.lock());
            auto& application = ProcessContext::current().application();
            if (!application.canOpenURL(target)) return;
            if (self) self->timeout_ = 0;
            application.openURL(target);
        });
        return;
    }

    // 2. The address with its escapes removed; none when an escape is invalid, and then
    // rule 3 cannot match.
    const OptString decodedAddress = percentDecode(absolute);
    log("Current URL is " + decodedAddress.value_or("(null)"));
    const std::string s = decodedAddress.value_or("");

    // 3. WeChat Pay H5 check pages return to the payment return scheme.
    const std::string redirect = returnRedirect();
    // The request that rule 3 loads comes back through this method. Ending with the return
    // redirect sends it on to rule 4 instead of rewriting it again.
    const bool endsWithRedirect =
        s.size() >= redirect.size() &&
        s.compare(s.size() - redirect.size(), redirect.size(), redirect) == 0;
    if (decodedAddress && hasPrefix(s, kWeChatPayCheckURL) && !endsWithRedirect &&
        mayTakePaymentReturn(action)) {
        decide(NavigationActionPolicy::Cancel);
        std::string target;
        const auto at = s.find("redirect_url=");
        if (at != std::string::npos) {
            const auto i = s.find("redirect_url");
            paymentState().endPayRedirectURL = s.substr(i + 12 + 1);
            target = s.substr(0, i) + redirect;
        } else {
            // With no redirect yet, the return redirect is added as a further query parameter.
            target = s + "&" + redirect;
        }
        URLRequest request;
        request.url = target;
        request.timeoutInterval = 10;
        // The reload keeps the navigation's own headers and uses a 10-second timeout.
        request.headers = action.request.headers;
        webView.loadRequest(request);
        return;
    }

    // 4. Web pages load.
    if (scheme == "https" || scheme == "http") {
        decide(NavigationActionPolicy::Allow);
        return;
    }

    // 5. Any other scheme goes to its app, when one opens it; WeChat also brings back the
    // saved redirect.
    decide(NavigationActionPolicy::Cancel);
    // From here the engine always cancels the navigation. The address reaches an app only when the
    // trusted main frame asked for it and some app opens it.
    if (!mayHandOff(action)) return;
    if (!app.canOpenURL(absolute)) {
        logNotHandedOff(absolute, "no app on the device opens it");
        return;
    }
    // For weixin, this view loads the redirect saved by rule 3 first and then opens the weixin
    // address.
    if (scheme == "weixin" && paymentState().endPayRedirectURL) {
        URLRequest request;
        request.url = *paymentState().endPayRedirectURL;
        request.timeoutInterval = 10;
        webView.loadRequest(request);
    }
    timeout_ = 0;
    app.openURL(absolute);
}

bool RechargeView::mayTakePaymentReturn(const NavigationAction& action) const {
    if (!action.mainFrame) return false;  // a frame's page loads there as it is
    // A check page that the trusted main frame navigates to gets the return redirect; anything
    // else loads unchanged and is logged.
    if (action.source.mainFrame && isTrustedOrigin(action.source.origin)) return true;
    const std::string origin =
        action.source.origin.empty() ? std::string("an unknown origin") : action.source.origin;
    log("PyxSDK the WeChat Pay check page loads without the payment return address: " +
        std::string(action.source.mainFrame ? "the page" : "a frame inside the page") + " of " +
        origin + " asked for it");
    return false;
}

void RechargeView::openScheme(const Json& message) {
    // A missing or non-object params is logged, but the message still runs with an empty scheme.
    // That scheme matches no branch and only gets the reply.
    const Json* params = jsonMember(message, "params");
    const OptString schema = params ? jsonString(*params, "schema") : std::nullopt;
    if (!params || !params->is_object()) log("PyxSDK ios_open_scheme: \"params\" is not an object");
    const std::string u = schema.value_or("");
    log("测试. scheme:" + (schema ? u : std::string("(null)")));
    auto& app = ProcessContext::current().application();
    if ((hasPrefix(u, "weixin") || hasPrefix(u, "alipays")) && !messageMayHandOff(u)) {
        // a frame inside the page: no hand-off
    } else if (hasPrefix(u, "https") || hasPrefix(u, "http")) {
        // a web address: no hand-off
    } else if (hasPrefix(u, "weixin")) {
        timeout_ = 0;
        log("测试. 微信支付跳转开始");
        // WeChat addresses open half a second later and are checked again at that time; Alipay
        // addresses open at once.
        ProcessContext::current().mainLoop().asyncAfter(0.5, [u] {
            auto& application = ProcessContext::current().application();
            if (application.canOpenURL(u)) {
                log("测试. 微信跳转");
                application.openURL(u, Json::object(), nullptr);
            } else {
                log("测试. 微信不可跳转");
            }
        });
    } else if (hasPrefix(u, "alipays")) {
        log("测试. 支付宝支付跳转开始:" + u);
        if (app.canOpenURL(u)) {
            log("测试. 支付宝跳转");
            app.openURL(u, Json::object(), nullptr);
        } else {
            log("测试. 支付宝不可跳转");
        }
    }
    // Every branch, dropped ones included, ends with the success reply when the message has a
    // callback.
    callJs(callbackOf(message));
}

const std::vector<ScriptBridge::Row>& RechargeView::bridgeTable() const {
    // Built once and shared by every instance. The five notifications are posted with the whole
    // message before the reply. ios_open_scheme casts back because only a RechargeView uses this
    // table.
    static const std::vector<Row> table = {
        postMessageThenReply(kCloseSdkRechargewindowNotification),
        postMessageThenReply(kHideSdkLoginwindowNotification),
        postMessageThenReply(kSdkRechargeSuccessNotification),
        postMessageThenReply(kPaymentResultCallbackNotification),
        postMessageThenReply(kSdkRechargeFailNotification),
        {"ios_open_scheme",
         [](ScriptBridge& view, const Json& message) {
             static_cast<RechargeView&>(view).openScheme(message);
         }},
    };
    return table;
}

}  // namespace lomvex
