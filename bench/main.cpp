// Benchmarks, each measured against a baseline in the same run. After the runs, every
// pair "X" / "X/baseline" (and "X" / "X/limit", a second reference) is reported as the
// ratio of their median real times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "lomvex/Log.h"

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            // In nanoseconds, whatever unit the benchmark reports in.
            medians_[run.run_name.function_name] =
                run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios of medians (benchmark / its baseline in this run):\n");
        for (const auto& [name, time] : medians_) {
            for (const std::string suffix : {"/baseline", "/limit"}) {
                auto slash = name.rfind(suffix);
                if (slash == std::string::npos || slash + suffix.size() != name.size()) continue;
                auto subject = medians_.find(name.substr(0, slash));
                if (subject == medians_.end()) continue;
                std::printf("  %-40s %10.1f us vs %10.1f us  ratio %.3f\n",
                            (subject->first + " vs " + suffix.substr(1)).c_str(),
                            subject->second / 1000.0, time / 1000.0, subject->second / time);
            }
        }
    }

private:
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    lomvex::setLogSink([](const std::string&) {});
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    bool hasRepetitions = false;
    for (int i = 1; i < argc; ++i)
        hasRepetitions |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!hasRepetitions) {
        args.push_back(repetitions.data());
        args.push_back(aggregates.data());
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
