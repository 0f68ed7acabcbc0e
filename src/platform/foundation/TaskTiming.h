// The timing of a run loop's tasks: where each was posted from, and a histogram of how
// long they took (see RunLoop::setTaskTiming).
#pragma once

#include "platform/HostApi.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "lomvex/MainLoopTimings.h"

namespace lomvex {

#ifdef __cpp_lib_source_location
using SourceLocation = std::source_location;
#else
// Where the standard library has no source_location for this compiler (clang before 15 with
// libstdc++): the same, from the compiler's builtins; the function is its bare name.
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            unsigned line = __builtin_LINE()) noexcept {
        SourceLocation where;
        where.file_ = file;
        where.function_ = function;
        where.line_ = line;
        return where;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr unsigned line() const noexcept { return line_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    unsigned line_ = 0;
};
#endif

// Where a task was posted from: a source location (taken by default arguments, at no cost
// beyond a few pointers) or a label. The strings are static.
struct TaskOrigin {
    const char* file = nullptr;  // the label when `line` is 0
    const char* function = nullptr;
    uint32_t line = 0;

    TaskOrigin() = default;
    TaskOrigin(const SourceLocation& where)  // NOLINT: implicit, for default arguments
        : file(where.file_name()), function(where.function_name()), line(where.line()) {}
    static TaskOrigin label(const char* text) {
        TaskOrigin origin;
        origin.file = text;
        return origin;
    }
    // "file:line in Class::function" (the file from its "src/", "tools/", ... folder on), or
    // the label.
    std::string describe() const;
};

// Durations in nanoseconds, kept in buckets of three significant digits: below 1000 ns one
// bucket per nanosecond, above 900 buckets per decade, up to 10^13 ns (larger ones count
// in the last bucket; the maximum stays exact).
class LOMVEX_HOST_API DurationHistogram {
public:
    void record(int64_t nanoseconds);
    uint64_t count() const { return count_; }
    int64_t total() const { return total_; }
    int64_t max() const { return max_; }
    // The nearest-rank quantile `q` in [0, 1]: the smallest recorded duration (as its
    // bucket keeps it) that at least q of all are not longer than. 0 when empty.
    int64_t quantile(double q) const;

private:
    static size_t bucketOf(int64_t nanoseconds);
    static int64_t lowerBound(size_t bucket);
    std::vector<uint64_t> buckets_;
    uint64_t count_ = 0;
    int64_t total_ = 0;
    int64_t max_ = 0;
};

// A run loop's timing while it is on: the durations and the slowest tasks. Any thread.
class TaskTiming {
public:
    // Reads a steady time in nanoseconds.
    using TimeSource = std::function<int64_t()>;
    explicit TaskTiming(TimeSource source);

    int64_t now() const { return source_(); }
    void record(int64_t nanoseconds, const TaskOrigin& origin);
    MainLoopTimings report() const;

private:
    struct Slow {
        int64_t nanoseconds;
        TaskOrigin origin;
    };
    const TimeSource source_;
    mutable std::mutex mutex_;
    DurationHistogram histogram_;
    std::vector<Slow> slowest_;  // slowest first
};

}  // namespace lomvex
