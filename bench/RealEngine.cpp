// The real web engine, the SDK against the bare engine (bench/bare, WebKitGTK alone, run as
// a child with the same sandbox page) in the same run, each pair alternating so that both
// see the machine in the same state:
//   SdkLoginFirstPage          a fresh process: from making the host (which makes the
//                              engine's context) to the login page's load finished, the game
//                              initialising at once and calling sdkLogin at OnInitSuccess;
//                              limit: the bare engine's cold start in a fresh process
//   SdkLoginToLoginPageLoaded  sdkLogin to the login page's load finished, the page built
//                              again (as after a logout); limit: the bare engine loading the
//                              page again in a new view (bare_reload_us: in the same view)
//   RealEngineBridgeMessage    a bridge round trip: the login page posts "sdk_login_success",
//                              the SDK handles it and answers the page's callback, the page
//                              sees the answer (timed by the page over a chain of them);
//                              limit: the same with a bare handler that answers at once
//   SdkLoginReadyPage          with the login page loaded ahead: sdkLogin to the page ready
//                              (its load finished and heard by the SDK); limit: one frame
//   EngineMemory               the engine's processes' memory with the SDK's pages opened
//                              and closed, and over many page rebuilds
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ChildProcess.h"
#include "EngineChild.h"
#include "RoundTripScript.h"
#include "Sandbox.h"
#include "lomvex/GameRecords.h"
#include "lomvex/Log.h"
#include "lomvex/PyxSDKManager.h"
#include "lomvex/desktop/DesktopHost.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/PropertyList.h"
#include "support/TestEnvironment.h"
#include "web/LoginView.h"

namespace {

using lomvex::Json;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Quiet : public lomvex::PyxSDKDelegate {
public:
    std::atomic<bool> initialised{false};
    std::atomic<bool> loggedIn{false};
    void OnInitSuccess() override { initialised = true; }
    void OnInitFailed(const Json&, const std::optional<lomvex::Error>&) override {}
    void OnLoginSuccess(const Json&) override { loggedIn = true; }
    void OnLoginFailed(const Json&) override {}
    void OnPaySuccess(const Json&) override {}
    void OnLogoutSuccess() override {}
    void OnChangeAccount() override {}
};

// The backend of every benchmark here, and of the children they start.
lomvex::sandbox::Sandbox& backend() {
    static auto* sandbox = [] {
        auto* s = new lomvex::sandbox::Sandbox();
        if (!s->start()) std::abort();
        return s;
    }();
    return *sandbox;
}

// A game on the desktop host against the backend at `base`.
struct RealGame {
    std::string base;
    lomvex::test::TemporaryDirectory root;
    std::unique_ptr<lomvex::desktop::DesktopHost> host;
    std::shared_ptr<Quiet> game = std::make_shared<Quiet>();
    std::string loginPage;

    // The app's bundle written, no host yet.
    explicit RealGame(std::string baseUrl) : base(std::move(baseUrl)) {
        std::filesystem::create_directories(root.path() + "/Game.app");
        std::ofstream(root.path() + "/Game.app/Info.plist") << lomvex::serializePropertyList(
            {{"PyxConfig",
              {{"AppId", "10001"}, {"ClientKey", "sandbox-client-key"}, {"domain", base}}}},
            lomvex::PlistFormat::Xml);
    }

    // The host made, no initialisation yet.
    bool make(bool loginPageAhead = false) {
        std::string why;
        if (!lomvex::desktop::DesktopHost::available(&why)) return false;
        lomvex::headless::DeviceOptions options;
        options.bundleDirectory = root.path() + "/Game.app";
        options.dataDirectory = root.path() + "/data";
        options.loginPageAhead = loginPageAhead;
        host = std::make_unique<lomvex::desktop::DesktopHost>(options);
        loginPage = base + "/sdktools/login.aspx";
        return true;
    }
    bool initialise(bool loginPageAhead = false) {
        if (!host && !make(loginPageAhead)) return false;
        lomvex::PyxSDKManager::sharedInstance()->sdkInitDelegate(game);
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
    // The address the login page was loaded with (its query included).
    std::string loginAddress() const {
        for (const auto& address : host->pageAddresses())
            if (address.rfind(loginPage, 0) == 0) return address;
        return loginPage;
    }
};

// The bare engine's program.
std::string bareProgram() {
    return LOMVEX_BARE_ENGINE;
}

// The login page's address as the bare engine loads it for a cold start: the SDK's form.
std::string bareLoginAddress() {
    return backend().baseUrl() +
           "/sdktools/login.aspx?plat=ios&app_id=10001&deviceid=bare&devicename=bare"
           "&promotion_type=(null)&promotion_id=(null)&alliance=(null)";
}

// A bare engine serving figures: its page loaded once.
struct BareEngine {
    lomvex::test::TemporaryDirectory data;
    lomvex::bench::ChildProcess child;
    explicit BareEngine(const std::string& address)
        : child({bareProgram(), "--serve", address, data.path()}) {}
    bool ready(std::string* why) {
        if (!child.running()) {
            *why = "the bare engine " + bareProgram() + " cannot be started";
            return false;
        }
        auto line = child.readLine(60);
        if (line && *line == "ready") return true;
        *why = "the bare engine did not load the page: " + line.value_or("(no answer)");
        return false;
    }
    std::optional<double> figure(const std::string& command, const std::string& key,
                                 std::string* why) {
        if (!child.writeLine(command)) {
            *why = "the bare engine is gone";
            return std::nullopt;
        }
        return child.readFigure(key, 60, why);
    }
};

// A fresh process's cold figure, in seconds: the program `arguments` prints "<key> <us>".
std::optional<double> coldChild(const std::vector<std::string>& arguments, const std::string& key,
                                std::string* why) {
    lomvex::bench::ChildProcess child(arguments);
    if (!child.running()) {
        *why = "cannot start " + arguments.front();
        return std::nullopt;
    }
    auto us = child.readFigure(key, 60, why);
    child.wait();
    if (!us) return std::nullopt;
    return *us / 1e6;
}

std::string selfProgram() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// The SDK's first page in a fresh process against the bare engine's, alternating which
// starts first.
void FirstLoginPage(benchmark::State& state) {
    static int turn = 0;
    double bare = 0, login = 0;
    for (auto _ : state) {
        std::string why;
        std::optional<double> sdkSeconds, bareSeconds;
        lomvex::test::TemporaryDirectory bareData;
        auto runSdk = [&] {
            lomvex::bench::ChildProcess child({selfProgram(), "--sdk-cold", backend().baseUrl()});
            sdkSeconds = child.readFigure("cold_us", 60, &why);
            if (auto us = child.readFigure("login_us", 5, &why)) login += *us / 1e6;
            child.wait();
            if (sdkSeconds) *sdkSeconds /= 1e6;
        };
        auto runBare = [&] {
            bareSeconds = coldChild({bareProgram(), "--cold", bareLoginAddress(), bareData.path()},
                                    "cold_us", &why);
        };
        if (turn++ % 2 == 0) {
            runSdk();
            if (sdkSeconds) runBare();
        } else {
            runBare();
            if (bareSeconds) runSdk();
        }
        if (!sdkSeconds || !bareSeconds) return state.SkipWithError(why.c_str());
        state.SetIterationTime(*sdkSeconds);
        bare += *bareSeconds;
    }
    const double n = double(state.iterations());
    state.counters["limit_us"] = bare / n * 1e6;
    state.counters["sdkLogin_to_loaded_ms"] = login / n * 1e3;
}
BENCHMARK(FirstLoginPage)
    ->Name("SdkLoginFirstPage")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9);

void LoginPageLoad(benchmark::State& state) {
    RealGame real(backend().baseUrl());
    if (!real.start()) return state.SkipWithError("no desktop host here (no display?)");
    BareEngine bareEngine(real.loginAddress());
    std::string why;
    if (!bareEngine.ready(&why)) return state.SkipWithError(why.c_str());
    auto sdk = lomvex::PyxSDKManager::sharedInstance();
    double bare = 0, reload = 0;
    int turn = 0;
    for (auto _ : state) {
        auto runSdk = [&]() -> std::optional<double> {
            // As after a logout: the old page leaves the screen and the next sdkLogin builds
            // a new one.
            lomvex::LoginView::sharedInstance()->webview()->removeFromSuperview();
            sdk->setIsLoginFlag(false);
            const auto start = Clock::now();
            sdk->sdkLogin();
            if (!real.host->waitForPage(real.loginPage, 20)) return std::nullopt;
            return secondsSince(start);
        };
        std::optional<double> sdkSeconds, bareUs;
        if (turn++ % 2 == 0) {
            sdkSeconds = runSdk();
            bareUs = bareEngine.figure("warm", "warm_us", &why);
        } else {
            bareUs = bareEngine.figure("warm", "warm_us", &why);
            sdkSeconds = runSdk();
        }
        if (!sdkSeconds) return state.SkipWithError("the page did not load");
        if (!bareUs) return state.SkipWithError(why.c_str());
        // For reference: the bare engine loading the page again in the view it has.
        const auto reloadUs = bareEngine.figure("reload", "reload_us", &why);
        if (!reloadUs) return state.SkipWithError(why.c_str());
        state.SetIterationTime(*sdkSeconds);
        bare += *bareUs;
        reload += *reloadUs;
    }
    state.counters["limit_us"] = bare / double(state.iterations());
    state.counters["bare_reload_us"] = reload / double(state.iterations());
}
BENCHMARK(LoginPageLoad)
    ->Name("SdkLoginToLoginPageLoaded")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(5);

constexpr int kTrips = 100;

void RealEngineBridgeMessage(benchmark::State& state) {
    RealGame real(backend().baseUrl());
    if (!real.start()) return state.SkipWithError("no desktop host here (no display?)");
    BareEngine bareEngine(real.loginAddress());
    std::string why;
    if (!bareEngine.ready(&why)) return state.SkipWithError(why.c_str());
    size_t heard = 0;
    lomvex::ProcessContext::current().notificationCenter().addObserver(
        "sdk_login_success", [&](const lomvex::Notification&) { ++heard; });
    const std::string script = lomvex::bench::roundTripScript(kTrips);
    auto runSdk = [&]() -> std::optional<double> {
        const size_t target = heard + kTrips;
        real.host->evaluateInPage(real.loginPage, script, 10);
        if (!real.host->device().runUntil([&] { return heard >= target; }, 30)) return std::nullopt;
        // The last answer is on its way to the page, ahead of this question.
        for (int i = 0; i < 100; ++i) {
            auto text =
                real.host->evaluateInPage(real.loginPage, lomvex::bench::kRoundTripResult, 10);
            const Json value = text ? Json::parse(*text, nullptr, false) : Json();
            if (value.is_string() && value != "undefined")
                return std::atof(value.get<std::string>().c_str()) / 1e6;
        }
        return std::nullopt;
    };
    double bare = 0;
    int turn = 0;
    for (auto _ : state) {
        std::optional<double> sdkSeconds, bareUs;
        const std::string command = "trip " + std::to_string(kTrips);
        if (turn++ % 2 == 0) {
            sdkSeconds = runSdk();
            bareUs = bareEngine.figure(command, "trip_us", &why);
        } else {
            bareUs = bareEngine.figure(command, "trip_us", &why);
            sdkSeconds = runSdk();
        }
        if (!sdkSeconds) return state.SkipWithError("the round trips did not complete");
        if (!bareUs) return state.SkipWithError(why.c_str());
        state.SetIterationTime(*sdkSeconds);
        bare += *bareUs;
    }
    state.counters["limit_us"] = bare / double(state.iterations());
}
BENCHMARK(RealEngineBridgeMessage)
    ->Name("RealEngineBridgeMessage")
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(5);

// With the login page loaded ahead (DeviceOptions::loginPageAhead): a fresh host,
// initialised, its hidden login page loaded; then sdkLogin to the page ready to use (its
// load finished and the SDK's navigation delegate told so). Limit: one frame at 60 Hz.
void ReadyLoginPage(benchmark::State& state) {
    constexpr double kFrame = 1.0 / 60;
    double call = 0;
    for (auto _ : state) {
        RealGame real(backend().baseUrl());
        if (!real.initialise(/*loginPageAhead=*/true))
            return state.SkipWithError("no desktop host here (no display?)");
        if (!real.host->waitForPage(real.loginPage, 20))
            return state.SkipWithError("the login page was not loaded ahead");
        real.idle(0.2);
        std::atomic<int> finished{0};
        auto previous = lomvex::setLogSink([&](const std::string& line) {
            if (line.rfind("网页导航加载完毕", 0) == 0) ++finished;
        });
        const auto start = Clock::now();
        lomvex::PyxSDKManager::sharedInstance()->sdkLogin();
        call += secondsSince(start);
        const bool ready = real.host->device().runUntil(
            [&] { return finished.load() > 0 && real.host->waitForPage(real.loginPage, 0); }, 5);
        const double seconds = secondsSince(start);
        lomvex::setLogSink(previous);
        if (!ready) return state.SkipWithError("the page loaded ahead was not shown ready");
        state.SetIterationTime(seconds);
    }
    state.counters["limit_us"] = kFrame * 1e6;
    state.counters["sdkLogin_call_us"] = call / double(state.iterations()) * 1e6;
}
BENCHMARK(ReadyLoginPage)
    ->Name("SdkLoginReadyPage")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

// The engine's processes' memory: the login, recharge and pop-up pages each opened and
// closed once (the player logs in, cancels a payment, closes a notice), then 60 rebuilds of
// the login page, as after logouts. The loop runs a few seconds before each figure is read,
// so that what the engine releases late is released. Beside it, the bare engine's processes
// with the login page loaded (read with the SDK's host gone: a page shared with more
// processes counts less in each one's proportional share).
void EngineMemory(benchmark::State& state) {
    constexpr double kSettle = 3;
    for (auto _ : state) {
        lomvex::desktop::DesktopHost::EngineMemory opened, rebuilt;
        std::string address;
        {
            RealGame real(backend().baseUrl());
            if (!real.start()) return state.SkipWithError("no desktop host here (no display?)");
            address = real.loginAddress();
            auto sdk = lomvex::PyxSDKManager::sharedInstance();
            real.host->evaluateInPage(real.loginPage,
                                      "document.getElementById('account').value = 'demo';"
                                      "document.getElementById('password').value = 'demo123'; "
                                      "true");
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
            const std::string cashier = real.base + "/pay/cashier.aspx";
            if (!real.host->waitForPage(cashier, 20))
                return state.SkipWithError("the recharge page did not load");
            real.click(cashier, "#close");

            const std::string notice = real.base + "/sdktools/notice.aspx";
            const Json schedule = {{"show", true}, {"url", notice}, {"seconds", {1}}};
            real.host->device().postToPage(
                real.loginPage,
                Json{{"methodName", "show_cp_article"}, {"params", schedule.dump()}}.dump());
            if (!real.host->waitForPage(notice, 20))
                return state.SkipWithError("the pop-up page did not load");
            real.click(notice, "#close");
            real.idle(kSettle);
            opened = lomvex::desktop::DesktopHost::engineProcessMemory();

            sdk->sdkLogout();
            for (int i = 0; i < 60; ++i) {
                lomvex::LoginView::sharedInstance()->webview()->removeFromSuperview();
                sdk->setIsLoginFlag(false);
                sdk->sdkLogin();
                if (!real.host->waitForPage(real.loginPage, 20))
                    return state.SkipWithError("the page did not load");
            }
            real.idle(kSettle);
            rebuilt = lomvex::desktop::DesktopHost::engineProcessMemory();
        }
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

        BareEngine bareEngine(address);
        std::string why;
        if (bareEngine.ready(&why)) {
            // As the SDK's figure: read after the loop ran a few seconds.
            bareEngine.figure("idle " + std::to_string(kSettle), "idled", &why);
            if (bareEngine.child.writeLine("memory"))
                if (auto line = bareEngine.child.readLine(10)) {
                    size_t resident = 0, proportional = 0;
                    if (std::sscanf(line->c_str(), "memory_kb %zu %zu", &resident, &proportional) ==
                        2) {
                        state.counters["bare_resident_MB"] = double(resident) * 1024 / 1e6;
                        state.counters["bare_proportional_MB"] = double(proportional) * 1024 / 1e6;
                    }
                }
        }
    }
}
BENCHMARK(EngineMemory)
    ->Name("EngineMemory")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);

// The SDK's first login page in this fresh process, against the backend at `base`.
int sdkColdStart(const std::string& base) {
    lomvex::setLogSink([](const std::string&) {});
    if (!lomvex::desktop::DesktopHost::available()) {
        std::printf("error no desktop host here (no display?)\n");
        return 1;
    }
    RealGame real(base);
    const auto start = Clock::now();  // the host makes the engine's context
    if (!real.make() || !real.initialise()) {
        std::printf("error the SDK did not initialise\n");
        return 1;
    }
    const auto login = Clock::now();
    lomvex::PyxSDKManager::sharedInstance()->sdkLogin();
    if (!real.host->waitForPage(real.loginPage, 20)) {
        std::printf("error the login page did not load\n");
        return 1;
    }
    std::printf("cold_us %.0f\nlogin_us %.0f\n", secondsSince(start) * 1e6,
                secondsSince(login) * 1e6);
    std::fflush(stdout);
    return 0;
}

}  // namespace

namespace lomvex::bench {

std::optional<int> runEngineChild(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--sdk-cold") return sdkColdStart(argv[2]);
    return std::nullopt;
}

}  // namespace lomvex::bench
