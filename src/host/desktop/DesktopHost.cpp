/*
 * Runs the headless device against a real WebKit engine on GTK and gives callers ways to reach its
 * pages: evaluate scripts, wait for loads, end a page's web process, read posted bodies and
 * console lines, take snapshots and open a window. DesktopBackend gives the device the engine and
 * a GLib event pump, so the device's runUntil is what dispatches GTK and WebKit events; each
 * waiting method here blocks through it. Impl owns the backend, the device, an optional window and
 * a touch router made on first use. Pages are found by URL prefix, newest first.
 */
#include "lomvex/desktop/DesktopHost.h"

#include <gtk/gtk.h>

#include <webkit2/webkit2.h>
#include <map>

#include "host/desktop/GLibEventPump.h"
#include "host/desktop/GameWindow.h"
#include "host/desktop/ViewRenderer.h"
#include "host/desktop/WebKitWebEngine.h"
#include "host/device/DeviceBackend.h"
#include "lomvex/Log.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/JsonUtil.h"
#include "platform/foundation/Text.h"

namespace lomvex::desktop {
namespace {

// The device's backend here: one WebKit engine keeping its data under the given directory, and the
// GLib pump that the device's run loop waits and dispatches through.
class DesktopBackend final : public DeviceBackend {
public:
    explicit DesktopBackend(const std::string& dataDirectory)
        : engine(std::make_shared<WebKitWebEngine>(dataDirectory)) {}
    std::shared_ptr<WebEngine> webEngine() override { return engine; }
    std::shared_ptr<EventPump> eventPump() override { return pump; }
    // Posts `body` as if from the newest view whose URL starts with `urlPrefix`, and returns false
    // when no view matches, so the caller learns that nothing was sent.
    bool postToPage(const std::string& urlPrefix, const std::string& body) override {
        // The newest page of that address: an older one may still be on its way out.
        const auto views = engine->webViews();
        for (auto it = views.rbegin(); it != views.rend(); ++it) {
            if ((*it)->URL().rfind(urlPrefix, 0) != 0) continue;
            engine->postFromPage(**it, body);
            return true;
        }
        return false;
    }
    // A driver stands in for pages that do not exist; here the views are real, so a given driver
    // is only logged and then dropped, and null is ignored silently.
    void setPageDriver(std::shared_ptr<headless::PageDriver> driver) override {
        if (driver) log("DesktopHost: the pages are real here; a page driver is not used");
    }

    std::shared_ptr<WebKitWebEngine> engine;
    std::shared_ptr<GLibEventPump> pump = std::make_shared<GLibEventPump>();
};

}  // namespace

struct DesktopHost::Impl {
    std::shared_ptr<DesktopBackend> backend;
    std::unique_ptr<headless::Device> device;
    std::unique_ptr<TouchRouter> touches;
    std::unique_ptr<GameWindow> window;

    // Made on the first pointer event that arrives with no window open, and kept after that, so
    // its press, drag and release state carries across calls.
    TouchRouter& router() {
        if (!touches)
            touches = std::make_unique<TouchRouter>(*device->application(), backend->engine);
        return *touches;
    }

    // Shared by evaluateInPage, waitForPage and terminateWebProcess so that all three pick the
    // same view for a given prefix.
    std::shared_ptr<WebView> page(const std::string& urlPrefix) const {
        auto views = backend->engine->webViews();
        // The newest page of that address: an older one may still be on its way out.
        for (auto it = views.rbegin(); it != views.rend(); ++it)
            if ((*it)->URL().rfind(urlPrefix, 0) == 0) return *it;
        return nullptr;
    }
};

// gtk_init_check runs on each call and returns true once a display can be opened; `why` is filled
// only on failure and only when it is given.
bool DesktopHost::available(std::string* why) {
    if (gtk_init_check(nullptr, nullptr)) return true;
    if (why) *why = "GTK cannot open a display (set DISPLAY, or run under xvfb-run)";
    return false;
}

// Unlike available(), a missing display does not stop construction: the host is still built, and
// the log notes that pages will not load.
DesktopHost::DesktopHost(headless::DeviceOptions options) : impl_(std::make_unique<Impl>()) {
    if (!gtk_init_check(nullptr, nullptr))
        log("DesktopHost: GTK cannot open a display (set DISPLAY, or run under xvfb-run); pages "
            "will not load");
    // The device is moved off its virtual clock whatever the caller asked for.
    options.virtualClock = false;
    impl_->backend = std::make_shared<DesktopBackend>(options.dataDirectory);
    impl_->device = std::make_unique<headless::Device>(std::move(options), impl_->backend);
    // The engine is made ready while the game initialises the SDK: by the first page its
    // processes run and the backend's host is connected.
    const Json& info = ProcessContext::current().mainBundle().infoDictionary();
    // A non-object info dictionary, a missing PyxConfig or a missing domain each lead to
    // prepare("") with an empty origin.
    const Json* config = info.is_object() ? jsonMember(info, "PyxConfig") : nullptr;
    const OptString domain = config ? jsonString(*config, "domain") : std::nullopt;
    impl_->backend->engine->prepare(domain ? urlOrigin(*domain) : "");
}

// Teardown runs in dependency order: the window and router hold the application and engine, the
// device holds the backend. The loop after it stops at 64 iterations, or sooner when nothing is
// pending.
DesktopHost::~DesktopHost() {
    impl_->window.reset();
    impl_->touches.reset();
    impl_->device.reset();
    impl_->backend.reset();
    // Let the engine's last events (closing pages) run.
    for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

headless::Device& DesktopHost::device() {
    return *impl_->device;
}

// Starts the script, then pumps the device's loop until the callback has run or the timeout
// passes. The result is the value as compact JSON with non-ASCII kept and invalid UTF-8 replaced
// instead of throwing, so a script returning 1 + 1 gives "2".
std::optional<std::string> DesktopHost::evaluateInPage(const std::string& urlPrefix,
                                                       const std::string& script,
                                                       double timeoutSeconds, std::string* error) {
    auto view = impl_->page(urlPrefix);
    if (!view) {
        if (error) *error = "no page at " + urlPrefix;
        return std::nullopt;
    }
    struct Outcome {
        bool done = false;
        Json value;
        std::optional<Error> error;
    };
    // Shared with the callback, so the result still has somewhere to go if it arrives after a
    // timeout has already returned from this method.
    auto outcome = std::make_shared<Outcome>();
    impl_->backend->engine->evaluate(
        *view, script, [outcome](const Json& value, const std::optional<Error>& failure) {
            outcome->done = true;
            outcome->value = value;
            outcome->error = failure;
        });
    if (!impl_->device->runUntil([&] { return outcome->done; }, timeoutSeconds)) {
        if (error) *error = "no answer within " + std::to_string(timeoutSeconds) + " s";
        return std::nullopt;
    }
    if (outcome->error) {
        if (error) *error = outcome->error->description;
        return std::nullopt;
    }
    return outcome->value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The check is repeated on each pass of the loop, so a view that appears only after this call
// starts still counts once it has finished loading.
bool DesktopHost::waitForPage(const std::string& urlPrefix, double timeoutSeconds) {
    return impl_->device->runUntil(
        [&] {
            auto view = impl_->page(urlPrefix);
            return view && impl_->backend->engine->hasFinishedLoad(*view);
        },
        timeoutSeconds);
}

// Returns false when no page matches the prefix or when the engine gives no native view for it.
bool DesktopHost::terminateWebProcess(const std::string& urlPrefix) {
    auto view = impl_->page(urlPrefix);
    WebKitWebView* web = view ? impl_->backend->engine->nativeView(*view) : nullptr;
    if (!web) return false;
    webkit_web_view_terminate_web_process(web);
    return true;
}

// Listed in the engine's order, the reverse of the newest-first search that page() does.
std::vector<std::string> DesktopHost::pageAddresses() const {
    std::vector<std::string> addresses;
    for (const auto& view : impl_->backend->engine->webViews()) addresses.push_back(view->URL());
    return addresses;
}

std::vector<std::string> DesktopHost::postedBodies() const {
    return impl_->backend->engine->postedBodies();
}
std::vector<std::string> DesktopHost::consoleLines() const {
    return impl_->backend->engine->consoleLines();
}
void DesktopHost::setConsoleHandler(std::function<void(const std::string&)> handler) {
    impl_->backend->engine->setConsoleHandler(std::move(handler));
}

// Asks the engine for a fresh picture of each visible page and waits up to 5 s for them all, then
// renders the application to a PNG. A page whose picture is missing or null is drawn from the
// engine's current content surface instead. The map and the counter are shared, so callbacks that
// arrive late still have somewhere to write.
bool DesktopHost::writeSnapshot(const std::string& path, double scale,
                                const std::function<void(cairo_t*, double, double)>& game) {
    // Each visible page is drawn by the engine now, so the picture shows it as it is.
    auto engine = impl_->backend->engine;
    auto pictures = std::make_shared<std::map<const WebView*, cairo_surface_t*>>();
    auto waiting = std::make_shared<int>(0);
    std::vector<std::shared_ptr<WebView>> pages;
    for (const auto& view : engine->webViews()) {
        if (view->isHidden()) continue;
        pages.push_back(view);
        ++*waiting;
        engine->snapshot(*view, [pictures, waiting, key = view.get()](cairo_surface_t* surface) {
            (*pictures)[key] = surface;
            --*waiting;
        });
    }
    // The result is not checked: when 5 s pass, rendering goes ahead with whatever pictures have
    // arrived.
    impl_->device->runUntil([&] { return *waiting == 0; }, 5);
    auto& context = ProcessContext::current();
    RenderOptions options;
    options.now = context.mainLoop().clock().now();
    options.game = game;
    options.webContent = [pictures, engine](const WebView& view) {
        auto it = pictures->find(&view);
        return it != pictures->end() && it->second ? it->second : engine->contentSurface(view);
    };
    const bool written = writeApplicationPNG(
        *impl_->device->application(), context.mainScreen().bounds().size, scale, options, path);
    // Each picture the engine returned is destroyed here once the PNG has been written.
    for (auto& [view, surface] : *pictures)
        if (surface) cairo_surface_destroy(surface);
    return written;
}

// Fails with no display. The resize callback keeps a raw device pointer; the destructor resets the
// window before the device, so that pointer is never used after the device is gone.
bool DesktopHost::openWindow(const std::function<void(cairo_t*, double, double)>& game,
                             const std::string& title) {
    if (!available()) return false;
    auto* device = impl_->device.get();
    impl_->window = std::make_unique<GameWindow>(
        *device->application(), impl_->backend->engine, game,
        [device](double width, double height) { device->setScreenSize(width, height); }, title);
    return impl_->window->isOpen();
}

bool DesktopHost::windowIsOpen() const {
    return impl_->window && impl_->window->isOpen();
}

// With a window open, its router takes the events; without one, the router made by router() does.
// Press, move and release therefore share one router's state as long as the window does not open
// or close partway through.
void DesktopHost::pointerPressed(double x, double y) {
    (impl_->window ? impl_->window->touches() : impl_->router()).pressed(x, y);
}
void DesktopHost::pointerMoved(double x, double y) {
    (impl_->window ? impl_->window->touches() : impl_->router()).moved(x, y);
}
void DesktopHost::pointerReleased(double x, double y) {
    (impl_->window ? impl_->window->touches() : impl_->router()).released(x, y);
}

// Static: reads the helper processes' memory with no host needed.
size_t DesktopHost::webProcessResidentBytes() {
    return WebKitWebEngine::helperProcessMemory().resident;
}

DesktopHost::EngineMemory DesktopHost::engineProcessMemory() {
    const auto memory = WebKitWebEngine::helperProcessMemory();
    return {memory.resident, memory.proportional, memory.unshared};
}

}  // namespace lomvex::desktop
