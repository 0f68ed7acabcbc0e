// The process context: everything that is one-per-process on the phone. The platform
// services a host gives (clock, run loop, notification centre, defaults, bundle, data
// directory, URL session, application, screen) and the storage of the SDK's singletons.
//
// A host installs one context at start-up. A test installs a fresh one for each test and
// restores the previous one afterwards, so that every test starts as a fresh process.
#pragma once

#include "platform/HostApi.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/GlobalQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URLSession.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"

namespace lomvex {

struct ProcessOptions {
    std::string bundlePath;
    std::string dataDirectory;
    std::shared_ptr<Clock> clock;  // the steady clock when null
    TransportOptions transport;
    Size screenSize{390, 844};
    double screenScale = 3;
    int statusBarOrientation = UIInterfaceOrientationPortrait;
    // The host's web engine and URL opener; without them web views load nothing and no
    // outside app can be opened.
    std::shared_ptr<class WebEngine> webEngine;
    std::shared_ptr<class URLOpener> urlOpener;
    // The reachability service; without one no target can be made.
    std::shared_ptr<class ReachabilitySource> reachability;
    // The App Store; without one nothing can be bought.
    std::shared_ptr<class Storefront> storefront;
    // Ends the process with a status; the real host's default ends it (std::exit).
    std::function<void(int)> exitHandler;
    // The main run loop times its tasks from the start (RunLoop::setTaskTiming); so does the
    // environment variable LOMVEX_MAIN_LOOP_TIMING=1.
    bool mainLoopTiming = false;
    // Once initialisation has succeeded, the login page is loaded in a hidden web view, so
    // that the game's first sdkLogin shows a page that has already loaded.
    bool loginPageAhead = false;
};

class LOMVEX_HOST_API ProcessContext {
public:
    explicit ProcessContext(ProcessOptions options);
    ~ProcessContext();
    ProcessContext(const ProcessContext&) = delete;
    ProcessContext& operator=(const ProcessContext&) = delete;

    // The installed context. Aborts with a message when no context is installed.
    static ProcessContext& current();
    static bool hasCurrent();
    // Installs `context` and returns the previously installed one.
    static std::shared_ptr<ProcessContext> install(std::shared_ptr<ProcessContext> context);

    // Stops background work: cancels transfers and joins the session's threads, then runs
    // what the global queue holds and closes it, and writes the defaults' queued changes.
    // Called before the context is uninstalled, and for the installed context when the
    // process exits normally (before the atexit clean-ups of the libraries and the game's
    // static objects run). Afterwards neither the shared session nor the global queue starts
    // anything (what is handed to them is dropped, logged).
    void shutdown();

    Clock& clock() { return *clock_; }
    std::shared_ptr<Clock> clockPtr() { return clock_; }
    RunLoop& mainLoop() { return *mainLoop_; }
    GlobalQueue& globalQueue();
    NotificationCenter& notificationCenter() { return notificationCenter_; }
    UserDefaults& userDefaults();
    // The defaults store when something made it already, else null.
    UserDefaults* userDefaultsIfMade();
    // Runs the main loop's due tasks, those they post included, until none is due and the
    // defaults' writes that they wait for ended and the completions ran (changes that other
    // threads go on making, which nothing here waits for, do not keep it). For a host or test
    // driving the loop by hand; waits at most `boundSeconds` of real time in all. Returns the
    // count of tasks run.
    size_t runMainLoopUntilIdle(double boundSeconds = 30);
    Bundle& mainBundle() { return bundle_; }
    URLSession& sharedSession();
    Application& application() { return application_; }
    Screen& mainScreen() { return screen_; }
    WebEngine* webEngine() { return options_.webEngine.get(); }
    ReachabilitySource* reachability() { return options_.reachability.get(); }
    Storefront* storefront() { return options_.storefront.get(); }

    const std::string& dataDirectory() const { return options_.dataDirectory; }
    // The Documents directory in the app's data directory.
    std::string documentsDirectory() const;
    const ProcessOptions& options() const { return options_; }
    // ProcessOptions::loginPageAhead, as it is now (a host may change it before the SDK
    // initialises). Any thread.
    // @{
    bool loginPageAhead() const { return loginPageAhead_.load(); }
    void setLoginPageAhead(bool ahead) { loginPageAhead_.store(ahead); }
    // @}

    // The process-wide instance of T, made on first use with `make` (or T's default
    // constructor) and kept for the life of the context. Safe from any thread.
    template <class T>
    std::shared_ptr<T> singleton() {
        return singleton<T>([] { return std::make_shared<T>(); });
    }
    template <class T>
    std::shared_ptr<T> singleton(const std::function<std::shared_ptr<T>()>& make) {
        std::lock_guard lock(singletonMutex_);
        auto& slot = singletons_[std::type_index(typeid(T))];
        if (!slot) slot = make();
        return std::static_pointer_cast<T>(slot);
    }

private:
    ProcessOptions options_;
    std::atomic<bool> loginPageAhead_{false};
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<RunLoop> mainLoop_;
    NotificationCenter notificationCenter_;
    Bundle bundle_;
    Application application_;
    Screen screen_;

    std::mutex lazyMutex_;
    std::unique_ptr<GlobalQueue> globalQueue_;
    std::unique_ptr<UserDefaults> userDefaults_;
    std::unique_ptr<URLSession> session_;
    bool shutDown_ = false;     // shutdown() began: no new transfer starts
    bool queueClosed_ = false;  // shutdown() closed the global queue

    std::recursive_mutex singletonMutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> singletons_;
};

}  // namespace lomvex
