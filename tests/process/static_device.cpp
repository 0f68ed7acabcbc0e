// A game that keeps its device in a namespace-scope static and returns from main once the
// SDK is initialised, leaving the device to the static destructors while the SDK's threads
// (the defaults' writer, the backend client, the global queue) may still be at work.
// Usage: lomvex-static-device BASE_URL WORK_DIRECTORY; exits 0 once initialised, 2 when
// initialisation failed; a run that hangs ends with SIGALRM after a minute. A Shutdown test
// runs it many times.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "lomvex/PyxSDKManager.h"
#include "lomvex/headless/Device.h"

namespace {

std::unique_ptr<lomvex::headless::Device> device;

struct Game final : lomvex::PyxSDKDelegate {
    std::atomic<int> heard{0};
    std::atomic<bool> initialised{false};
    void OnInitSuccess() override {
        initialised = true;
        ++heard;
    }
    void OnInitFailed(const lomvex::Json&, const std::optional<lomvex::Error>&) override {
        ++heard;
    }
    void OnLoginSuccess(const lomvex::Json&) override {}
    void OnLoginFailed(const lomvex::Json&) override {}
    void OnPaySuccess(const lomvex::Json&) override {}
    void OnLogoutSuccess() override {}
    void OnChangeAccount() override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    // A run that hangs (in its exit, say) ends with SIGALRM.
    alarm(60);
    const std::string base = argv[1], work = argv[2], bundle = work + "/Game.app";
    mkdir(work.c_str(), 0755);
    mkdir(bundle.c_str(), 0755);
    std::ofstream(bundle + "/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>PyxConfig</key><dict><key>AppId</key><string>10001</string>"
           "<key>ClientKey</key><string>sandbox-client-key</string><key>domain</key><string>"
        << base << "</string></dict></dict></plist>\n";
    lomvex::headless::DeviceOptions options;
    options.bundleDirectory = bundle;
    options.dataDirectory = work + "/data";
    device = std::make_unique<lomvex::headless::Device>(options);
    auto sdk = lomvex::PyxSDKManager::sharedInstance();
    sdk->didFinishLaunchingWithOptions(device->application(), lomvex::Json::object());
    auto game = std::make_shared<Game>();
    sdk->sdkInitDelegate(game);
    device->runUntil([&] { return game->heard > 0; }, 20);
    return game->initialised ? 0 : 2;
}
