// How long the tasks of the main run loop took: the host switches the timing on (or the
// environment variable LOMVEX_MAIN_LOOP_TIMING=1 does) and reads this report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lomvex/Export.h"

namespace lomvex {

// One task the main run loop ran.
struct TimedTask {
    // The time the task itself took (tasks it ran in a nested loop not included).
    std::chrono::nanoseconds duration{0};
    // Where it was posted from: "file:line in function", or the label it was posted with.
    std::string origin;
};

// The tasks run since the timing was switched on. Durations are real (steady clock) time,
// also under a virtual clock. The quantiles come from a histogram that keeps three
// significant digits: exact for durations of three significant digits in nanoseconds,
// otherwise rounded down by less than 1 %. The count, total and maximum are exact.
struct MainLoopTimings {
    bool enabled = false;               // whether the loop is timing its tasks now
    uint64_t count = 0;                 // the tasks timed
    std::chrono::nanoseconds total{0};  // their time together
    std::chrono::nanoseconds p50{0};    // the median task's time
    std::chrono::nanoseconds p99{0};    // the 99th percentile
    std::chrono::nanoseconds max{0};    // the longest task's time
    // The slowest tasks, slowest first (at most kSlowestKept).
    std::vector<TimedTask> slowest;
    static constexpr size_t kSlowestKept = 8;  // how many slowest tasks are kept

    // The host's own events that the loop dispatched between its tasks, timed the same way
    // and counted apart from them: a desktop host's GLib events (the web engine's work on
    // this thread, and the SDK's handlers of page events, which run inside it). Empty on a
    // host without an event source of its own.
    struct HostEvents {
        uint64_t count = 0;                 // the dispatches timed
        std::chrono::nanoseconds total{0};  // their time together
        std::chrono::nanoseconds p50{0};    // the median dispatch's time
        std::chrono::nanoseconds p99{0};    // the 99th percentile
        std::chrono::nanoseconds max{0};    // the longest dispatch's time
    };
    HostEvents hostEvents;  // the host's dispatches between the tasks

    // The report as lines of text: count, total, p50, p99, max, then the slowest tasks.
    LOMVEX_EXPORT std::string describe() const;
};

}  // namespace lomvex
