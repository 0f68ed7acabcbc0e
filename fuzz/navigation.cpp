// The navigation policies of the login, recharge and general views: whatever address a
// page navigates to (and whatever the page asked to hand over before), each view's
// decision handler is called exactly once.
#include "FuzzSupport.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "platform/foundation/Text.h"
#include "sdk/ManagerAccess.h"
#include "support/RecordingDelegate.h"
#include "web/LoginView.h"
#include "web/RechargeView.h"
#include "web/TempView.h"

namespace {

using namespace lomvex;

fuzz::Environment environment(300, [](test::TestEnvironment& env) {
    env.writePyxConfig({{"domain", "https://sdk.example.com"}});
    PyxConfig::sharedInstance()->pyxConfigInit();
    test::initialiseSdk(env, std::make_shared<test::RecordingDelegate>(), 2, std::string("u1"));
    for (const char* scheme : {"alipay", "alipays", "weixin", "wxwork"})
        env.apps().installApp(scheme);
    auto recharge = RechargeView::sharedInstance();
    recharge->setUrl(std::string("/pay/cashier.aspx"));
    recharge->initWithFrame();
    TempView::sharedInstance()->setUrl(std::string("https://notice.example.com/"));
    TempView::sharedInstance()->initWithFrame();
});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& env = environment.get();
    const std::string url(fuzz::text(data, size));
    auto login = PyxSDKManagerAccess::loginView(*PyxSDKManager::sharedInstance());
    struct Policy {
        WKNavigationDelegate* delegate;
        std::shared_ptr<WebView> webView;
    };
    const Policy policies[] = {
        {login.get(), login ? login->webview() : nullptr},
        {RechargeView::sharedInstance().get(), RechargeView::sharedInstance()->webview()},
        {TempView::sharedInstance().get(), TempView::sharedInstance()->webview()},
    };
    for (const auto& policy : policies) {
        if (!policy.delegate || !policy.webView) continue;
        int calls = 0;
        NavigationAction action;
        action.request.url = url;
        // The page's own navigation, so that every hand-off rule is reached.
        action.source = FrameInfo{true, urlOrigin(policy.webView->lastRequest().url)};
        policy.delegate->decidePolicyForNavigationAction(
            *policy.webView, action, [&calls](NavigationActionPolicy) { ++calls; });
        env.runUntilIdle();
        env.advance(1);  // hand-offs to outside apps wait half a second
        if (calls != 1)
            fuzz::finding("the decision handler was called " + std::to_string(calls) +
                          " times for " + url);
    }
    return 0;
}
