#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "platform/foundation/RunLoop.h"

namespace lomvex {
namespace {

struct RunLoopTest : ::testing::Test {
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    RunLoop loop{clock};
    std::vector<std::string> order;
    std::function<void()> note(std::string name) {
        return [this, name] { order.push_back(name + "@" + std::to_string(int(clock->now() * 10) - 10000)); };
    }
};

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
    auto repeat = loop.scheduleTimer(1, true, [&](Timer& t) {
        if (++repeating == 3) t.invalidate();
    });
    auto cancelled = loop.scheduleTimer(1, false, [&](Timer&) { ADD_FAILURE() << "invalidated timer fired"; });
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
    EXPECT_EQ(loop.runPending(), 1u);
    EXPECT_EQ(order, (std::vector<std::string>{"frame1"}));
    EXPECT_EQ(loop.runPending(), 1u);
    EXPECT_EQ(order, (std::vector<std::string>{"frame1", "frame2"}));
}

TEST_F(RunLoopTest, RunUntilHearsPostsFromOtherThreadsWithinItsBound) {
    std::atomic<bool> delivered{false};
    std::thread worker([&] { loop.async([&] { delivered = true; }); });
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
