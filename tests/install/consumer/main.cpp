// A minimal game built against the installed SDK with C++17: it starts the headless
// device, forwards its launch, and initialises against a backend address that is not
// configured, which must end in OnInitFailed with a transport error.
#include <lomvex/headless/Device.h>
#include <lomvex/lomvex.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

class Game : public lomvex::PyxSDKDelegate {
public:
    std::atomic<int> failures{0};
    std::atomic<long> errorCode{0};
    void OnInitSuccess() override {}
    void OnInitFailed(const lomvex::Json& reply,
                      const std::optional<lomvex::Error>& error) override {
        if (reply.value("code", "") == "1000" && error) errorCode = error->code;
        ++failures;
    }
    void OnLoginSuccess(const lomvex::Json&) override {}
    void OnLoginFailed(const lomvex::Json&) override {}
    void OnPaySuccess(const lomvex::Json&) override {}
    void OnLogoutSuccess() override {}
    void OnChangeAccount() override {}
};

// What the SDK offers besides the manager, used from the installed headers only.
bool publicServices(const std::filesystem::path& root) {
    lomvex::headless::DeviceOptions options;
    options.bundleDirectory = (root / "App.app").string();
    options.dataDirectory = (root / "data").string();
    options.scriptedNetwork = true;
    options.safeAreaTop = 47;
    lomvex::headless::Device device(options);
    bool ok = lomvex::md5("abc") == "900150983cd24fb0d6963f7d28e17f72";
    auto user = std::make_shared<lomvex::SdkUserInfo>();
    user->setUid(std::string("u-1"));
    lomvex::UserInfoCenter::sharedInstance()->setSdkUserInfo(user);
    ok = ok && lomvex::UserInfoCenter::sharedInstance()->sdkUserInfo()->uid() == "u-1";
    // The network as the game's test sets it, heard by a probe and by the monitor.
    device.setNetworkFlags(lomvex::kReachabilityReachable | lomvex::kReachabilityIsWWAN);
    ok = ok && lomvex::PyxNetWork::networkingStatus() == "4G";
    auto monitor = lomvex::TQSDKNetworkReachabilityManager::manager();
    int heard = -2;
    monitor->setReachabilityStatusChangeBlock([&](int status) { heard = status; });
    monitor->startMonitoring();
    device.setNetworkFlags(lomvex::kReachabilityReachable);
    device.runUntil([&] { return heard == lomvex::ZMSDKNetworkReachabilityStatusReachableViaWiFi; },
                    10);
    ok = ok && monitor->isReachableViaWiFi() &&
         monitor->localizedNetworkReachabilityStatusString() == "Reachable via WiFi";
    // Any in-process sender may post the bridge notifications.
    lomvex::postNotification("sdk_change_account");
    device.addProduct("com.example.extra", "1", "Extra");
    // The HUD and its ring over the SDK's host view, as the SDK uses them.
    auto hud = lomvex::ZJProgressHUD::showAddedToHostView();
    ok = ok && hud && hud->isShown() && hud->ring();
    if (hud) {
        hud->setText(std::string("Saving"));
        hud->setSquare(true);
        hud->setSpinnerColor(lomvex::Color{1, 0, 0, 1});
        hud->showSuccessWithStatus("Saved", false);
        ok = ok && hud->subMode() == 1 && hud->text() == "Saved" &&
             hud->ring()->spinnerColor() == lomvex::Color{1, 0, 0, 1};
        bool hidden = false;
        hud->hideAfterDelay(0.1, [&] { hidden = true; });
        device.runUntil([&] { return hidden; }, 10);
        ok = ok && hidden && !hud->isShown();
    }
    ok = ok && !lomvex::zj_gifWithData(std::string("not an image")) &&
         !lomvex::zj_gifImageNamed("missing");
    if (!ok) std::fprintf(stderr, "consumer: the public services did not answer as expected\n");
    return ok;
}

}  // namespace

int main() {
    if (lomvexVersionNumber != 1.0 ||
        std::strcmp(reinterpret_cast<const char*>(lomvexVersionString),
                    "@(#)PROGRAM:lomvex  PROJECT:lomvex-1\n") != 0) {
        std::fprintf(stderr, "consumer: wrong version symbols\n");
        return 1;
    }
    char pattern[] = "/tmp/lomvex-consumer.XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "App.app");
    std::filesystem::create_directories(root / "data");

    lomvex::setLogSink([](const std::string&) {});
    int status = 1;
    {
        lomvex::headless::DeviceOptions options;
        options.bundleDirectory = (root / "App.app").string();
        options.dataDirectory = (root / "data").string();
        lomvex::headless::Device device(options);
        auto game = std::make_shared<Game>();
        auto sdk = lomvex::PyxSDKManager::sharedInstance();
        if (!sdk->didFinishLaunchingWithOptions(device.application(), lomvex::Json::object()))
            return 1;
        sdk->sdkInitDelegate(game);
        device.runUntil([&] { return game->failures > 0; }, 30);
        // No "domain": the address begins with "(null)", an unsupported URL.
        if (game->failures > 0 && game->errorCode == -1002 && !sdk->isInitSuccess()) status = 0;
    }
    if (status == 0 && !publicServices(root)) status = 1;
    lomvex::setLogSink(nullptr);
    std::filesystem::remove_all(root);
    if (status != 0) std::fprintf(stderr, "consumer: initialisation did not fail as expected\n");
    return status;
}
