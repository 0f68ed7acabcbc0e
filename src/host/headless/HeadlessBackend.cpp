// The headless host's backend of the device: the page-driven web engine, and a test's page
// driver acting as the pages.
#include <memory>
#include <string>

#include "host/device/DeviceBackend.h"
#include "host/headless/HeadlessWebEngine.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/Text.h"

namespace lomvex {
namespace headless {
namespace {

class Page final : public WebPage {
public:
    Page(HeadlessWebEngine& engine, std::shared_ptr<WebView> webView)
        : engine_(engine), webView_(std::move(webView)) {}
    std::string url() const override {
        auto webView = webView_.lock();
        return webView ? webView->URL() : std::string();
    }
    void postMessage(const std::string& handler, const std::string& body) override {
        // The document that posts is the one shown now, whatever the page shows when the
        // message arrives.
        const std::string origin = urlOrigin(url());
        post(handler, body, FrameInfo{true, origin.empty() ? "null" : origin});
    }
    void postMessageFromFrame(const std::string& frameURL, const std::string& handler,
                              const std::string& body) override {
        const std::string origin = urlOrigin(frameURL);
        post(handler, body, FrameInfo{false, origin.empty() ? "null" : origin});
    }
    void navigate(const std::string& url) override {
        if (auto webView = webView_.lock()) engine_.navigate(*webView, url);
    }
    void finishLoad() override {
        if (auto webView = webView_.lock()) engine_.finishLoad(*webView);
    }
    void navigateFrame(const std::string& frameURL, const std::string& url) override {
        if (auto webView = webView_.lock()) engine_.navigateInFrame(*webView, url, frameURL);
    }

private:
    void post(const std::string& handler, const std::string& body, FrameInfo frame) {
        std::weak_ptr<WebView> target = webView_;
        auto* engine = &engine_;
        ProcessContext::current().mainLoop().async([engine, target, handler, body, frame] {
            if (auto webView = target.lock())
                engine->postMessage(*webView, handler, Json(body), frame);
        });
    }

    HeadlessWebEngine& engine_;
    std::weak_ptr<WebView> webView_;
};

class DriverAdapter final : public HeadlessPageDriver {
public:
    explicit DriverAdapter(std::shared_ptr<PageDriver> driver) : driver_(std::move(driver)) {}
    void didLoad(HeadlessWebEngine& engine, const std::shared_ptr<WebView>& webView,
                 const URLRequest& request) override {
        Page page(engine, webView);
        driver_->pageDidLoad(page, request.url);
    }
    void didEvaluate(HeadlessWebEngine& engine, const std::shared_ptr<WebView>& webView,
                     const std::string& script) override {
        Page page(engine, webView);
        driver_->pageDidEvaluate(page, script);
    }

private:
    std::shared_ptr<PageDriver> driver_;
};

}  // namespace
}  // namespace headless

namespace {

class HeadlessBackend final : public DeviceBackend {
public:
    std::shared_ptr<WebEngine> webEngine() override { return web_; }
    bool postToPage(const std::string& urlPrefix, const std::string& body) override {
        // The newest page of that address: an older one may still be on its way out.
        const auto views = web_->webViews();
        for (auto it = views.rbegin(); it != views.rend(); ++it) {
            if ((*it)->URL().rfind(urlPrefix, 0) != 0) continue;
            web_->postMessage(**it, "ios", Json(body));
            return true;
        }
        return false;
    }
    void setPageDriver(std::shared_ptr<headless::PageDriver> driver) override {
        web_->setPageDriver(driver ? std::make_shared<headless::DriverAdapter>(std::move(driver))
                                   : nullptr);
    }

private:
    std::shared_ptr<HeadlessWebEngine> web_ = std::make_shared<HeadlessWebEngine>();
};

}  // namespace

std::shared_ptr<DeviceBackend> makeHeadlessBackend() {
    return std::make_shared<HeadlessBackend>();
}

}  // namespace lomvex
