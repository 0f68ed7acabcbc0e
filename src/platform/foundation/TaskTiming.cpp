/*
 * Times tasks: each duration goes into a histogram of fixed buckets and, with where the task was
 * posted from, into a short list of the slowest. TaskTiming::record does both under one mutex;
 * report() reads the count, total, p50, p99 and max from the DurationHistogram and turns each kept
 * origin into text through TaskOrigin::describe. MainLoopTimings::describe renders such a report
 * as lines in microseconds.
 */
#include "platform/foundation/TaskTiming.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace lomvex {

namespace {

// Below this, one bucket per nanosecond; from it on, 900 per decade.
constexpr int64_t kExact = 1000;
constexpr size_t kDecades = 10;  // 10^3 ns up to 10^13 ns
// 1000 exact buckets plus 9000 logarithmic ones, 10000 in all; each logarithmic bucket spans one
// hundredth or less of its value, so a quantile is off by at most about 1%.
constexpr size_t kBuckets = size_t(kExact) + kDecades * 900;

std::string microseconds(int64_t nanoseconds) {
    char text[32];
    // One decimal: 1234 ns gives "1.2 us".
    std::snprintf(text, sizeof text, "%.1f us", double(nanoseconds) / 1000.0);
    return text;
}

}  // namespace

std::string TaskOrigin::describe() const {
    if (!file) return "(unknown)";
    if (line == 0) return file;
    std::string path = file;
    // The path from the source tree's top folder on.
    for (const char* top : {"/src/", "/tools/", "/tests/", "/bench/"}) {
        // The last match wins, so "/a/src/b/src/c.cpp" gives "src/c.cpp"; the leading slash is
        // dropped.
        const auto at = path.rfind(top);
        if (at != std::string::npos) {
            path = path.substr(at + 1);
            break;
        }
    }
    std::string text = path + ":" + std::to_string(line);
    if (!function || !*function) return text;
    // The function's qualified name, without its return type, parameters and namespace.
    std::string name = function;
    for (const char* anonymous : {"{anonymous}::", "(anonymous namespace)::"})
        for (auto at = name.find(anonymous); at != std::string::npos; at = name.find(anonymous))
            name.erase(at, std::strlen(anonymous));
    // For example "void lomvex::RunLoop::run()" is cut at '(', loses "void " at the last space,
    // then "lomvex::", leaving "RunLoop::run".
    name = name.substr(0, name.find('('));
    if (const auto space = name.rfind(' '); space != std::string::npos)
        name = name.substr(space + 1);
    if (name.rfind("lomvex::", 0) == 0) name = name.substr(8);
    return text + " in " + name;
}

// Keeps three digits: 1234 ns gives mantissa 123 in decade 0, bucket 1000 + 23 = 1023; 45678 ns
// gives 456 in decade 1, bucket 1000 + 900 + 356.
size_t DurationHistogram::bucketOf(int64_t nanoseconds) {
    if (nanoseconds < kExact) return size_t(std::max<int64_t>(nanoseconds, 0));
    size_t decade = 0;  // the value is mantissa * 10^(decade + 1), mantissa in [100, 1000)
    int64_t mantissa = nanoseconds / 10;
    while (mantissa >= 1000 && decade + 1 < kDecades) {
        mantissa /= 10;
        ++decade;
    }
    // Ten decades or more (about 10^13 ns) all go into the last bucket.
    if (mantissa >= 1000) return kBuckets - 1;
    return size_t(kExact) + decade * 900 + size_t(mantissa - 100);
}

// The inverse of bucketOf, rounding down: bucket 1023 gives 123 * 10 = 1230, the least of the 1230
// to 1239 ns it holds.
int64_t DurationHistogram::lowerBound(size_t bucket) {
    if (bucket < size_t(kExact)) return int64_t(bucket);
    const size_t index = bucket - size_t(kExact);
    int64_t value = int64_t(index % 900) + 100;
    for (size_t d = 0; d <= index / 900; ++d) value *= 10;
    return value;
}

void DurationHistogram::record(int64_t nanoseconds) {
    nanoseconds = std::max<int64_t>(nanoseconds, 0);
    // The 10000 counters are allocated on the first record, so a timing that records nothing costs
    // none.
    if (buckets_.empty()) buckets_.assign(kBuckets, 0);
    ++buckets_[bucketOf(nanoseconds)];
    ++count_;
    total_ += nanoseconds;
    max_ = std::max(max_, nanoseconds);
}

// The bucket's lower bound, capped by the largest value seen, so a single 1234 ns record reports
// 1230 and never more than max.
int64_t DurationHistogram::quantile(double q) const {
    if (count_ == 0) return 0;
    q = std::clamp(std::isnan(q) ? 0.0 : q, 0.0, 1.0);
    // The nearest rank, with the product's rounding error (0.99 * 100) kept out of the ceiling.
    const uint64_t rank =
        std::clamp<uint64_t>(uint64_t(std::ceil(q * double(count_) - 1e-9)), 1, count_);
    uint64_t seen = 0;
    for (size_t bucket = 0; bucket < buckets_.size(); ++bucket) {
        seen += buckets_[bucket];
        if (seen >= rank) return std::min(lowerBound(bucket), max_);
    }
    return max_;
}

TaskTiming::TaskTiming(TimeSource source)
    : source_(source ? std::move(source) : [] {
          return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
      }) {}

void TaskTiming::record(int64_t nanoseconds, const TaskOrigin& origin) {
    std::lock_guard lock(mutex_);
    histogram_.record(nanoseconds);
    // Full and not slower than the last kept: only the histogram takes it.
    if (slowest_.size() == MainLoopTimings::kSlowestKept &&
        nanoseconds <= slowest_.back().nanoseconds)
        return;
    // After those as slow, so that of equal ones the earliest stays.
    auto at =
        std::upper_bound(slowest_.begin(), slowest_.end(), nanoseconds,
                         [](int64_t value, const Slow& slow) { return value > slow.nanoseconds; });
    slowest_.insert(at, Slow{nanoseconds, origin});
    if (slowest_.size() > MainLoopTimings::kSlowestKept) slowest_.pop_back();
}

MainLoopTimings TaskTiming::report() const {
    std::lock_guard lock(mutex_);
    MainLoopTimings report;
    report.count = histogram_.count();
    report.total = std::chrono::nanoseconds(histogram_.total());
    report.p50 = std::chrono::nanoseconds(histogram_.quantile(0.50));
    report.p99 = std::chrono::nanoseconds(histogram_.quantile(0.99));
    report.max = std::chrono::nanoseconds(histogram_.max());
    // Origins are turned into text only here, not on each record.
    for (const auto& slow : slowest_)
        report.slowest.push_back(
            TimedTask{std::chrono::nanoseconds(slow.nanoseconds), slow.origin.describe()});
    return report;
}

std::string MainLoopTimings::describe() const {
    std::string text = "main loop: " + std::to_string(count) + " tasks, total " +
                       microseconds(total.count()) + ", p50 " + microseconds(p50.count()) +
                       ", p99 " + microseconds(p99.count()) + ", max " + microseconds(max.count()) +
                       (enabled ? "" : " (timing off)") + "\n";
    for (const auto& task : slowest)
        text += "  " + microseconds(task.duration.count()) + "  " + task.origin + "\n";
    // The line is left out when no pump dispatch was timed.
    if (hostEvents.count > 0)
        text += "host events between the tasks: " + std::to_string(hostEvents.count) +
                " dispatches, total " + microseconds(hostEvents.total.count()) + ", p50 " +
                microseconds(hostEvents.p50.count()) + ", p99 " +
                microseconds(hostEvents.p99.count()) + ", max " +
                microseconds(hostEvents.max.count()) + "\n";
    return text;
}

}  // namespace lomvex
