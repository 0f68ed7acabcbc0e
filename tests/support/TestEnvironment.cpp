/*
 * Sets up and tears down the process for one test. The constructor makes or adopts the bundle and
 * data directories and swaps in a capturing log sink. It then fills ProcessOptions with the
 * headless devices, a sandbox storefront and an exit handler, and installs the new ProcessContext,
 * keeping the one it replaced. The destructor shuts the context down, puts the previous context
 * and log sink back, and deletes the directories only if it made them. initialiseSdk puts the
 * shared SDK manager into an initialised state, logged in if a uid is given, then clears the log.
 */
#include "support/TestEnvironment.h"
#include <cstdio>
#include <cstdlib>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "sdk/ManagerAccess.h"
#include "web/LoginView.h"

namespace fs = std::filesystem;

namespace lomvex::test {

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "lomvex-test.XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and returns null on failure; aborting stops a test from
    // running without its directory.
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

TestEnvironment::TestEnvironment(EnvironmentOptions options) {
    // Both paths must be given to adopt directories; giving only one counts as giving neither.
    if (options.bundleDirectory.empty() || options.dataDirectory.empty()) {
        std::string pattern = (fs::temp_directory_path() / "lomvex-test.XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root_ = pattern;
        bundle_ = root_ + "/App.app";
        data_ = root_ + "/data";
    } else {
        // These directories belong to an earlier environment (a restart), so the destructor leaves
        // them in place.
        ownsDirectories_ = false;
        bundle_ = options.bundleDirectory;
        data_ = options.dataDirectory;
    }
    createDirectories(bundle_);
    createDirectories(data_ + "/Documents");

    // LOMVEX_TEST_LOG=1 also prints every line (for looking into a failing child process).
    static const bool echo = std::getenv("LOMVEX_TEST_LOG") != nullptr;
    // The sink captures `this`, so the destructor replaces it before the object goes. The lock
    // lets lines arrive from other threads while a test reads the log.
    previousSink_ = setLogSink([this](const std::string& line) {
        if (echo) std::fprintf(stderr, "log | %s\n", line.c_str());
        std::lock_guard lock(logMutex_);
        log_.push_back(line);
    });

    ProcessOptions process;
    process.bundlePath = bundle_;
    process.dataDirectory = data_;
    if (options.virtualClock) process.clock = std::make_shared<VirtualClock>();
    process.transport.timeoutOverride = options.requestTimeout;
    process.screenSize = options.screenSize;
    process.screenScale = options.screenScale;
    process.statusBarOrientation = options.statusBarOrientation;
    process.webEngine = web_;
    process.urlOpener = apps_;
    process.reachability = network_;
    store_ = std::make_shared<SandboxStorefront>(data_);
    process.storefront = store_;
    // The handler holds its own share of the status, so it writes to memory that is still live
    // even if it is called after the environment is gone.
    process.exitHandler = [status = exitStatus_](int code) { *status = code; };
    context_ = std::make_shared<ProcessContext>(std::move(process));
    // install returns the context that was current; it is kept so the destructor can put it back.
    previous_ = ProcessContext::install(context_);

    // The window takes the main screen's bounds and is made key and visible, so hostView() has a
    // root view controller to return.
    if (options.gameWindow) {
        gameWindow_ = std::make_shared<Window>(context_->mainScreen().bounds());
        gameWindow_->setRootViewController(ViewController::create());
        context_->application().makeKeyAndVisible(gameWindow_);
    }
}

TestEnvironment::~TestEnvironment() {
    context_->shutdown();
    ProcessContext::install(std::move(previous_));
    context_.reset();
    setLogSink(std::move(previousSink_));
    if (ownsDirectories_ && !root_.empty()) {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

bool TestEnvironment::waitFor(const std::function<bool()>& done, double timeoutSeconds) {
    return loop().runUntil(done, timeoutSeconds);
}

void TestEnvironment::writeInfoPlist(const Json& top) {
    std::ofstream(bundle_ + "/Info.plist", std::ios::binary)
        << serializePropertyList(top, PlistFormat::Xml);
}

void TestEnvironment::touchBundleFile(const std::string& name) {
    std::ofstream(bundle_ + "/" + name).close();
}

void TestEnvironment::touchDocumentsFile(const std::string& name) {
    std::ofstream(documentsDirectory() + "/" + name).close();
}

std::vector<std::string> TestEnvironment::logLines() const {
    std::lock_guard lock(logMutex_);
    return log_;
}

size_t TestEnvironment::logCount(const std::string& line) const {
    std::lock_guard lock(logMutex_);
    // Only whole lines equal to `line` are counted, not lines that merely contain it.
    return size_t(std::count(log_.begin(), log_.end(), line));
}

bool TestEnvironment::loggedPrefix(const std::string& prefix) const {
    std::lock_guard lock(logMutex_);
    // rfind starting at position 0 can only match at the very start, so this is a prefix test.
    return std::any_of(log_.begin(), log_.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

void TestEnvironment::clearLog() {
    std::lock_guard lock(logMutex_);
    log_.clear();
}

void initialiseSdk(TestEnvironment& env, std::shared_ptr<PyxSDKDelegate> game, int64_t engineId,
                   const OptString& uid) {
    auto sdk = PyxSDKManager::sharedInstance();
    auto own = std::make_shared<PyxConfig>();
    own->setAppId("own");
    sdk->setInitconfig(own);
    sdk->sdkInitDelegate(std::move(game));
    sdk->setIsInitSuccess(true);
    sdk->setEngineId(engineId);
    if (uid) {
        // With a uid, the test opens the login page and posts the page's "sdk_login_success"
        // message on the "ios" handler. The params value is itself JSON text, so the uid is
        // encoded twice. runUntilIdle then lets the work that the login queued finish.
        sdk->sdkLogin();
        env.web().postMessage(
            *PyxSDKManagerAccess::loginView(*sdk)->webview(), "ios",
            Json(Json{{"methodName", "sdk_login_success"}, {"params", Json{{"uid", *uid}}.dump()}}
                     .dump()));
        env.runUntilIdle();
    }
    // Clearing the log last keeps the setup's lines out of the test's assertions.
    env.clearLog();
}

}  // namespace lomvex::test
