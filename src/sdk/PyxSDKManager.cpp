// PyxSDKManager: the singleton, its state accessors, the host view controller search and
// the application life-cycle methods.
#include "lomvex/PyxSDKManager.h"

#include <algorithm>

#include "lomvex/Log.h"
#include "net/PyxNetWork.h"
#include "platform/ProcessContext.h"
#include "sdk/ManagerState.h"

namespace lomvex {

// Every private field lives in State, which is made here and destroyed with the manager.
PyxSDKManager::PyxSDKManager() : state_(std::make_unique<State>()) {}
PyxSDKManager::~PyxSDKManager() = default;

// The manager comes from the current ProcessContext's singleton store rather than from a
// function-local static.
std::shared_ptr<PyxSDKManager> PyxSDKManager::sharedInstance() {
    return ProcessContext::current().singleton<PyxSDKManager>();
}

// Reads through the shared DelegateSlot, under the slot's own mutex rather than State's.
std::shared_ptr<PyxSDKDelegate> PyxSDKManager::delegate() const {
    return state_->game->get();
}
void PyxSDKManager::setDelegate(std::shared_ptr<PyxSDKDelegate> value) {
    state_->game->set(std::move(value));
}
void PyxSDKManager::setCallbackDelivery(CallbackDelivery delivery) {
    std::lock_guard lock(state_->mutex);
    state_->delivery = delivery;
}

CallbackDelivery PyxSDKManager::callbackDelivery() const {
    std::lock_guard lock(state_->mutex);
    return state_->delivery;
}

// Delivers one callback according to the delivery mode read under State's mutex. With no delegate
// set, the callback is dropped in every mode.
void PyxSDKManager::tellGame(std::function<void(PyxSDKDelegate&)> call) {
    std::unique_lock lock(state_->mutex);
    auto game = state_->game->get();
    if (!game) return;
    switch (state_->delivery) {
        case CallbackDelivery::AsSpecified:
            // The lock is released before the game runs, so a callback that calls back into the
            // manager (setCallbackDelivery, tellGame) doesn't block on the same non-recursive
            // mutex.
            lock.unlock();
            call(*game);
            return;
        // A waiting callback goes to the delegate of the moment it runs (see DelegateSlot).
        case CallbackDelivery::GameQueue:
            // The entry stays queued, with the lock held only for the push, until the game calls
            // runCallbacks.
            state_->queuedCallbacks.push_back(std::move(call));
            return;
        case CallbackDelivery::MainRunLoop:
            lock.unlock();
            // The block keeps the slot alive, not the delegate, so a delegate cleared before the
            // block runs means the call is skipped.
            ProcessContext::current().mainLoop().async(
                [slot = state_->game, call = std::move(call)] {
                    if (auto now = slot->get()) call(*now);
                });
            return;
    }
}

// Drains the queue one entry at a time, taking each under the lock and running it outside, so a
// callback queued while the loop runs is run in the same call. Returns the count actually
// delivered: three queued with the delegate cleared after the first gives 1.
size_t PyxSDKManager::runCallbacks() {
    size_t ran = 0;
    for (;;) {
        std::function<void(PyxSDKDelegate&)> next;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->queuedCallbacks.empty()) return ran;
            next = std::move(state_->queuedCallbacks.front());
            state_->queuedCallbacks.pop_front();
        }
        // Without a delegate now (the game set none in place of the last), it is dropped.
        if (auto game = state_->game->get()) {
            next(*game);
            ++ran;
        }
    }
}

void PyxSDKManager::setInitRetryPolicy(InitRetryPolicy policy) {
    std::lock_guard lock(state_->mutex);
    state_->retryPolicy = policy;
}

InitRetryPolicy PyxSDKManager::initRetryPolicy() const {
    std::lock_guard lock(state_->mutex);
    return state_->retryPolicy;
}

// Example for a non-Fixed policy with baseDelay 2 and maxDelay 30: failures 4 gives shift 3,
// ceiling min(30, 16) = 16, and unit 0.5 gives 8 s; failures 6 gives 64, capped to 30. Fixed
// ignores unit and returns the base.
double InitRetryPolicy::delayAfter(uint64_t failures, double unit) const {
    // A zero or negative baseDelay counts as 0, which makes every delay 0.
    const double base = baseDelay > 0 ? baseDelay : 0;
    if (kind == Kind::Fixed) return base;
    // A maxDelay below the base raises the cap to the base, so the ceiling never drops under it.
    const double cap = maxDelay > base ? maxDelay : base;
    // base × 2^(failures − 1), without overflow: past 2^62 the cap has long been reached.
    const uint64_t shift = failures == 0 ? 0 : std::min<uint64_t>(failures - 1, 62);
    const double ceiling = std::min(cap, base * double(uint64_t(1) << shift));
    // The unit is drawn uniformly in [0, 1) by scheduleInitRetry. It is clamped so that an
    // out-of-range value can neither exceed the ceiling nor go negative.
    return std::clamp(unit, 0.0, 1.0) * ceiling;
}

std::shared_ptr<PyxConfig> PyxSDKManager::Initconfig() const {
    std::lock_guard lock(state_->mutex);
    return state_->initconfig;
}
void PyxSDKManager::setInitconfig(std::shared_ptr<PyxConfig> value) {
    std::lock_guard lock(state_->mutex);
    state_->initconfig = std::move(value);
}
std::string PyxSDKManager::orientation() const {
    std::lock_guard lock(state_->mutex);
    return state_->orientation;
}
void PyxSDKManager::setOrientation(std::string value) {
    std::lock_guard lock(state_->mutex);
    state_->orientation = std::move(value);
}
OptString PyxSDKManager::pyxGoodsID() const {
    std::lock_guard lock(state_->mutex);
    return state_->pyxGoodsID;
}
void PyxSDKManager::setPyxGoodsID(OptString value) {
    std::lock_guard lock(state_->mutex);
    state_->pyxGoodsID = std::move(value);
}
OptString PyxSDKManager::pyxGoodsName() const {
    std::lock_guard lock(state_->mutex);
    return state_->pyxGoodsName;
}
void PyxSDKManager::setPyxGoodsName(OptString value) {
    std::lock_guard lock(state_->mutex);
    state_->pyxGoodsName = std::move(value);
}

void PyxSDKManager::setVc(std::shared_ptr<ViewController> value) {
    // Stored only: the getter always searches anew.
    state_->storedVc = std::move(value);
}

std::shared_ptr<ViewController> PyxSDKManager::getCurrentViewController() const {
    return findHostViewController(ProcessContext::current().application());
}

// Creates the floating ball on first use and reuses it afterwards. Its delegate is made once and
// holds a raw pointer back to this manager. Main thread only, as are State's other view fields.
std::shared_ptr<SuspendView> PyxSDKManager::suspendView() {
    if (!state_->suspendView) {
        if (!state_->ballDelegate)
            state_->ballDelegate = std::make_shared<ManagerBallDelegate>(this);
        auto ball = SuspendView::create();
        ball->setDelegate(state_->ballDelegate);
        state_->suspendView = std::move(ball);
    }
    return state_->suspendView;
}

bool PyxSDKManager::didFinishLaunchingWithOptions(Application*, const Json&) {
    log("PyxSDK test didFinishLaunchingWithOptions");
    // Starts the reachability monitor that the initialisation retry's network observer listens to;
    // a successful initialisation stops it.
    PyxNetWork::startNetWorkMonitor();
    return true;
}
void PyxSDKManager::applicationWillResignActive(Application*) {
    log("PyxSDK test applicationWillResignActive");
}
void PyxSDKManager::applicationDidEnterBackground(Application*) {
    log("PyxSDK test applicationDidEnterBackground");
}
void PyxSDKManager::applicationWillEnterForeground(Application*) {
    log("PyxSDK test applicationWillEnterForeground");
}
void PyxSDKManager::applicationDidBecomeActive(Application*) {
    log("PyxSDK test applicationDidBecomeActive");
}
void PyxSDKManager::applicationWillTerminate(Application*) {
    log("PyxSDK test applicationWillTerminate");
}
unsigned long PyxSDKManager::supportedInterfaceOrientationsForWindow(Application* application,
                                                                     Window* window) {
    log("PyxSDK test 横竖屏方向 application = " +
        (application ? application->description() : std::string("(null)")) +
        ", window = " + describeObject("Window", window));
    // Every orientation: the game's own settings decide, the SDK adds no restriction.
    return kPyxSupportedInterfaceOrientations;
}
// These URL hooks report every URL as handled without reading it.
bool PyxSDKManager::handleOpenURL(Application*, const std::string&) {
    return true;
}
bool PyxSDKManager::openURL(Application*, const std::string&, const Json&) {
    return true;
}
bool PyxSDKManager::openURL(Application*, const std::string&, const std::string&, const Json&) {
    return true;
}

}  // namespace lomvex
