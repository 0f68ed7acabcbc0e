/*
 * Builds a headless device around its own ProcessContext. The constructor turns DeviceOptions into
 * ProcessOptions, installs the new context as the current one (keeping the one it replaced), and
 * opens the game's window. The destructor undoes these steps in reverse. Nearly every other method
 * forwards to one of the context's parts (main loop, application, screen) or to the storefront,
 * URL opener, reachability source or backend held in Impl. The view lookups behind tap, drag and
 * centerOf share one depth-first walk over the application's windows.
 */
#include "lomvex/headless/Device.h"

#include <cstdlib>
#include <functional>

#include "host/device/DeviceBackend.h"
#include "host/device/HeadlessReachability.h"
#include "host/device/HeadlessURLOpener.h"
#include "host/device/LinuxReachability.h"
#include "host/device/SandboxStorefront.h"
#include "lomvex/Log.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/JavaScript.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Interaction.h"

namespace lomvex {

namespace headless {

// Forwards to lomvex::parsePageCall, so headless callers can use it from this namespace.
bool parsePageCall(const std::string& script, std::string& name,
                   std::vector<std::string>& arguments) {
    return lomvex::parsePageCall(script, name, arguments);
}

// Owns what the device created plus what it must restore. `previous` is the context that was
// installed before ours, and `previousFlushDelay` is the flush delay in force before ours; the
// destructor puts both back.
struct Device::Impl {
    std::shared_ptr<DeviceBackend> backend;
    std::shared_ptr<HeadlessURLOpener> apps = std::make_shared<HeadlessURLOpener>();
    std::shared_ptr<SandboxStorefront> store;
    std::shared_ptr<HeadlessReachability> network;
    std::shared_ptr<ProcessContext> context;
    std::shared_ptr<ProcessContext> previous;
    std::shared_ptr<Window> gameWindow;
    // Held by shared_ptr so the exit handler lambda keeps its own reference to it. It stays empty
    // until the process calls that handler with a code.
    std::shared_ptr<std::optional<int>> exitStatus = std::make_shared<std::optional<int>>();
    double previousFlushDelay = 0;

    // Pre-order, depth-first, in the application's window order; the first match wins. With
    // `visibleOnly`, a hidden view prunes its whole subtree, so nothing inside a hidden window is
    // ever found.
    std::shared_ptr<View> find(const std::string& className, bool visibleOnly) const {
        std::function<std::shared_ptr<View>(const std::shared_ptr<View>&)> walk =
            [&](const std::shared_ptr<View>& view) -> std::shared_ptr<View> {
            if (visibleOnly && view->isHidden()) return nullptr;
            if (view->className() == className) return view;
            for (const auto& sub : view->subviews())
                if (auto found = walk(sub)) return found;
            return nullptr;
        };
        for (const auto& window : context->application().windows())
            if (auto found = walk(window)) return found;
        return nullptr;
    }
};

// Delegates to the full constructor with the headless backend.
Device::Device(DeviceOptions options) : Device(std::move(options), makeHeadlessBackend()) {}

Device::Device(DeviceOptions options, std::shared_ptr<DeviceBackend> backend)
    : impl_(std::make_unique<Impl>()) {
    impl_->backend = std::move(backend);
    ProcessOptions process;
    process.bundlePath = options.bundleDirectory;
    process.dataDirectory = options.dataDirectory;
    if (options.virtualClock) process.clock = std::make_shared<VirtualClock>();
    process.transport.timeoutOverride = options.requestTimeout;
    process.screenSize = {options.screenWidth, options.screenHeight};
    process.screenScale = options.screenScale;
    process.statusBarOrientation = options.statusBarOrientation;
    process.webEngine = impl_->backend->webEngine();
    process.urlOpener = impl_->apps;
    // Set only for scripted networks; setNetworkFlags tells the two cases apart by whether this is
    // null.
    if (options.scriptedNetwork) impl_->network = std::make_shared<HeadlessReachability>();
    process.reachability = options.scriptedNetwork
                               ? std::shared_ptr<ReachabilitySource>(impl_->network)
                               : std::make_shared<LinuxReachability>();
    impl_->store = std::make_shared<SandboxStorefront>(options.dataDirectory);
    process.storefront = impl_->store;
    process.exitHandler = [status = impl_->exitStatus](int code) { *status = code; };
    process.mainLoopTiming = options.mainLoopTiming;
    process.loginPageAhead = options.loginPageAhead;
    double flushDelay = options.flushDelay;
    // The environment variable is read only when the option's delay is not positive; `!(flushDelay
    // > 0)` also catches NaN. It must be a whole non-negative number of milliseconds: "250"
    // becomes 0.25 s, while "250ms" or "-5" is logged and the option's value is kept.
    if (const char* ms = std::getenv("LOMVEX_SLOW_FLUSH_MS"); ms && !(flushDelay > 0)) {
        char* end = nullptr;
        const double value = std::strtod(ms, &end);
        if (end != ms && *end == '\0' && value >= 0)
            flushDelay = value / 1000.0;
        else
            log(std::string("Device: LOMVEX_SLOW_FLUSH_MS \"") + ms +
                "\" is not a number of milliseconds; ignored");
    }
    // setFlushDelay returns the delay it replaces, which the destructor restores.
    impl_->previousFlushDelay = setFlushDelay(flushDelay);
    createDirectories(appendPathComponent(options.dataDirectory, "Documents"));

    // From here on the context is the installed one. install hands back the context it displaced,
    // which is stored to reinstall later.
    impl_->context = std::make_shared<ProcessContext>(std::move(process));
    impl_->previous = ProcessContext::install(impl_->context);
    // Only a backend that provides an event pump gets one attached to the main loop.
    if (auto pump = impl_->backend->eventPump())
        impl_->context->mainLoop().setEventPump(std::move(pump));
    impl_->context->application().setSafeAreaInsets(
        {options.safeAreaTop, options.safeAreaLeft, options.safeAreaBottom, options.safeAreaRight});

    // The game's own window: key, normal level, its root controller's view at the back.
    auto window = std::make_shared<Window>(impl_->context->mainScreen().bounds());
    window->setRootViewController(ViewController::create());
    impl_->context->application().makeKeyAndVisible(window);
    impl_->gameWindow = window;
}

Device::~Device() {
    // A page driver acting on its own thread posts to this device: it goes first.
    impl_->backend->setPageDriver(nullptr);
    // Shutdown runs while this context is still installed; the previous context and flush delay
    // are restored only afterwards.
    impl_->context->shutdown();
    ProcessContext::install(std::move(impl_->previous));
    setFlushDelay(impl_->previousFlushDelay);
}

Application* Device::application() {
    return &impl_->context->application();
}

void Device::run() {
    impl_->context->mainLoop().run();
}
void Device::stop() {
    impl_->context->mainLoop().stop();
}
size_t Device::runPending() {
    return impl_->context->mainLoop().runPending();
}
bool Device::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
    return impl_->context->mainLoop().runUntil(done, timeoutSeconds);
}
void Device::async(std::function<void()> task) {
    impl_->context->mainLoop().async(std::move(task));
}
void Device::asyncAfter(double seconds, std::function<void()> task) {
    impl_->context->mainLoop().asyncAfter(seconds, std::move(task));
}
void Device::async(std::function<void()> task, const char* origin) {
    impl_->context->mainLoop().async(std::move(task),
                                     origin ? TaskOrigin::label(origin) : TaskOrigin());
}
void Device::setLoginPageAhead(bool ahead) {
    impl_->context->setLoginPageAhead(ahead);
}
void Device::setMainLoopTiming(bool on) {
    impl_->context->mainLoop().setTaskTiming(on);
}
MainLoopTimings Device::mainLoopTimings() const {
    return impl_->context->mainLoop().taskTimings();
}
// Moves the loop's clock forward, then drains every task that is now due before returning.
void Device::advance(double seconds) {
    impl_->context->mainLoop().advance(seconds);
    impl_->context->runMainLoopUntilIdle();
}
size_t Device::runUntilIdle() {
    return impl_->context->runMainLoopUntilIdle();
}
size_t Device::pendingCount() const {
    return impl_->context->mainLoop().pendingCount();
}
std::optional<double> Device::nextDelay() const {
    return impl_->context->mainLoop().nextDelay();
}

// `turned` is true only when the change crosses between portrait and landscape. Only then are the
// screen's width and height swapped and every window reframed, e.g. 390×844 becomes 844×390. The
// notification is posted on every call, even when the orientation is unchanged.
void Device::setStatusBarOrientation(int orientation) {
    auto& application = impl_->context->application();
    const auto landscape = [](int o) {
        return o == UIInterfaceOrientationLandscapeLeft ||
               o == UIInterfaceOrientationLandscapeRight;
    };
    const bool turned = landscape(application.statusBarOrientation()) != landscape(orientation);
    application.setStatusBarOrientation(orientation);
    // The interface's landscape right is the device's landscape left, and the other way round.
    static const int kDevice[] = {UIDeviceOrientationUnknown, UIDeviceOrientationPortrait,
                                  UIDeviceOrientationPortraitUpsideDown,
                                  UIDeviceOrientationLandscapeLeft,
                                  UIDeviceOrientationLandscapeRight};
    // kDevice is indexed by the interface orientation value. Values outside 1–4 still set the
    // status bar but leave the device orientation as it was.
    if (orientation >= 1 && orientation <= 4)
        application.setDeviceOrientation(kDevice[orientation]);
    if (turned) {
        auto& screen = impl_->context->mainScreen();
        const Size size = screen.bounds().size;
        screen.setSize({size.height, size.width});
        for (const auto& window : application.windows()) window->setFrame(screen.bounds());
    }
    impl_->context->notificationCenter().post(
        UIApplicationDidChangeStatusBarOrientationNotification);
}

// Zero, negative or NaN sizes are ignored. Windows are always reframed to the new bounds, but
// orientation changes only when the aspect flips; a square counts as portrait. For example,
// 844×390 while in portrait sets interface landscape right, device landscape left, and posts the
// notification.
void Device::setScreenSize(double width, double height) {
    if (!(width > 0) || !(height > 0)) return;
    auto& application = impl_->context->application();
    auto& screen = impl_->context->mainScreen();
    screen.setSize({width, height});
    for (const auto& window : application.windows()) window->setFrame(screen.bounds());
    const bool landscape = width > height;
    const int was = application.statusBarOrientation();
    const bool wasLandscape =
        was == UIInterfaceOrientationLandscapeLeft || was == UIInterfaceOrientationLandscapeRight;
    if (landscape == wasLandscape) return;
    application.setStatusBarOrientation(landscape ? UIInterfaceOrientationLandscapeRight
                                                  : UIInterfaceOrientationPortrait);
    application.setDeviceOrientation(landscape ? UIDeviceOrientationLandscapeLeft
                                               : UIDeviceOrientationPortrait);
    impl_->context->notificationCenter().post(
        UIApplicationDidChangeStatusBarOrientationNotification);
}

void Device::setSafeAreaInsets(double top, double left, double bottom, double right) {
    impl_->context->application().setSafeAreaInsets({top, left, bottom, right});
}

// Passing nullopt is forwarded as it is to the scripted reachability source.
void Device::setNetworkFlags(std::optional<ReachabilityFlags> flags) {
    if (!impl_->network) {
        log("Device: setNetworkFlags needs DeviceOptions::scriptedNetwork; the machine's own state "
            "is in use");
        return;
    }
    impl_->network->setFlags(flags);
}

void Device::addProduct(const std::string& productIdentifier, const std::string& price,
                        const std::string& title) {
    impl_->store->addProduct({productIdentifier, price, title});
}

// The table is indexed by PaymentOutcome's integer value, so its order has to follow the enum's
// declaration order.
void Device::setNextPaymentOutcome(PaymentOutcome outcome, const std::string& failureDescription) {
    static const SandboxStorefront::Outcome kOutcomes[] = {
        SandboxStorefront::Outcome::Purchased, SandboxStorefront::Outcome::Failed,
        SandboxStorefront::Outcome::Cancelled, SandboxStorefront::Outcome::Deferred};
    impl_->store->setNextOutcome(kOutcomes[int(outcome)], failureDescription);
}
void Device::setPaymentsAllowed(bool allowed) {
    impl_->store->setPaymentsAllowed(allowed);
}
void Device::setProductsRequestFails(bool fails) {
    impl_->store->setProductsRequestFails(fails);
}
void Device::approveDeferredPayments() {
    impl_->store->completeDeferred();
}
void Device::declineDeferredPayments(const std::string& description) {
    impl_->store->declineDeferred(description);
}
// StoreDelivery::Now becomes `true` for the storefront; any other delivery becomes `false`.
void Device::approveDeferredPayments(StoreDelivery delivery) {
    impl_->store->completeDeferred(delivery == StoreDelivery::Now);
}
void Device::declineDeferredPayments(const std::string& description, StoreDelivery delivery) {
    impl_->store->declineDeferred(description, delivery == StoreDelivery::Now);
}
void Device::setRedeliveredPaymentFields(RedeliveredPaymentFields fields) {
    // Indexed like kOutcomes above: the order follows RedeliveredPaymentFields' declaration order.
    static const SandboxStorefront::RedeliveredFields kFields[] = {
        SandboxStorefront::RedeliveredFields::Kept, SandboxStorefront::RedeliveredFields::Lost,
        SandboxStorefront::RedeliveredFields::Random};
    impl_->store->setRedeliveredFields(kFields[int(fields)]);
}
// Copies each unfinished storefront transaction into the public StoreTransaction shape, keeping
// id, product, state and applicationUsername.
std::vector<StoreTransaction> Device::unfinishedTransactions() const {
    std::vector<StoreTransaction> list;
    for (const auto& t : impl_->store->unfinished())
        list.push_back({t.id, t.product, t.state, t.applicationUsername});
    return list;
}
void Device::clearUnfinishedTransactions() {
    impl_->store->clearUnfinished();
}
void Device::redeliverUnfinishedTransactions() {
    impl_->store->redeliverUnfinished();
}

void Device::setPageDriver(std::shared_ptr<PageDriver> driver) {
    impl_->backend->setPageDriver(std::move(driver));
}

void Device::installApp(const std::string& scheme) {
    impl_->apps->installApp(scheme);
}

std::vector<std::string> Device::openedURLs() const {
    return impl_->apps->openedURLs();
}

bool Device::postToPage(const std::string& urlPrefix, const std::string& body) {
    return impl_->backend->postToPage(urlPrefix, body);
}

// Finds the first visible view of the class. It then taps the first non-hidden Button in that
// view's subtree, the view itself included. Unlike find, this inner search still descends through
// a hidden button's subviews. Returns false when either step finds nothing.
bool Device::tap(const std::string& className) {
    auto view = impl_->find(className, true);
    if (!view) return false;
    std::function<Button*(View&)> button = [&](View& v) -> Button* {
        if (auto* b = dynamic_cast<Button*>(&v); b && !b->isHidden()) return b;
        for (const auto& sub : v.subviews())
            if (auto* found = button(*sub)) return found;
        return nullptr;
    };
    Button* target = button(*view);
    if (!target) return false;
    target->sendTouchUpInside();
    return true;
}

// Drives only the view's first gesture recognizer: one Began at (0, 0), then `steps` Changed
// touches of (dx/steps, dy/steps) each, then one Ended. For example, dx = 90 with steps = 3 gives
// three changes of 30. A step count below 1 returns false before any touch is sent.
bool Device::drag(const std::string& className, double dx, double dy, int steps) {
    auto view = impl_->find(className, true);
    if (!view || view->gestureRecognizers.empty() || steps < 1) return false;
    auto pan = view->gestureRecognizers.front();
    pan->touch(GestureState::Began, {0, 0});
    for (int i = 0; i < steps; ++i) pan->touch(GestureState::Changed, {dx / steps, dy / steps});
    pan->touch(GestureState::Ended, {0, 0});
    return true;
}

// Titles in the order the application lists its presented alerts.
std::vector<std::string> Device::presentedAlerts() const {
    std::vector<std::string> titles;
    for (const auto& alert : impl_->context->application().presentedAlerts())
        titles.push_back(alert->title);
    return titles;
}

bool Device::chooseAlertAction(const std::string& title) {
    return impl_->context->application().chooseAlertAction(title);
}

std::optional<int> Device::exitStatus() const {
    return *impl_->exitStatus;
}

// Unlike tap and drag, this also finds hidden views.
std::optional<std::pair<double, double>> Device::centerOf(const std::string& className) const {
    auto view = impl_->find(className, false);
    if (!view) return std::nullopt;
    return std::pair{view->center().x, view->center().y};
}

std::string Device::describeViewTree() const {
    return lomvex::describeViewTree(impl_->context->application());
}

}  // namespace headless
}  // namespace lomvex
