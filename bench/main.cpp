// Benchmarks, each measured against a reference in the same run. After the runs, every
// pair "X" / "X/baseline" (and "X" / "X/limit", a second reference) is reported as the
// ratio of their median real times. A benchmark that times its reference in its own loop,
// alternating with its subject so that both see the machine in the same state, reports the
// reference's time per iteration in the counter "baseline_us" or "limit_us" instead of as a
// benchmark of its own; it is paired the same way.
//
// --check: the ratios again, each beside its goal, and which goals are missed (a report:
// the program ends with success either way).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "EngineChild.h"
#include "lomvex/Log.h"

namespace {

// A goal: "<subject> vs <reference>" at most `ratio`, or a counter of `subject` at most
// `value`.
struct Goal {
    const char* subject;
    const char* reference;  // "baseline", "limit", or a counter's name
    double most;
    const char* what;
};

constexpr Goal kGoals[] = {
    {"BridgeMessage", "baseline", 2.5, "a bridge message within 2.5 x a bare parse"},
    {"PendingTableChange", "baseline", 2.0, "a table change durable within 2 x one durable write"},
    {"InitRoundTrip", "limit", 1.10, "initialisation within 1.10 x the POST and file work"},
    {"SdkLoginFirstPage", "limit", 1.10, "cold login page within 1.10 x the bare engine"},
    {"SdkLoginToLoginPageLoaded", "limit", 1.10, "warm login page within 1.10 x the bare engine"},
    {"RealEngineBridgeMessage", "limit", 1.25, "bridge round trip within 1.25 x the bare engine"},
    {"SdkLoginReadyPage", "limit", 1.0, "a loaded-ahead login page ready within one frame"},
};
// Goals on a figure itself: the benchmark's median time (counter "time_us") or a counter.
struct FigureGoal {
    const char* subject;
    const char* counter;
    double most;
    const char* unit;
    const char* what;
};
constexpr FigureGoal kFigureGoals[] = {
    {"BridgeMessage", "time_us", 5.0, "us", "a bridge message under 5 us"},
    {"EngineMemory", "proportional_MB", 160, "MB",
     "engine memory (proportional) within 160 MB, pages opened and closed"},
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(bool check) : check_(check) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !single) continue;
            const std::string name = run.run_name.function_name +
                                     (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            // In nanoseconds, whatever unit the benchmark reports in.
            medians_[name] =
                run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            auto& counters = counters_[name];
            counters["time_us"] = medians_[name] / 1000;
            for (const auto& [key, counter] : run.counters) {
                counters[key] = counter.value;
                for (const char* reference : {"baseline", "limit"})
                    if (key == std::string(reference) + "_us")
                        medians_[name + "/" + reference] = counter.value * 1000;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios of medians (benchmark / its reference in this run):\n");
        for (const auto& [name, time] : medians_) {
            for (const std::string suffix : {"/baseline", "/limit"}) {
                auto slash = name.rfind(suffix);
                if (slash == std::string::npos || slash + suffix.size() != name.size()) continue;
                auto subject = medians_.find(name.substr(0, slash));
                if (subject == medians_.end()) continue;
                std::printf("  %-44s %10.1f us vs %10.1f us  ratio %.3f\n",
                            (subject->first + " vs " + suffix.substr(1)).c_str(),
                            subject->second / 1000.0, time / 1000.0, subject->second / time);
            }
        }
        if (check_) printCheck();
    }

private:
    std::optional<double> ratio(const std::string& subject, const std::string& reference) const {
        auto a = medians_.find(subject), b = medians_.find(subject + "/" + reference);
        if (a == medians_.end() || b == medians_.end() || b->second <= 0) return std::nullopt;
        return a->second / b->second;
    }

    void printCheck() const {
        std::vector<std::string> missed;
        std::printf("\nGoals (a report, not a gate):\n");
        for (const auto& goal : kGoals) {
            const std::string label = std::string(goal.subject) + " vs " + goal.reference;
            const auto value = ratio(goal.subject, goal.reference);
            const char* verdict = !value ? "not measured" : *value <= goal.most ? "met" : "MISSED";
            if (value)
                std::printf("  %-44s ratio %7.3f  goal <= %5.2f  %-12s %s\n", label.c_str(), *value,
                            goal.most, verdict, goal.what);
            else
                std::printf("  %-44s ratio %7s  goal <= %5.2f  %-12s %s\n", label.c_str(), "-",
                            goal.most, verdict, goal.what);
            if (!value || *value > goal.most) missed.push_back(label + " (" + verdict + ")");
        }
        for (const auto& goal : kFigureGoals) {
            const std::string label = std::string(goal.subject) + " " + goal.counter;
            std::optional<double> value;
            if (auto it = counters_.find(goal.subject); it != counters_.end())
                if (auto c = it->second.find(goal.counter); c != it->second.end())
                    value = c->second;
            const char* verdict = !value ? "not measured" : *value <= goal.most ? "met" : "MISSED";
            if (value)
                std::printf("  %-44s %7.1f %-3s goal <= %5.0f  %-12s %s\n", label.c_str(), *value,
                            goal.unit, goal.most, verdict, goal.what);
            else
                std::printf("  %-44s %7s %-3s goal <= %5.0f  %-12s %s\n", label.c_str(), "-",
                            goal.unit, goal.most, verdict, goal.what);
            if (!value || *value > goal.most) missed.push_back(label + " (" + verdict + ")");
        }
        // The other ratios have no goal; they are listed above.
        if (missed.empty()) {
            std::printf("Every goal is met.\n");
        } else {
            std::printf("Missed or not measured (%zu):\n", missed.size());
            for (const auto& line : missed) std::printf("  %s\n", line.c_str());
        }
    }

    bool check_;
    std::map<std::string, double> medians_;
    std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef LOMVEX_BENCH_DESKTOP
    // A child that one of the engine benchmarks started for a figure of its own.
    if (auto status = lomvex::bench::runEngineChild(argc, argv)) return *status;
#endif

    lomvex::setLogSink([](const std::string&) {});
    std::vector<char*> args;
    bool check = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0)
            check = true;
        else
            args.push_back(argv[i]);
    }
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
    RatioReporter reporter(check);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
