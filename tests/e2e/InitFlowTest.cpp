// Whole initialisation flows as a game sees them: the public headless device, the real
// clock and the sandbox over loopback HTTP.
#include <gtest/gtest.h>

#include <lomvex/headless/Device.h>
#include <lomvex/lomvex.h>

#include <filesystem>
#include <fstream>

#include "Sandbox.h"
#include "platform/foundation/PropertyList.h"
#include "support/RecordingDelegate.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

// Fixture for end-to-end init runs against a sandbox backend started in SetUp. It writes a bundle
// whose Info.plist points the config's domain at the sandbox's base URL, plus an empty file named
// pyx_1_20_30, and routes log lines into lines under linesMutex. options() builds device options
// over the bundle and data directories. Each test creates headless devices from those options and
// runs them until the recording delegate sees the expected callbacks.
struct InitFlow : ::testing::Test {
    sandbox::Sandbox backend;
    test::TemporaryDirectory root;
    std::string bundle = root.path() + "/Game.app";
    std::string data = root.path() + "/data";
    std::vector<std::string> lines;
    std::mutex linesMutex;
    LogSink previousSink;

    void SetUp() override {
        // An ASSERT inside SetUp ends the test here if the sandbox cannot start.
        ASSERT_TRUE(backend.start());
        std::filesystem::create_directories(bundle);
        std::ofstream(bundle + "/Info.plist") << serializePropertyList(
            {{"PyxConfig", {{"AppId", "10001"}, {"domain", backend.baseUrl()}}}}, PlistFormat::Xml);
        std::ofstream(bundle + "/pyx_1_20_30").close();
        previousSink = setLogSink([this](const std::string& line) {
            std::lock_guard lock(linesMutex);
            lines.push_back(line);
        });
    }
    // Restoring the previous sink stops the lambda, which captures this, from being called after
    // the fixture is gone.
    void TearDown() override { setLogSink(std::move(previousSink)); }

    headless::DeviceOptions options() {
        headless::DeviceOptions o;
        o.bundleDirectory = bundle;
        o.dataDirectory = data;
        o.requestTimeout = 2;
        return o;
    }
};

TEST_F(InitFlow, TheChannelNamedByTheBackendWinsOnEveryLaterLaunch) {
    {
        // Only this first launch calls didFinishLaunchingWithOptions; the second block goes
        // straight to sdkInitDelegate.
        headless::Device device(options());
        auto game = std::make_shared<test::RecordingDelegate>();
        auto sdk = PyxSDKManager::sharedInstance();
        EXPECT_TRUE(sdk->didFinishLaunchingWithOptions(device.application(), Json::object()));
        sdk->sdkInitDelegate(game);
        ASSERT_TRUE(device.runUntil([&] { return game->count("OnInitSuccess") == 1; }, 20));
        EXPECT_EQ(
            Json::parse(backend.requestsTo(sandbox::Sandbox::kInitPath).at(0).body)["alliance"],
            "30");
    }
    // The next launch is a new process over the same data directory.
    backend.clearRequests();
    {
        headless::Device device(options());
        auto game = std::make_shared<test::RecordingDelegate>();
        auto sdk = PyxSDKManager::sharedInstance();
        // A new device over the same data directory must start with the shared SDK not yet
        // initialised.
        EXPECT_FALSE(sdk->isInitSuccess());
        sdk->sdkInitDelegate(game);
        ASSERT_TRUE(device.runUntil([&] { return game->count("OnInitSuccess") == 1; }, 20));
        // The alliance sent now differs from the first launch's, so the value named by the backend
        // has been kept in the data directory.
        EXPECT_EQ(
            Json::parse(backend.requestsTo(sandbox::Sandbox::kInitPath).at(0).body)["alliance"],
            "88");
        EXPECT_EQ(PyxConfig::sharedInstance()->promoteType(), "3");
    }
}

TEST_F(InitFlow, ABackendThatRecoversIsReachedByTheRetry) {
    backend.setFault(sandbox::Fault::Http500);
    auto withVirtualTime = options();
    // The virtual clock lets the test read the pending retry delay and advance past it without
    // waiting.
    withVirtualTime.virtualClock = true;
    headless::Device device(withVirtualTime);
    auto game = std::make_shared<test::RecordingDelegate>();
    auto sdk = PyxSDKManager::sharedInstance();
    sdk->sdkInitDelegate(game);
    ASSERT_TRUE(device.runUntil([&] { return game->count("OnInitFailed") == 1; }, 20));
    // The fault is cleared before the retry fires, so the retried request succeeds.
    backend.setFault(sandbox::Fault::None);
    // The retry comes 3 seconds after the failure, on the main queue.
    ASSERT_TRUE(device.runUntil([&] { return device.nextDelay().has_value(); }, 20));
    EXPECT_DOUBLE_EQ(*device.nextDelay(), 3.0);
    device.advance(3);
    ASSERT_TRUE(device.runUntil([&] { return game->count("OnInitSuccess") == 1; }, 20));
    EXPECT_EQ(game->methods(), (std::vector<std::string>{"OnInitFailed", "OnInitSuccess"}));
    EXPECT_EQ(game->calls()[0].argument, (Json{{"status", 0}, {"msg", "internal server error"}}));
    // Two init requests: the one that got the 500 and the retry.
    EXPECT_EQ(backend.requestsTo(sandbox::Sandbox::kInitPath).size(), 2u);
}

}  // namespace
}  // namespace lomvex
