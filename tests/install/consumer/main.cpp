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
    void OnInitFailed(const lomvex::Json& reply, const std::optional<lomvex::Error>& error) override {
        if (reply.value("code", "") == "1000" && error) errorCode = error->code;
        ++failures;
    }
    void OnLoginSuccess(const lomvex::Json&) override {}
    void OnLoginFailed(const lomvex::Json&) override {}
    void OnPaySuccess(const lomvex::Json&) override {}
    void OnLogoutSuccess() override {}
    void OnChangeAccount() override {}
};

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
        if (!sdk->didFinishLaunchingWithOptions(device.application(), lomvex::Json::object())) return 1;
        sdk->sdkInitDelegate(game);
        device.runUntil([&] { return game->failures > 0; }, 30);
        // No "domain": the address begins with "(null)", an unsupported URL.
        if (game->failures > 0 && game->errorCode == -1002 && !sdk->isInitSuccess()) status = 0;
    }
    lomvex::setLogSink(nullptr);
    std::filesystem::remove_all(root);
    if (status != 0) std::fprintf(stderr, "consumer: initialisation did not fail as expected\n");
    return status;
}
