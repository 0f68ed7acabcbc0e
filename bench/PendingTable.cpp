// One change of the pending-validation table holding 1,000 entries (a serialized
// read-modify-write of the user defaults, written atomically and flushed), beside one
// atomic durable write (temporary file, flush, rename) of the same bytes.
#include <benchmark/benchmark.h>

#include "iap/IAPManager.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "support/TestEnvironment.h"

namespace {

using lomvex::Json;

Json thousandEntries() {
    Json table = Json::object();
    for (int i = 0; i < 1000; ++i)
        table["P" + std::to_string(100000 + i)] = {
            {"app_id", "10001"}, {"total_amount", "6"}, {"receiptBase64", std::string(160, 'Q')}};
    return table;
}

void PendingTableChange(benchmark::State& state) {
    lomvex::test::TestEnvironment env;
    auto& defaults = env.context().userDefaults();
    defaults.setObject(lomvex::kPendingValidationKey, thousandEntries());
    int n = 0;
    for (auto _ : state) {
        const std::string key = "P" + std::to_string(100000 + (n++ % 1000));
        defaults.mutate(lomvex::kPendingValidationKey, [&](Json& table) {
            table[key]["receiptBase64"] = std::string(160, char('A' + n % 26));
        });
        defaults.synchronize();
    }
}
BENCHMARK(PendingTableChange)->Name("PendingTableChange")->Unit(benchmark::kMicrosecond);

void SerializeOnly(benchmark::State& state) {
    const Json values = {{lomvex::kPendingValidationKey, thousandEntries()}};
    for (auto _ : state)
        benchmark::DoNotOptimize(
            lomvex::serializePropertyList(values, lomvex::PlistFormat::Binary));
}
BENCHMARK(SerializeOnly)->Name("PendingTableSerialize")->Unit(benchmark::kMicrosecond);

void DurableWrite(benchmark::State& state) {
    lomvex::test::TemporaryDirectory dir;
    const std::string bytes = lomvex::serializePropertyList(
        Json{{lomvex::kPendingValidationKey, thousandEntries()}}, lomvex::PlistFormat::Binary);
    for (auto _ : state) {
        if (lomvex::writeFileAtomically(dir.path() + "/defaults.plist", bytes, true))
            state.SkipWithError("write failed");
    }
}
BENCHMARK(DurableWrite)->Name("PendingTableChange/baseline")->Unit(benchmark::kMicrosecond);

}  // namespace
