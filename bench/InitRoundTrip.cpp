// The initialisation round trip, from sdkInitDelegate to OnInitSuccess, against the
// loopback sandbox. Its baseline is a bare libcurl POST of the same body to the same
// endpoint (a new connection each time, as a new process's first request has); its limit
// is that POST with the file work initialisation has to do, done directly: the
// configuration loaded (Info.plist read and parsed, the Documents and bundle directories
// listed), the channel marker the reply names created, and the configuration loaded again.
// The three are timed in one loop, in turn, each in a fresh process context.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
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

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}
size_t keep(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// A new connection's POST of `body` to `url`; the reply's body into `reply` when given.
bool post(const std::string& url, const std::string& body, std::string* reply = nullptr) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (reply) {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
    } else {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    }
    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code == CURLE_OK;
}

const std::string& initUrl() {
    static const std::string url =
        backend().baseUrl() + "/controller/init.ashx?action=get_init_par";
    return url;
}

// "pyx_<type>_<id>_<alliance>"
bool isMarker(const char* name) {
    return std::strncmp(name, "pyx_", 4) == 0;
}

// The names in `directory` that are channel markers; with `dated`, each one's time is read.
std::vector<std::string> markersIn(const std::string& directory, bool dated) {
    std::vector<std::string> markers;
    DIR* dir = opendir(directory.c_str());
    if (!dir) return markers;
    while (dirent* entry = readdir(dir)) {
        if (!isMarker(entry->d_name)) continue;
        markers.emplace_back(entry->d_name);
        struct stat st {};
        if (dated) stat((directory + "/" + entry->d_name).c_str(), &st);
        benchmark::DoNotOptimize(st);
    }
    closedir(dir);
    return markers;
}

struct Loaded {
    std::string appId;
    std::string alliance;
};

// The configuration: Info.plist's "PyxConfig" entries and the channel, the newest marker
// in Documents or else the bundle's.
Loaded loadConfiguration(const std::string& bundle, const std::string& documents) {
    Loaded loaded;
    const std::string path = bundle + "/Info.plist";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return loaded;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
    if (plist_t config = root ? plist_dict_get_item(root, "PyxConfig") : nullptr) {
        if (plist_t appId = plist_dict_get_item(config, "AppId")) {
            char* value = nullptr;
            plist_get_string_val(appId, &value);
            if (value) loaded.appId = value;
            free(value);
        }
    }
    if (root) plist_free(root);
    auto markers = markersIn(documents, true);
    auto inBundle = markersIn(bundle, false);
    if (markers.empty()) markers = std::move(inBundle);
    if (!markers.empty()) loaded.alliance = markers.front().substr(markers.front().rfind('_') + 1);
    return loaded;
}

// The seconds from sdkInitDelegate to OnInitSuccess in a fresh process; nullopt on failure.
std::optional<double> sdkInitialisation() {
    auto env = freshProcess();
    auto game = std::make_shared<Signal>();
    auto sdk = lomvex::PyxSDKManager::sharedInstance();
    auto start = std::chrono::steady_clock::now();
    sdk->sdkInitDelegate(game);
    if (!game->wait()) return std::nullopt;
    return std::chrono::duration<double>(game->receivedAt - start).count();
}

// A bare POST of the same body, under the same conditions.
std::optional<double> barePost() {
    const std::string body = R"({"alliance":"30","app_id":"10001"})";
    auto env = freshProcess();
    auto start = std::chrono::steady_clock::now();
    const bool ok = post(initUrl(), body);
    auto end = std::chrono::steady_clock::now();
    if (!ok) return std::nullopt;
    return std::chrono::duration<double>(end - start).count();
}

// The POST with the file work initialisation has to do, done directly.
std::optional<double> fileWorkAndPost() {
    auto env = freshProcess();
    const std::string bundle = env->bundleDirectory();
    const std::string documents = env->documentsDirectory();
    auto start = std::chrono::steady_clock::now();
    const Loaded loaded = loadConfiguration(bundle, documents);
    std::string reply;
    bool ok = post(initUrl(), Json{{"app_id", loaded.appId}, {"alliance", loaded.alliance}}.dump(),
                   &reply);
    const Json answer = Json::parse(reply, nullptr, false);
    const std::string marker = answer.is_object() ? answer.value("metainfname", "") : "";
    const int fd = open((documents + "/" + marker).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    ok = ok && fd >= 0;
    if (fd >= 0) close(fd);
    const Loaded reloaded = loadConfiguration(bundle, documents);
    auto end = std::chrono::steady_clock::now();
    if (!ok || reloaded.alliance.empty()) return std::nullopt;
    return std::chrono::duration<double>(end - start).count();
}

// The three in turn, in a rotating order, so that each sees the machine as the others do.
void InitRoundTrip(benchmark::State& state) {
    double baseline = 0, limit = 0;
    int turn = 0;
    for (auto _ : state) {
        std::optional<double> sdk, bare, direct;
        for (int i = 0; i < 3; ++i) {
            switch ((turn + i) % 3) {
                case 0:
                    sdk = sdkInitialisation();
                    break;
                case 1:
                    bare = barePost();
                    break;
                default:
                    direct = fileWorkAndPost();
                    break;
            }
        }
        ++turn;
        if (!sdk) return state.SkipWithError("initialisation failed");
        if (!bare || !direct) return state.SkipWithError("the POST or the file work failed");
        state.SetIterationTime(*sdk);
        baseline += *bare;
        limit += *direct;
    }
    state.counters["baseline_us"] = baseline / double(state.iterations()) * 1e6;
    state.counters["limit_us"] = limit / double(state.iterations()) * 1e6;
}
BENCHMARK(InitRoundTrip)->Name("InitRoundTrip")->UseManualTime()->Iterations(200);

}  // namespace
