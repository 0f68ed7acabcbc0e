#include "platform/ProcessContext.h"

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/foundation/FileSystem.h"
#include "platform/reachability/ReachabilitySource.h"

namespace lomvex {
namespace {

// Made once and never destroyed: a host held in a game's static storage is destroyed
// after every function-local static of ours, and reinstalls the previous context then.
std::mutex& installMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::shared_ptr<ProcessContext>& installed() {
    static auto* context = new std::shared_ptr<ProcessContext>;
    return *context;
}
std::atomic<ProcessContext*> currentContext{nullptr};

// A normal exit stops the installed context's background threads (transfers, the global
// queue, the defaults' writes) before the clean-ups that libraries registered with atexit
// once the first context was made, libcrypto's among them, which those threads would
// otherwise use after it ran; and before the game's own static objects go, a device held
// in one of them included, which is destroyed only after all of that.
void stopInstalledContextAtExit() {
    std::shared_ptr<ProcessContext> context;
    {
        std::lock_guard lock(installMutex());
        context = installed();
    }
    if (context) context->shutdown();
}

// Registered once, by the first install: after libcrypto has registered its own clean-up
// (libcurl started it when the context's session was made; started here as well, so that
// the order does not hang on how libcurl was built), so that this runs before it.
void stopAtExitOnce() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        OPENSSL_init_crypto(0, nullptr);
        std::atexit(stopInstalledContextAtExit);
    });
}

}  // namespace

ProcessContext::ProcessContext(ProcessOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : std::make_shared<SteadyClock>()),
      mainLoop_(std::make_unique<RunLoop>(clock_)),
      bundle_(options_.bundlePath),
      screen_(options_.screenSize, options_.screenScale) {
    loginPageAhead_.store(options_.loginPageAhead);
    const char* timing = std::getenv("LOMVEX_MAIN_LOOP_TIMING");
    if (options_.mainLoopTiming || (timing && std::string_view(timing) == "1"))
        mainLoop_->setTaskTiming(true);
    application_.setStatusBarOrientation(options_.statusBarOrientation);
    application_.setURLOpener(options_.urlOpener);
    application_.setExitHandler(options_.exitHandler);
    // The shared session exists from process start, so that the first request does not
    // pay for its thread.
    session_ = std::make_unique<URLSession>(options_.transport);
}

ProcessContext::~ProcessContext() {
    shutdown();
}

ProcessContext& ProcessContext::current() {
    ProcessContext* context = currentContext.load(std::memory_order_acquire);
    if (!context) {
        std::fputs("lomvex: no process context is installed; create the host device first\n",
                   stderr);
        std::abort();
    }
    return *context;
}

bool ProcessContext::hasCurrent() {
    return currentContext.load() != nullptr;
}

std::shared_ptr<ProcessContext> ProcessContext::install(std::shared_ptr<ProcessContext> context) {
    if (context) stopAtExitOnce();
    std::lock_guard lock(installMutex());
    auto previous = std::move(installed());
    installed() = std::move(context);
    currentContext.store(installed().get(), std::memory_order_release);
    return previous;
}

void ProcessContext::shutdown() {
    // The session first: its completions may still hand work to the global queue, which
    // then runs it before it closes; work handed to it afterwards is dropped.
    std::unique_ptr<URLSession> session;
    {
        std::lock_guard lock(lazyMutex_);
        shutDown_ = true;
        session = std::move(session_);
    }
    if (session) session->invalidateAndCancel();
    session.reset();
    GlobalQueue* queue = nullptr;
    {
        std::lock_guard lock(lazyMutex_);
        queueClosed_ = true;
        queue = globalQueue_.get();
    }
    if (queue) queue->close();
    if (auto* defaults = userDefaultsIfMade()) defaults->synchronize();
    // A source that watches the network stops with the process it reports to.
    options_.reachability.reset();
}

GlobalQueue& ProcessContext::globalQueue() {
    std::lock_guard lock(lazyMutex_);
    if (!globalQueue_) {
        globalQueue_ = std::make_unique<GlobalQueue>(2);
        if (queueClosed_) globalQueue_->close();
    }
    return *globalQueue_;
}

UserDefaults& ProcessContext::userDefaults() {
    std::lock_guard lock(lazyMutex_);
    if (!userDefaults_) {
        std::string directory = appendPathComponent(
            appendPathComponent(options_.dataDirectory, "Library"), "Preferences");
        userDefaults_ = std::make_unique<UserDefaults>(
            appendPathComponent(directory, "standardUserDefaults.plist"), mainLoop_.get());
    }
    return *userDefaults_;
}

UserDefaults* ProcessContext::userDefaultsIfMade() {
    std::lock_guard lock(lazyMutex_);
    return userDefaults_.get();
}

size_t ProcessContext::runMainLoopUntilIdle(double boundSeconds) {
    size_t count = mainLoop_->runUntilIdle();
    auto* defaults = userDefaultsIfMade();
    if (!defaults) return count;
    // Waits for the writes of the changes made so far and runs their completions, then for
    // those that the completions made, and so on; changes that other threads go on making
    // meanwhile (no task of this loop waits for them) do not keep it here.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(boundSeconds);
    for (;;) {
        const uint64_t target = defaults->changeSequence();
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !mainLoop_->runUntil([&] { return defaults->settledUpTo(target); }, left))
            break;
        const size_t ran = mainLoop_->runUntilIdle();
        count += ran;
        if (ran == 0 && !defaults->awaited()) break;
    }
    return count;
}

URLSession& ProcessContext::sharedSession() {
    std::lock_guard lock(lazyMutex_);
    if (!session_) {
        session_ = std::make_unique<URLSession>(options_.transport);
        // Once stopped, the context starts no transfer (and no thread) again.
        if (shutDown_) session_->invalidateAndCancel();
    }
    return *session_;
}

std::string ProcessContext::documentsDirectory() const {
    return appendPathComponent(options_.dataDirectory, "Documents");
}

}  // namespace lomvex
