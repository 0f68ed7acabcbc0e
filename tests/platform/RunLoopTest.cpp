/*
 * Checks RunLoop on a VirtualClock the test moves with advance: tasks run in due order and FIFO
 * among equal due times, timers repeat until invalidated, runPending leaves tasks posted during a
 * pass for the next one, and runUntil keeps its limit rules. The second half times tasks with a
 * fake nanosecond source that each task moves forward by its own length. It then checks the
 * report's count, total, quantiles, maximum, slowest tasks and their origins, and that host events
 * pumped between tasks are counted apart. A few tests use a SteadyClock and real threads for
 * cross-thread posts and concurrent reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/RunLoop.h"

namespace lomvex {
namespace {

// The expectations imply the virtual clock starts at 1000 s; note records a task's name with the
// tenths of a second past that, so a task run 2 s in reads name@20.
struct RunLoopTest : ::testing::Test {
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    RunLoop loop{clock};
    std::vector<std::string> order;
    std::function<void()> note(std::string name) {
        return [this, name] {
            order.push_back(name + "@" + std::to_string(int(clock->now() * 10) - 10000));
        };
    }
};

// a1 and a2 are due at once and run in posting order, c follows at 0.5 s (@5), then b and b2, both
// due at 2 s, run in posting order.
TEST_F(RunLoopTest, RunsTasksInDueOrderAndFifoWithinTheSameDueTime) {
    loop.asyncAfter(2, note("b"));
    loop.async(note("a1"));
    loop.asyncAfter(0.5, note("c"));
    loop.async(note("a2"));
    loop.asyncAfter(2, note("b2"));
    loop.advance(5);
    EXPECT_EQ(order, (std::vector<std::string>{"a1@0", "a2@0", "c@5", "b@20", "b2@20"}));
}

TEST_F(RunLoopTest, AdvanceStopsAtTheTargetAndReportsWhatIsLeft) {
    loop.asyncAfter(3, note("retry"));
    loop.asyncAfter(10, note("later"));
    EXPECT_EQ(loop.pendingCount(), 2u);
    EXPECT_DOUBLE_EQ(*loop.nextDelay(), 3.0);
    // Stops short of the 3 s retry; the next 0.001 s reaches it, leaving later 7 s away, checked
    // with a tolerance since 2.999 + 0.001 need not be exactly 3 as a double.
    loop.advance(2.999);
    EXPECT_TRUE(order.empty());
    loop.advance(0.001);
    EXPECT_EQ(order, (std::vector<std::string>{"retry@30"}));
    EXPECT_EQ(loop.pendingCount(), 1u);
    EXPECT_NEAR(*loop.nextDelay(), 7.0, 1e-9);
}

TEST_F(RunLoopTest, TimersFireOnceOrRepeatUntilInvalidated) {
    int once = 0, repeating = 0;
    auto oneShot = loop.scheduleTimer(1, false, [&](Timer&) { ++once; });
    // The repeating timer fires at 1, 2 and 3 s and invalidates itself on the third; the cancelled
    // one never fires, and after 10 s nothing is pending.
    auto repeat = loop.scheduleTimer(1, true, [&](Timer& t) {
        if (++repeating == 3) t.invalidate();
    });
    auto cancelled =
        loop.scheduleTimer(1, false, [&](Timer&) { ADD_FAILURE() << "invalidated timer fired"; });
    cancelled->invalidate();
    loop.advance(10);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(repeating, 3);
    EXPECT_FALSE(oneShot->isValid());
    EXPECT_FALSE(repeat->isValid());
    EXPECT_EQ(loop.pendingCount(), 0u);
    EXPECT_FALSE(loop.nextDelay().has_value());
}

TEST_F(RunLoopTest, RunPendingLeavesWorkPostedDuringThePassForTheNextFrame) {
    loop.async([&] {
        order.push_back("frame1");
        loop.async([&] { order.push_back("frame2"); });
    });
    // runPending runs only the tasks queued when it starts and returns how many; the task posted
    // inside waits for the next call, like a next frame.
    EXPECT_EQ(loop.runPending(), 1u);
    EXPECT_EQ(order, (std::vector<std::string>{"frame1"}));
    EXPECT_EQ(loop.runPending(), 1u);
    EXPECT_EQ(order, (std::vector<std::string>{"frame1", "frame2"}));
}

TEST_F(RunLoopTest, RunUntilHearsPostsFromOtherThreadsWithinItsBound) {
    std::atomic<bool> delivered{false};
    std::thread worker([&] { loop.async([&] { delivered = true; }); });
    // Even on a virtual clock, runUntil returns once a post from another thread makes done true;
    // with done never true it gives up at its 0.01 limit and returns false.
    EXPECT_TRUE(loop.runUntil([&] { return delivered.load(); }, 10));
    worker.join();
    EXPECT_FALSE(loop.runUntil([] { return false; }, 0.01));
}

TEST_F(RunLoopTest, RunUntilWithoutALimitWaitsForDoneAndABoundOfNothingAsksOnce) {
    // Each limit with how many times `done`, true from its third asking, is asked, and
    // whether it held.
    const struct {
        double limit;
        int asked;
        bool held;
    } cases[] = {
        {std::numeric_limits<double>::infinity(), 3, true},
        {std::numeric_limits<double>::max(), 3, true},
        {0, 1, false},
        {-1, 1, false},
        {std::numeric_limits<double>::quiet_NaN(), 1, false},
    };
    for (const auto& c : cases) {
        int asked = 0;
        EXPECT_EQ(loop.runUntil([&] { return ++asked >= 3; }, c.limit), c.held) << c.limit;
        EXPECT_EQ(asked, c.asked) << c.limit;
    }
}

// On a real clock run blocks until stop; the task posted at once runs before the stop 10 ms later
// ends the loop.
TEST(RunLoopRealClock, RunReturnsWhenStopped) {
    RunLoop loop(std::make_shared<SteadyClock>());
    int ran = 0;
    loop.async([&] { ++ran; });
    loop.asyncAfter(0.01, [&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace lomvex

namespace lomvex {
namespace {

// The loop's timing fed by a fake time source: each task "takes" what it adds to `now`.
struct RunLoopTimingTest : RunLoopTest {
    // now is the fake time in nanoseconds that source returns, and reads counts each call so a
    // test can see whether the loop reads the time at all.
    int64_t now = 0;
    int reads = 0;
    TaskTiming::TimeSource source = [this] {
        ++reads;
        return now;
    };
    void post(int64_t nanoseconds) {
        loop.async([this, nanoseconds] { now += nanoseconds; });
    }
};

TEST_F(RunLoopTimingTest, ReportsCountTotalQuantilesAndMaximumExactly) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int64_t>> runs;  // (tasks, nanoseconds each)
        uint64_t count;
        int64_t total, p50, p99, max;
    };
    // Worked: 3 × 7 + 2 × 999 = 2019 ns, the middle of five sorted is 7 and the 99th percentile
    // 999. 989 × 20 us + 11 × 5 ms = 74.78 ms, and with 11 slow tasks the 990th of 1000 is already
    // slow, so p99 jumps to 5 ms.
    const std::vector<Case> cases = {
        {"one task", {{1, 250'000}}, 1, 250'000, 250'000, 250'000, 250'000},
        {"sub-microsecond", {{3, 7}, {2, 999}}, 5, 2'019, 7, 999, 999},
        // 990 of 20 us and 10 of 5 ms: the 99th percentile is the last of the short ones.
        {"a slow tail of 1 %",
         {{990, 20'000}, {10, 5'000'000}},
         1000,
         69'800'000,
         20'000,
         20'000,
         5'000'000},
        {"a slow tail just over 1 %",
         {{989, 20'000}, {11, 5'000'000}},
         1000,
         74'780'000,
         20'000,
         5'000'000,
         5'000'000},
        {"three seconds",
         {{1, 3'000'000'000}},
         1,
         3'000'000'000,
         3'000'000'000,
         3'000'000'000,
         3'000'000'000},
        // Four significant digits: the quantile is its bucket's, 0.4 % under; the maximum is exact.
        {"rounded to three digits", {{2, 123'456}}, 2, 246'912, 123'000, 123'000, 123'456},
        {"nothing ran", {}, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Switching timing on starts a fresh report, so each case's numbers are its own.
        loop.setTaskTiming(true, source);
        for (const auto& [tasks, nanoseconds] : c.runs)
            for (int i = 0; i < tasks; ++i) post(nanoseconds);
        loop.runUntilIdle();
        const MainLoopTimings report = loop.taskTimings();
        EXPECT_TRUE(report.enabled);
        EXPECT_EQ(report.count, c.count);
        EXPECT_EQ(report.total.count(), c.total);
        EXPECT_EQ(report.p50.count(), c.p50);
        EXPECT_EQ(report.p99.count(), c.p99);
        EXPECT_EQ(report.max.count(), c.max);
    }
}

TEST_F(RunLoopTimingTest, OneToAHundredMicroseconds) {
    loop.setTaskTiming(true, source);
    // Posted from 100 us down to 1 us, yet the quantiles go by size: the 50th and 99th sorted
    // values are 50 and 99 us.
    for (int64_t us = 100; us >= 1; --us) post(us * 1000);
    loop.runUntilIdle();
    const auto report = loop.taskTimings();
    EXPECT_EQ(report.p50.count(), 50'000);
    EXPECT_EQ(report.p99.count(), 99'000);
    EXPECT_EQ(report.max.count(), 100'000);
}

TEST_F(RunLoopTimingTest, TheSlowestTasksKeepWherePostedFrom) {
    loop.setTaskTiming(true, source);
    for (int i = 0; i < 20; ++i) post(1'000);
    // __LINE__ + 1 is the line of the post just below, which an unlabelled task keeps as file:line
    // in the posting function.
    const int asyncLine = __LINE__ + 1;
    loop.async([this] { now += 9'000'000; });
    const int timerLine = __LINE__ + 1;
    loop.scheduleTimer(0.5, true, [this](Timer& timer) {
        now += 4'000'000;
        timer.invalidate();
    });
    const int afterLine = __LINE__ + 1;
    loop.asyncAfter(1, [this] { now += 2'000'000; });
    loop.async([this] { now += 3'000'000; }, TaskOrigin::label("the game's tap"));
    loop.advance(2);

    const auto report = loop.taskTimings();
    // By 2 s the timer has fired once at 0.5 s and the delayed task at 1 s; with 24 tasks the
    // slowest list is full, sorted longest first.
    ASSERT_EQ(report.slowest.size(), MainLoopTimings::kSlowestKept);
    const std::string file = "tests/platform/RunLoopTest.cpp:";
    EXPECT_EQ(report.slowest[0].duration.count(), 9'000'000);
    EXPECT_EQ(report.slowest[0].origin,
              file + std::to_string(asyncLine) +
                  " in RunLoopTimingTest_TheSlowestTasksKeepWherePostedFrom_Test::TestBody");
    EXPECT_EQ(report.slowest[1].duration.count(), 4'000'000);
    EXPECT_EQ(report.slowest[1].origin.rfind(file + std::to_string(timerLine) + " in ", 0), 0u)
        << report.slowest[1].origin;
    EXPECT_EQ(report.slowest[2].origin, "the game's tap");
    EXPECT_EQ(report.slowest[3].duration.count(), 2'000'000);
    EXPECT_EQ(report.slowest[3].origin.rfind(file + std::to_string(afterLine) + " in ", 0), 0u)
        << report.slowest[3].origin;
    for (size_t i = 4; i < report.slowest.size(); ++i)
        EXPECT_EQ(report.slowest[i].duration.count(), 1'000);
    const std::string text = report.describe();
    // 20 × 1 us plus 9, 4, 3 and 2 ms gives 18020 us; 20 of 24 tasks take 1 us, so p50 is 1 us,
    // and p99 lands on the 9 ms maximum.
    EXPECT_NE(
        text.find(
            "main loop: 24 tasks, total 18020.0 us, p50 1.0 us, p99 9000.0 us, max 9000.0 us\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("  3000.0 us  the game's tap\n"), std::string::npos) << text;
}

TEST_F(RunLoopTimingTest, ATaskThatRunsTheLoopIsChargedOnlyItsOwnTime) {
    loop.setTaskTiming(true, source);
    // The outer task is charged 1 us before and 2 us after its nested runUntilIdle, 3 us in all,
    // while the nested 5 and 7 us tasks are timed on their own: three tasks, 15 us.
    loop.async([this] {
        now += 1'000;
        post(5'000);
        post(7'000);
        loop.runUntilIdle();  // a modal wait
        now += 2'000;
    });
    loop.runUntilIdle();
    const auto report = loop.taskTimings();
    EXPECT_EQ(report.count, 3u);
    EXPECT_EQ(report.total.count(), 15'000);
    EXPECT_EQ(report.max.count(), 7'000);
    ASSERT_EQ(report.slowest.size(), 3u);
    EXPECT_EQ(report.slowest[2].duration.count(), 3'000);
}

TEST_F(RunLoopTimingTest, OffByDefaultAndWhenSwitchedOff) {
    post(1'000);
    loop.runUntilIdle();
    EXPECT_FALSE(loop.taskTimings().enabled);
    EXPECT_EQ(loop.taskTimings().count, 0u);

    loop.setTaskTiming(true, source);
    post(1'000);
    loop.runUntilIdle();
    loop.setTaskTiming(false);
    // Once switched off, the source must not be called at all, and the last report stays readable
    // until timing is switched on again.
    const int readsWhenOff = reads;
    post(1'000);
    loop.runUntilIdle();
    EXPECT_EQ(reads, readsWhenOff) << "the time is read while the timing is off";
    const auto report = loop.taskTimings();
    EXPECT_FALSE(report.enabled);
    EXPECT_EQ(report.count, 1u) << "the report stays after the timing is switched off";

    loop.setTaskTiming(true, source);
    EXPECT_EQ(loop.taskTimings().count, 0u) << "switching on starts a fresh report";
}

// A host's event source whose events are functions queued by the test; timed as a host
// event pump times its dispatches.
class QueuedEvents final : public EventPump {
public:
    // dispatchPending swaps the whole list out first, so events added while dispatching wait for
    // the next call; when timed() is true each event goes through dispatchTimed, which the test
    // below sees counted under hostEvents.
    std::vector<std::function<void()>> events;
    void dispatchPending() override {
        auto ready = std::exchange(events, {});
        for (auto& event : ready) {
            if (timed())
                dispatchTimed(event);
            else
                event();
        }
    }
    // waitUntil ignores its deadline and dispatches at once, and wake has nothing to do, since no
    // thread ever blocks in this pump.
    void waitUntil(std::chrono::steady_clock::time_point) override { dispatchPending(); }
    void wake() override {}
};

TEST_F(RunLoopTimingTest, HostEventsAreTimedApartFromTheTasksTheyRun) {
    auto pump = std::make_shared<QueuedEvents>();
    loop.setEventPump(pump);
    auto queue = [&] {
        pump->events.push_back([this] { now += 3'000; });
        pump->events.push_back([this] { now += 5'000; });
        // A handler that runs the loop's tasks inside the event: they are tasks, timed as
        // such, and not charged to the event.
        pump->events.push_back([this] {
            now += 1'000;
            post(7'000);
            loop.runUntilIdle();
        });
    };
    queue();
    loop.runUntilIdle();
    EXPECT_EQ(loop.taskTimings().hostEvents.count, 0u) << "timed while the timing is off";

    loop.setTaskTiming(true, source);
    queue();
    post(2'000);
    // Tasks are the nested 7 us and the posted 2 us, 9 us in all; the three events take 3, 5 and 1
    // us, the third without its nested task, so also 9 us with a maximum of 5.
    loop.runUntilIdle();
    const auto report = loop.taskTimings();
    EXPECT_EQ(report.count, 2u);
    EXPECT_EQ(report.total.count(), 9'000);
    EXPECT_EQ(report.max.count(), 7'000);
    EXPECT_EQ(report.hostEvents.count, 3u);
    EXPECT_EQ(report.hostEvents.total.count(), 9'000);
    EXPECT_EQ(report.hostEvents.max.count(), 5'000);
    EXPECT_NE(report.describe().find("host events between the tasks: 3 dispatches, total 9.0 us"),
              std::string::npos)
        << report.describe();
    loop.setEventPump(nullptr);
}

// A reader thread keeps asking for reports while this thread runs 2000 empty tasks on the default
// real time source; the final count must still be all 2000.
TEST(RunLoopTiming, ReportsAreReadWhileTheLoopRunsTasks) {
    RunLoop loop{std::make_shared<SteadyClock>()};
    loop.setTaskTiming(true);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) (void)loop.taskTimings();
    });
    for (int i = 0; i < 2000; ++i) loop.async([] {});
    loop.runUntilIdle();
    done = true;
    reader.join();
    EXPECT_EQ(loop.taskTimings().count, 2000u);
}

}  // namespace
}  // namespace lomvex
