// The real web engine: one bridge message from the page's postMessage to the observers
// having run, beside the headless engine's figure in the same run; the time from
// sdkLogin to the login page's load finished (the first page right after initialisation,
// and pages built again); and the engine's memory with the SDK's pages opened and closed
// and over many page rebuilds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Sandbox.h"
#include "lomvex/GameRecords.h"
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
    std::atomic<bool> loggedIn{false};
    std::atomic<bool> paid{false};
    void OnInitSuccess() override { initialised = true; }
    void OnInitFailed(const Json&, const std::optional<lomvex::Error>&) override {}
    void OnLoginSuccess(const Json&) override { loggedIn = true; }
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

    // Initialised, no page yet.
    bool initialise() {
        std::string why;
        if (!lomvex::desktop::DesktopHost::available(&why) || !backend.start()) return false;
        std::filesystem::create_directories(root.path() + "/Game.app");
        std::ofstream(root.path() + "/Game.app/Info.plist")
            << lomvex::serializePropertyList({{"PyxConfig",
                                               {{"AppId", "10001"},
                                                {"ClientKey", "sandbox-client-key"},
                                                {"domain", backend.baseUrl()}}}},
                                             lomvex::PlistFormat::Xml);
        lomvex::headless::DeviceOptions options;
        options.bundleDirectory = root.path() + "/Game.app";
        options.dataDirectory = root.path() + "/data";
        host = std::make_unique<lomvex::desktop::DesktopHost>(options);
        loginPage = backend.baseUrl() + "/sdktools/login.aspx";
        auto sdk = lomvex::PyxSDKManager::sharedInstance();
        sdk->sdkInitDelegate(game);
        return host->device().runUntil([&] { return game->initialised.load(); }, 20);
    }
    bool start() {
        if (!initialise()) return false;
        lomvex::PyxSDKManager::sharedInstance()->sdkLogin();
        return host->waitForPage(loginPage, 20);
    }
    // Runs the loop for `seconds` (the engine's events, its processes settling).
    void idle(double seconds) {
        host->device().runUntil([] { return false; }, seconds);
    }
    bool click(const std::string& page, const std::string& selector) {
        return host
            ->evaluateInPage(
                page, "document.querySelector(" + Json(selector).dump() + ").click(); true", 10)
            .has_value();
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
                               "; ++i) window.webkit.messageHandlers.ios.postMessage(" +
                               Json(kBody).dump() + "); true";
    for (auto _ : state) {
        const size_t target = heard + kBatch;
        const auto start = Clock::now();
        real.host->evaluateInPage(real.loginPage, script, 0.0);
        if (!real.host->device().runUntil([&] { return heard >= target; }, 20))
            return state.SkipWithError("the messages did not arrive");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() /
                               kBatch);
        // The callback replies queued by the messages.
        real.host->device().runUntil([] { return false; }, 0.0);
    }
    state.counters["web_processes_MB"] =
        double(lomvex::desktop::DesktopHost::webProcessResidentBytes()) / 1e6;
}
BENCHMARK(RealEngineBridgeMessage)
    ->Name("RealEngineBridgeMessage")
    ->UseManualTime()
    ->Iterations(30)
    ->Repetitions(3);

// The same message in the headless engine, delivered the same way (to the page's handler).
void HeadlessBridgeMessage(benchmark::State& state) {
    lomvex::test::TestEnvironment env;
    auto view = lomvex::LoginView::sharedInstance()->initWithFrame(2);
    auto page = view->webview();
    size_t heard = 0;
    env.context().notificationCenter().addObserver("sdk_login_success",
                                                   [&](const lomvex::Notification&) { ++heard; });
    const Json body(kBody);
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) env.web().postMessage(*page, "ios", body);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() /
                               kBatch);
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
        if (!real.host->waitForPage(real.loginPage, 20))
            return state.SkipWithError("the page did not load");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["web_processes_MB"] =
        double(lomvex::desktop::DesktopHost::webProcessResidentBytes()) / 1e6;
}
BENCHMARK(LoginPageLoad)
    ->Name("SdkLoginToLoginPageLoaded")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3);

// The game's first page: sdkLogin once the game heard OnInitSuccess and then let the loop
// run for the argument's milliseconds (0: at once; against the loopback sandbox the
// initialisation takes a millisecond, far less than the engine needs to start its
// processes, which the host does from its construction on), to the login page's load
// finished. Only the first run in a process meets an engine that never ran a page: run
// each argument alone for its figure (--benchmark_filter=SdkLoginFirstPage/0).
void FirstLoginPage(benchmark::State& state) {
    for (auto _ : state) {
        RealGame real;
        if (!real.initialise()) return state.SkipWithError("no desktop host here (no display?)");
        real.idle(double(state.range(0)) / 1000);
        const auto start = Clock::now();
        lomvex::PyxSDKManager::sharedInstance()->sdkLogin();
        if (!real.host->waitForPage(real.loginPage, 20))
            return state.SkipWithError("the page did not load");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(FirstLoginPage)
    ->Name("SdkLoginFirstPage")
    ->Arg(0)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1);

// The engine's processes' resident memory: the login, recharge and pop-up pages each
// opened and closed once (the player logs in, cancels a payment, closes a notice), then 60
// rebuilds of the login page, as after logouts. The loop runs a few seconds before each
// figure is read, so that what the engine releases late is released.
void EngineMemory(benchmark::State& state) {
    constexpr double kSettle = 3;
    for (auto _ : state) {
        RealGame real;
        if (!real.start()) return state.SkipWithError("no desktop host here (no display?)");
        auto sdk = lomvex::PyxSDKManager::sharedInstance();
        real.host->evaluateInPage(real.loginPage,
                                  "document.getElementById('account').value = 'demo';"
                                  "document.getElementById('password').value = 'demo123'; true");
        real.click(real.loginPage, "#login-button");
        if (!real.host->device().runUntil([&] { return real.game->loggedIn.load(); }, 10))
            return state.SkipWithError("the login did not succeed");

        lomvex::GameRoleData role;
        role.setServerId("s1");
        role.setRoleId("r-1");
        lomvex::OrderInfo order;
        order.setCpOrderID("CP-7");
        order.setGoodsID("web.gift.30");
        order.setAmount("30");
        order.setPayCount(1);
        sdk->SdkShowRecharge(role, order);
        const std::string cashier = real.backend.baseUrl() + "/pay/cashier.aspx";
        if (!real.host->waitForPage(cashier, 20))
            return state.SkipWithError("the recharge page did not load");
        real.click(cashier, "#close");

        const std::string notice = real.backend.baseUrl() + "/sdktools/notice.aspx";
        const Json schedule = {{"show", true}, {"url", notice}, {"seconds", {1}}};
        real.host->device().postToPage(
            real.loginPage,
            Json{{"methodName", "show_cp_article"}, {"params", schedule.dump()}}.dump());
        if (!real.host->waitForPage(notice, 20))
            return state.SkipWithError("the pop-up page did not load");
        real.click(notice, "#close");
        real.idle(kSettle);
        const auto opened = lomvex::desktop::DesktopHost::engineProcessMemory();

        sdk->sdkLogout();
        for (int i = 0; i < 60; ++i) {
            lomvex::LoginView::sharedInstance()->webview()->removeFromSuperview();
            sdk->setIsLoginFlag(false);
            sdk->sdkLogin();
            if (!real.host->waitForPage(real.loginPage, 20))
                return state.SkipWithError("the page did not load");
        }
        real.idle(kSettle);
        const auto rebuilt = lomvex::desktop::DesktopHost::engineProcessMemory();
        // Resident: the engine's libraries counted in each of its processes. Proportional:
        // each shared page divided among the processes sharing it (the game's own process
        // maps the same libraries). Private: what only the engine's processes hold.
        const auto mb = [](size_t bytes) { return double(bytes) / 1e6; };
        state.counters["pages_opened_closed_MB"] = mb(opened.resident);
        state.counters["after_60_rebuilds_MB"] = mb(rebuilt.resident);
        if (opened.resident == 0) return state.SkipWithError("the engine's memory cannot be read");
        state.counters["growth_pct"] =
            100 * (mb(rebuilt.resident) - mb(opened.resident)) / mb(opened.resident);
        state.counters["proportional_MB"] = mb(opened.proportional);
        state.counters["proportional_rebuilt_MB"] = mb(rebuilt.proportional);
        state.counters["private_MB"] = mb(opened.unshared);
        state.counters["private_rebuilt_MB"] = mb(rebuilt.unshared);
    }
}
BENCHMARK(EngineMemory)
    ->Name("EngineMemory")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);

}  // namespace
