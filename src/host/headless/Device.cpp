#include "lomvex/headless/Device.h"

#include <sstream>

#include "platform/ProcessContext.h"
#include "platform/foundation/FileSystem.h"

namespace lomvex::headless {

struct Device::Impl {
    std::shared_ptr<ProcessContext> context;
    std::shared_ptr<ProcessContext> previous;
    std::shared_ptr<Window> gameWindow;
};

Device::Device(DeviceOptions options) : impl_(std::make_unique<Impl>()) {
    ProcessOptions process;
    process.bundlePath = options.bundleDirectory;
    process.dataDirectory = options.dataDirectory;
    if (options.virtualClock) process.clock = std::make_shared<VirtualClock>();
    process.transport.timeoutOverride = options.requestTimeout;
    process.screenSize = {options.screenWidth, options.screenHeight};
    process.screenScale = options.screenScale;
    process.statusBarOrientation = options.statusBarOrientation;
    createDirectories(appendPathComponent(options.dataDirectory, "Documents"));

    impl_->context = std::make_shared<ProcessContext>(std::move(process));
    impl_->previous = ProcessContext::install(impl_->context);

    // The game's own window: key, normal level, its root controller's view at the back.
    auto window = std::make_shared<Window>(impl_->context->mainScreen().bounds());
    window->setRootViewController(ViewController::create());
    impl_->context->application().makeKeyAndVisible(window);
    impl_->gameWindow = window;
}

Device::~Device() {
    impl_->context->shutdown();
    ProcessContext::install(std::move(impl_->previous));
}

Application* Device::application() { return &impl_->context->application(); }

void Device::run() { impl_->context->mainLoop().run(); }
void Device::stop() { impl_->context->mainLoop().stop(); }
size_t Device::runPending() { return impl_->context->mainLoop().runPending(); }
bool Device::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
    return impl_->context->mainLoop().runUntil(done, timeoutSeconds);
}
void Device::async(std::function<void()> task) { impl_->context->mainLoop().async(std::move(task)); }
void Device::asyncAfter(double seconds, std::function<void()> task) {
    impl_->context->mainLoop().asyncAfter(seconds, std::move(task));
}
void Device::advance(double seconds) { impl_->context->mainLoop().advance(seconds); }
size_t Device::runUntilIdle() { return impl_->context->mainLoop().runUntilIdle(); }
size_t Device::pendingCount() const { return impl_->context->mainLoop().pendingCount(); }
std::optional<double> Device::nextDelay() const { return impl_->context->mainLoop().nextDelay(); }

void Device::setStatusBarOrientation(int orientation) {
    impl_->context->application().setStatusBarOrientation(orientation);
}

namespace {

void describe(const View& view, int depth, std::ostringstream& out) {
    out << std::string(size_t(depth) * 2, ' ') << view.className() << " frame=" << toString(view.frame())
        << " alpha=" << view.alpha() << (view.isHidden() ? " hidden" : "") << "\n";
    for (const auto& sub : view.subviews()) describe(*sub, depth + 1, out);
}

}  // namespace

std::string Device::describeViewTree() const {
    std::ostringstream out;
    for (const auto& window : impl_->context->application().windows()) {
        describe(*window, 0, out);
    }
    return out.str();
}

}  // namespace lomvex::headless
