// A simulation of many clients initialising while the backend is down for 10 minutes,
// on a virtual clock, with the SDK's own retry policy: the requests a second the backend
// receives during the outage, and how long after its recovery the clients get in.
//
// Each client starts its first attempt at a random moment of the first 3 seconds; every
// attempt before the recovery fails at once, the first one after it succeeds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "lomvex/PyxSDKManager.h"

namespace {

constexpr int kClients = 1'000'000;
constexpr double kOutage = 600;

void simulate(benchmark::State& state, const lomvex::InitRetryPolicy& policy) {
    for (auto _ : state) {
        std::mt19937_64 random(42);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<uint64_t> perSecond(size_t(kOutage), 0);
        std::vector<float> waits;
        waits.reserve(kClients);
        uint64_t requests = 0;
        for (int client = 0; client < kClients; ++client) {
            double t = 3 * unit(random);
            uint64_t failures = 0;
            while (t < kOutage) {
                ++perSecond[size_t(t)];
                ++requests;
                ++failures;
                t += policy.delayAfter(failures, unit(random));
            }
            ++requests;  // the attempt that gets in
            waits.push_back(float(t - kOutage));
        }
        std::sort(waits.begin(), waits.end());
        state.counters["req_per_s_outage"] = double(requests - kClients) / kOutage;
        state.counters["req_per_s_last_minute"] =
            double(std::accumulate(perSecond.end() - 60, perSecond.end(), uint64_t(0))) / 60;
        state.counters["peak_req_per_s"] =
            double(*std::max_element(perSecond.begin(), perSecond.end()));
        state.counters["in_p50_s"] = waits[waits.size() / 2];
        state.counters["in_p99_s"] = waits[waits.size() * 99 / 100];
        state.counters["in_all_s"] = waits.back();
    }
}

void DefaultEveryThreeSeconds(benchmark::State& state) {
    simulate(state, lomvex::InitRetryPolicy{});
}
BENCHMARK(DefaultEveryThreeSeconds)
    ->Name("RetrySimulation/fixed_3s")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

void Backoff(benchmark::State& state) {
    lomvex::InitRetryPolicy policy;
    policy.kind = lomvex::InitRetryPolicy::Kind::ExponentialBackoff;
    policy.baseDelay = 3;
    policy.maxDelay = double(state.range(0));
    simulate(state, policy);
}
BENCHMARK(Backoff)
    ->Name("RetrySimulation/backoff_3s_cap")
    ->Arg(60)
    ->Arg(300)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
