// The initialisation round trip, from sdkInitDelegate to OnInitSuccess, against the
// loopback sandbox; its baseline is a bare libcurl POST of the same body to the same
// endpoint (a new connection each time, as a new process's first request has).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Sandbox.h"
#include "lomvex/PyxSDKManager.h"
#include "support/TestEnvironment.h"

namespace {

using lomvex::Json;

lomvex::sandbox::Sandbox& backend() {
    static lomvex::sandbox::Sandbox* sandbox = [] {
        auto* s = new lomvex::sandbox::Sandbox();
        if (!s->start()) std::abort();
        return s;
    }();
    return *sandbox;
}

// Notes the moment the game receives the result, on whichever thread it arrives.
class Signal : public lomvex::PyxSDKDelegate {
public:
    std::chrono::steady_clock::time_point receivedAt;
    void OnInitSuccess() override {
        receivedAt = std::chrono::steady_clock::now();
        set(true);
    }
    void OnInitFailed(const Json&, const std::optional<lomvex::Error>&) override { set(false); }
    void OnLoginSuccess(const Json&) override {}
    void OnLoginFailed(const Json&) override {}
    void OnPaySuccess(const Json&) override {}
    void OnLogoutSuccess() override {}
    void OnChangeAccount() override {}

    bool wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; });
        return ok_;
    }

private:
    void set(bool ok) {
        std::lock_guard lock(mutex_);
        done_ = true;
        ok_ = ok;
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool ok_ = false;
};

// A fresh process with the app's configuration, made before each timed request so that
// both benchmarks run under the same conditions.
std::unique_ptr<lomvex::test::TestEnvironment> freshProcess() {
    lomvex::test::EnvironmentOptions options;
    options.virtualClock = false;
    auto env = std::make_unique<lomvex::test::TestEnvironment>(options);
    env->writePyxConfig({{"AppId", "10001"}, {"domain", backend().baseUrl()}});
    env->touchBundleFile("pyx_1_20_30");
    return env;
}

void InitRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        auto env = freshProcess();
        auto game = std::make_shared<Signal>();
        auto sdk = lomvex::PyxSDKManager::sharedInstance();

        auto start = std::chrono::steady_clock::now();
        sdk->sdkInitDelegate(game);
        bool ok = game->wait();
        if (!ok) state.SkipWithError("initialisation failed");
        state.SetIterationTime(std::chrono::duration<double>(game->receivedAt - start).count());
    }
}
BENCHMARK(InitRoundTrip)->Name("InitRoundTrip")->UseManualTime()->Iterations(200);

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void BareCurlPost(benchmark::State& state) {
    const std::string url = backend().baseUrl() + "/controller/init.ashx?action=get_init_par";
    const std::string body = R"({"alliance":"30","app_id":"10001"})";
    for (auto _ : state) {
        auto env = freshProcess();
        auto start = std::chrono::steady_clock::now();
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
        CURLcode code = curl_easy_perform(curl);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        auto end = std::chrono::steady_clock::now();
        if (code != CURLE_OK) state.SkipWithError("POST failed");
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BareCurlPost)->Name("InitRoundTrip/baseline")->UseManualTime()->Iterations(200);

}  // namespace
