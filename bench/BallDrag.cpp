// A 120-event drag on the floating ball (began, 118 changes, ended), trace output sent to
// a null sink. Reported per change event.
#include <benchmark/benchmark.h>

#include "ball/SuspendView.h"
#include "lomvex/Log.h"
#include "support/TestEnvironment.h"

namespace {

void BallDrag(benchmark::State& state) {
    lomvex::test::TestEnvironment env;
    auto previous = lomvex::setTraceSink([](const std::string&) {});
    auto ball = lomvex::SuspendView::create();
    env.hostView()->addSubview(ball);
    auto& pan = *ball->gestureRecognizers.front();
    constexpr int kChanges = 118;
    for (auto _ : state) {
        pan.touch(lomvex::GestureState::Began, {0, 0});
        for (int i = 0; i < kChanges; ++i)
            pan.touch(lomvex::GestureState::Changed, {i < 59 ? -2.0 : 2.0, 1.0});
        pan.touch(lomvex::GestureState::Ended, {0, 0});
        lomvex::animationRecord().clear();
    }
    state.counters["per_change"] = benchmark::Counter(
        kChanges, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    lomvex::setTraceSink(std::move(previous));
}
BENCHMARK(BallDrag)->Name("BallDrag");

}  // namespace
