// A bridge message ("sdk_login_success" with a callback) from the posted body to the
// observers having run, beside a bare nlohmann parse of the same body; and the role
// report's page-call text (game role JSON, encoding, script).
#include <benchmark/benchmark.h>

#include "lomvex/Log.h"
#include "lomvex/PyxConfig.h"
#include "platform/foundation/JavaScript.h"
#include "platform/foundation/JsonUtil.h"
#include "platform/foundation/PercentEncoding.h"
#include "sdk/UserInfoCenter.h"
#include "support/TestEnvironment.h"
#include "web/LoginView.h"

namespace {

using lomvex::Json;

const std::string kBody =
    R"({"methodName":"sdk_login_success","params":"{\"uid\":\"100001\",\"token\":\"t-100001-2BB16029-3B42-4306-8EAA-17001B760F69\"}","callback":"onLoginDone"})";

void BridgeMessage(benchmark::State& state) {
    lomvex::test::TestEnvironment env;
    // The page speaks from a document of the backend's origin, as the login page does.
    env.writePyxConfig({{"AppId", "10001"}, {"domain", "https://sdk.example.com"}});
    lomvex::PyxConfig::sharedInstance()->pyxConfigInit();
    auto view = lomvex::LoginView::sharedInstance()->initWithFrame(2);
    auto page = view->webview();
    size_t heard = 0;
    env.context().notificationCenter().addObserver("sdk_login_success",
                                                   [&](const lomvex::Notification&) { ++heard; });
    const Json body(kBody);
    // The lines are built as always, and handed to a sink that drops them (the test
    // environment's own keeps every line, which is the harness's cost, not the SDK's).
    auto keeping = lomvex::setLogSink([](const std::string&) {});
    size_t sinceDrain = 0;
    for (auto _ : state) {
        env.web().postMessage(*page, "ios", body);
        if (++sinceDrain == 1000) {
            state.PauseTiming();
            env.runUntilIdle();  // the queued callback replies
            sinceDrain = 0;
            state.ResumeTiming();
        }
    }
    lomvex::setLogSink(std::move(keeping));
    if (heard != size_t(state.iterations())) state.SkipWithError("observers did not run");
}
BENCHMARK(BridgeMessage)->Name("BridgeMessage");

void BareParse(benchmark::State& state) {
    for (auto _ : state) {
        Json parsed = lomvex::parseJson(kBody);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BareParse)->Name("BridgeMessage/baseline");

void RoleReportText(benchmark::State& state) {
    lomvex::GameRoleData role;
    role.setEventName(3);
    role.setServerId("s1");
    role.setServerName("Sandbox 1");
    role.setRoleId("r-42");
    role.setRoleName("Brave Fox 勇敢的狐狸");
    role.setRoleLevel("12");
    role.setVipLevel("3");
    role.setPartyName("Night Owls");
    role.setRolePower("123456");
    for (auto _ : state) {
        const std::string gamerole =
            lomvex::percentEncodeUnreserved(lomvex::gameRoleJsonText(role));
        std::string script = "JsUploadGameRoleInfo('" + lomvex::jsSingleQuotedContent("100001") +
                             "','" + lomvex::jsSingleQuotedContent("10001") + "','','" +
                             lomvex::jsSingleQuotedContent(gamerole) + "')";
        benchmark::DoNotOptimize(script);
    }
}
BENCHMARK(RoleReportText)->Name("RoleReportText");

}  // namespace
