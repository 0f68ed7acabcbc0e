// The real web engine: one bridge message from the page's postMessage to the observers
// having run, beside the headless engine's figure in the same run; the time from
// sdkLogin to the login page's load finished; and the engine's memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Sandbox.h"
#include "lomvex/PyxSDKManager.h"
#include "lomvex/desktop/DesktopHost.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/PropertyList.h"
#include "support/TestEnvironment.h"
#include "web/LoginView.h"

namespace {

using lomvex::Json;
using Clock = std::chrono::steady_clock;

const std::string kBody =
    R"({"methodName":"sdk_login_success","params":"{\"uid\":\"100001\",\"token\":\"t-100001-2BB16029-3B42-4306-8EAA-17001B760F69\"}","callback":"onLoginDone"})";

class Quiet : public lomvex::PyxSDKDelegate {
public:
    std::atomic<bool> initialised{false};
    void OnInitSuccess() override { initialised = true; }
    void OnInitFailed(const Json&, const std::optional<lomvex::Error>&) override {}
    void OnLoginSuccess(const Json&) override {}
    void OnLoginFailed(const Json&) override {}
    void OnPaySuccess(const Json&) override {}
    void OnLogoutSuccess() override {}
    void OnChangeAccount() override {}
};

// A game on the desktop host, initialised against a sandbox, with its login page loaded.
struct RealGame {
    lomvex::sandbox::Sandbox backend;
    lomvex::test::TemporaryDirectory root;
    std::unique_ptr<lomvex::desktop::DesktopHost> host;
    std::shared_ptr<Quiet> game = std::make_shared<Quiet>();
    std::string loginPage;

    bool start() {
        std::string why;
        if (!lomvex::desktop::DesktopHost::available(&why) || !backend.start()) return false;
        std::filesystem::create_directories(root.path() + "/Game.app");
        std::ofstream(root.path() + "/Game.app/Info.plist") << lomvex::serializePropertyList(
            {{"PyxConfig", {{"AppId", "10001"}, {"domain", backend.baseUrl()}}}}, lomvex::PlistFormat::Xml);
        lomvex::headless::DeviceOptions options;
        options.bundleDirectory = root.path() + "/Game.app";
        options.dataDirectory = root.path() + "/data";
        host = std::make_unique<lomvex::desktop::DesktopHost>(options);
        loginPage = backend.baseUrl() + "/sdktools/login.aspx";
        auto sdk = lomvex::PyxSDKManager::sharedInstance();
        sdk->sdkInitDelegate(game);
        if (!host->device().runUntil([&] { return game->initialised.load(); }, 20)) return false;
        sdk->sdkLogin();
        return host->waitForPage(loginPage, 20);
    }
};

constexpr int kBatch = 100;

void RealEngineBridgeMessage(benchmark::State& state) {
    RealGame real;
    if (!real.start()) return state.SkipWithError("no desktop host here (no display?)");
    size_t heard = 0;
    lomvex::ProcessContext::current().notificationCenter().addObserver(
        "sdk_login_success", [&](const lomvex::Notification&) { ++heard; });
    // The page posts a batch in one turn of its script; each message's time is the
    // batch's from the start of the script to the last observer, over the batch.
    const std::string script = "for (var i = 0; i < " + std::to_string(kBatch) +
                               "; ++i) window.webkit.messageHandlers.ios.postMessage(" + Json(kBody).dump() +
                               "); true";
    for (auto _ : state) {
        const size_t target = heard + kBatch;
        const auto start = Clock::now();
        real.host->evaluateInPage(real.loginPage, script, 0.0);
        if (!real.host->device().runUntil([&] { return heard >= target; }, 20))
            return state.SkipWithError("the messages did not arrive");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kBatch);
        // The callback replies queued by the messages.
        real.host->device().runUntil([] { return false; }, 0.0);
    }
    state.counters["web_processes_MB"] = double(lomvex::desktop::DesktopHost::webProcessResidentBytes()) / 1e6;
}
BENCHMARK(RealEngineBridgeMessage)->Name("RealEngineBridgeMessage")->UseManualTime()->Iterations(30)->Repetitions(3);

// The same message in the headless engine, delivered the same way (to the page's handler).
void HeadlessBridgeMessage(benchmark::State& state) {
    lomvex::test::TestEnvironment env;
    auto view = lomvex::LoginView::sharedInstance()->initWithFrame(2);
    auto page = view->webview();
    size_t heard = 0;
    env.context().notificationCenter().addObserver("sdk_login_success", [&](const lomvex::Notification&) { ++heard; });
    const Json body(kBody);
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) env.web().postMessage(*page, "ios", body);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kBatch);
        state.PauseTiming();
        env.runUntilIdle();
        state.ResumeTiming();
    }
    if (heard != size_t(state.iterations()) * kBatch) state.SkipWithError("observers did not run");
}
BENCHMARK(HeadlessBridgeMessage)
    ->Name("RealEngineBridgeMessage/baseline")
    ->UseManualTime()
    ->Iterations(30)
    ->Repetitions(3);

void LoginPageLoad(benchmark::State& state) {
    RealGame real;
    if (!real.start()) return state.SkipWithError("no desktop host here (no display?)");
    auto sdk = lomvex::PyxSDKManager::sharedInstance();
    for (auto _ : state) {
        // As after a logout: the old page leaves the screen and the next sdkLogin builds a
        // new one.
        lomvex::LoginView::sharedInstance()->webview()->removeFromSuperview();
        sdk->setIsLoginFlag(false);
        const auto start = Clock::now();
        sdk->sdkLogin();
        if (!real.host->waitForPage(real.loginPage, 20)) return state.SkipWithError("the page did not load");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["web_processes_MB"] = double(lomvex::desktop::DesktopHost::webProcessResidentBytes()) / 1e6;
}
BENCHMARK(LoginPageLoad)
    ->Name("SdkLoginToLoginPageLoaded")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3);

}  // namespace
