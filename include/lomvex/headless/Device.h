// The headless device: a stand-in for the phone, for games and tests that run the SDK on
// a desktop machine without a screen.
//
// Creating a Device installs a fresh process context (bundle, data directory, screen,
// main run loop, network session) and gives the game a key window with a root view
// controller, as a game's own start-up would. Destroying it stops the SDK's background
// work and restores whatever was installed before. One Device at a time per process.
//
// The thread that drives the run loop (run, runPending, runUntil) is the main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lomvex/Export.h"

namespace lomvex {
class Application;
}

namespace lomvex::headless {

struct DeviceOptions {
    // The app bundle: Info.plist, the channel marker file and resources.
    std::string bundleDirectory;
    // The app's data container: Documents and Library/Preferences live here.
    std::string dataDirectory;
    // The main screen in points, and its scale.
    double screenWidth = 390;
    double screenHeight = 844;
    double screenScale = 3;
    // Status-bar orientation: 1 portrait, 2 upside down, 3 landscape right, 4 landscape left.
    int statusBarOrientation = 1;
    // Time moves only through advance(): for tests.
    bool virtualClock = false;
    // Replaces every network request's timeout, in seconds.
    std::optional<double> requestTimeout;
};

class LOMVEX_EXPORT Device {
public:
    explicit Device(DeviceOptions options);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The application object, to pass to the SDK's life-cycle methods.
    Application* application();

    // The main run loop.
    void run();
    void stop();
    size_t runPending();
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
    // Posts work to the main thread from any thread.
    void async(std::function<void()> task);
    void asyncAfter(double seconds, std::function<void()> task);

    // Virtual clock only.
    void advance(double seconds);
    size_t runUntilIdle();
    size_t pendingCount() const;
    std::optional<double> nextDelay() const;

    void setStatusBarOrientation(int orientation);

    // The windows and their views, one per line, indented by depth.
    std::string describeViewTree() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lomvex::headless
