// A fresh process for one test: temporary bundle and data directories, a virtual clock,
// the installed process context and a capturing log sink. Make it the first member of a
// fixture; it restores the previous context and log sink when the test ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/device/HeadlessReachability.h"
#include "host/device/HeadlessURLOpener.h"
#include "host/device/SandboxStorefront.h"
#include "host/headless/HeadlessWebEngine.h"
#include "lomvex/Json.h"
#include "lomvex/Log.h"
#include "lomvex/PyxSDKDelegate.h"
#include "platform/ProcessContext.h"

namespace lomvex::test {

struct EnvironmentOptions {
    Size screenSize{390, 844};
    double screenScale = 3;
    int statusBarOrientation = UIInterfaceOrientationPortrait;
    std::optional<double> requestTimeout;
    bool virtualClock = true;
    // Existing directories to use instead of fresh ones (a "restart" of the same app).
    std::string bundleDirectory;
    std::string dataDirectory;
    // Adds the game's key window with a root view controller.
    bool gameWindow = true;
};

class TestEnvironment {
public:
    explicit TestEnvironment(EnvironmentOptions options = {});
    ~TestEnvironment();
    TestEnvironment(const TestEnvironment&) = delete;
    TestEnvironment& operator=(const TestEnvironment&) = delete;

    ProcessContext& context() { return *context_; }
    RunLoop& loop() { return context_->mainLoop(); }
    // Moves virtual time forward, then runs as runUntilIdle does.
    void advance(double seconds) {
        loop().advance(seconds);
        runUntilIdle();
    }
    // Runs due tasks, including those they post, until none is due and the defaults' writer
    // is idle (the completions of the writes they queued have run too).
    size_t runUntilIdle() { return context_->runMainLoopUntilIdle(); }
    // Runs the main loop until `done` holds, waiting at most `timeoutSeconds` of real time
    // for events from other threads.
    bool waitFor(const std::function<bool()>& done, double timeoutSeconds = 10);

    const std::string& bundleDirectory() const { return bundle_; }
    const std::string& dataDirectory() const { return data_; }
    std::string documentsDirectory() const { return context_->documentsDirectory(); }
    // Writes Info.plist with `top` as its top-level dictionary.
    void writeInfoPlist(const Json& top);
    // Writes Info.plist with a "PyxConfig" dictionary.
    void writePyxConfig(const Json& pyxConfig) { writeInfoPlist(Json{{"PyxConfig", pyxConfig}}); }
    void touchBundleFile(const std::string& name);
    void touchDocumentsFile(const std::string& name);
    std::shared_ptr<Window> gameWindow() const { return gameWindow_; }
    // The host view controller's root view, where the SDK lays its views.
    std::shared_ptr<View> hostView() const { return gameWindow_->rootViewController()->view(); }
    HeadlessWebEngine& web() { return *web_; }
    HeadlessURLOpener& apps() { return *apps_; }
    HeadlessReachability& network() { return *network_; }
    SandboxStorefront& store() { return *store_; }
    // The status the process was ended with, if it was.
    std::optional<int> exitStatus() const { return *exitStatus_; }
    // Forgets the status (a test that ends the process more than once).
    void clearExitStatus() { *exitStatus_ = std::nullopt; }

    std::vector<std::string> logLines() const;
    size_t logCount(const std::string& line) const;
    bool logged(const std::string& line) const { return logCount(line) > 0; }
    // True when some line starts with `prefix`.
    bool loggedPrefix(const std::string& prefix) const;
    void clearLog();

private:
    std::string root_;
    std::string bundle_;
    std::string data_;
    bool ownsDirectories_ = true;
    std::shared_ptr<HeadlessWebEngine> web_ = std::make_shared<HeadlessWebEngine>();
    std::shared_ptr<HeadlessURLOpener> apps_ = std::make_shared<HeadlessURLOpener>();
    std::shared_ptr<HeadlessReachability> network_ = std::make_shared<HeadlessReachability>();
    std::shared_ptr<std::optional<int>> exitStatus_ = std::make_shared<std::optional<int>>();
    std::shared_ptr<SandboxStorefront> store_;
    std::shared_ptr<ProcessContext> context_;
    std::shared_ptr<ProcessContext> previous_;
    std::shared_ptr<Window> gameWindow_;
    LogSink previousSink_;
    mutable std::mutex logMutex_;
    std::vector<std::string> log_;
};

// An SDK that has initialised without a backend (the game's own Initconfig keeps the
// request back) and, with `uid`, shows its login page and has logged in as `uid`.
void initialiseSdk(TestEnvironment& env, std::shared_ptr<PyxSDKDelegate> game, int64_t engineId = 2,
                   const OptString& uid = std::nullopt);

// Makes a temporary directory that is removed when the object goes.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// JSON text of `depth` arrays, each the only element of the one around it.
inline std::string nestedJsonArrays(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace lomvex::test
