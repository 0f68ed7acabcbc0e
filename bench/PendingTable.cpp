// One change of the pending-validation table holding 1,000 entries as the purchase path
// makes it: a serialized read-modify-write of the user defaults on the main thread, then
// waiting (by running the main loop, as the game's thread does) for the completion that
// says it is on storage. Its baseline, timed in the same loop and alternating with it so
// that both see the storage in the same state: one atomic durable write (temporary file,
// flush, rename, directory flush) of the same bytes, in the same file system.
#include <benchmark/benchmark.h>

#include <chrono>

#include "iap/IAPManager.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "support/TestEnvironment.h"

namespace {

using lomvex::Json;
using Clock = std::chrono::steady_clock;

// "P100000" to "P100999".
std::string entryKey(int i) {
    std::string key = "P";
    key += std::to_string(100000 + i % 1000);
    return key;
}

Json thousandEntries() {
    Json table = Json::object();
    for (int i = 0; i < 1000; ++i)
        table[entryKey(i)] = {
            {"app_id", "10001"}, {"total_amount", "6"}, {"receiptBase64", std::string(160, 'Q')}};
    return table;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void PendingTableChange(benchmark::State& state) {
    lomvex::test::EnvironmentOptions options;
    options.virtualClock = false;
    lomvex::test::TestEnvironment env(options);
    auto& defaults = env.context().userDefaults();
    defaults.setObject(lomvex::kPendingValidationKey, thousandEntries());
    if (!defaults.synchronize()) return state.SkipWithError("the store cannot be written");
    const std::string bytes = lomvex::serializePropertyList(
        Json{{lomvex::kPendingValidationKey, defaults.objectForKey(lomvex::kPendingValidationKey)}},
        lomvex::PlistFormat::Binary);
    // Beside the store, in its directory.
    const std::string beside =
        defaults.path().substr(0, defaults.path().find_last_of('/')) + "/baseline.plist";

    int n = 0;
    double baseline = 0;
    for (auto _ : state) {
        auto change = [&]() -> std::optional<double> {
            const std::string key = entryKey(n);
            const auto start = Clock::now();
            defaults.mutate(lomvex::kPendingValidationKey, [&](Json& table) {
                table[key]["receiptBase64"] = std::string(160, char('A' + n % 26));
            });
            bool stored = false, told = false;
            defaults.whenDurable([&](bool durable) {
                stored = durable;
                told = true;
            });
            if (!env.waitFor([&] { return told; }, 10) || !stored) return std::nullopt;
            return secondsSince(start);
        };
        auto write = [&]() -> std::optional<double> {
            const auto start = Clock::now();
            if (lomvex::writeFileAtomically(beside, bytes, true)) return std::nullopt;
            return secondsSince(start);
        };
        std::optional<double> changed, written;
        if (n++ % 2 == 0) {
            changed = change();
            written = write();
        } else {
            written = write();
            changed = change();
        }
        if (!changed || !written) return state.SkipWithError("a write failed");
        state.SetIterationTime(*changed);
        baseline += *written;
    }
    state.counters["baseline_us"] = baseline / double(state.iterations()) * 1e6;
}
BENCHMARK(PendingTableChange)
    ->Name("PendingTableChange")
    ->UseManualTime()
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond);

void SerializeOnly(benchmark::State& state) {
    const Json values = {{lomvex::kPendingValidationKey, thousandEntries()}};
    for (auto _ : state)
        benchmark::DoNotOptimize(
            lomvex::serializePropertyList(values, lomvex::PlistFormat::Binary));
}
BENCHMARK(SerializeOnly)->Name("PendingTableSerialize")->Unit(benchmark::kMicrosecond);

}  // namespace
