/*
 * Checks the ring indicator: its glyph paths for success, failure and info at the default 50 × 50
 * size, how padding changes them, the grow and shrink cycle of the arc, and how a result stops
 * that cycle and draws its glyph. The fixture holds the ring's first layer and reads its
 * animations by key, while env.advance moves the clock that drives the cycle.
 */
#include <gtest/gtest.h>

#include "hud/ZJAcvitityIndicator.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

struct RingTest : ::testing::Test {
    test::TestEnvironment env;
    std::shared_ptr<ZJAcvitityIndicatorView> ring = ZJAcvitityIndicatorView::create();
    ShapeLayer& first = *ring->layerFirst();

    std::shared_ptr<BasicAnimation> held(const char* key) { return first.animationForKey(key); }
};

TEST_F(RingTest, GlyphsHaveTheirGeometryAtTheDefaultSize) {
    EXPECT_EQ(ring->successPath().points(),
              (std::vector<Point>{{15.5, 27.375}, {20.25, 32.125}, {34.5, 17.875}}));
    EXPECT_EQ(ring->failurePath().points(),
              (std::vector<Point>{{20.25, 20.25}, {29.75, 29.75}, {20.25, 29.75}, {29.75, 20.25}}));
    EXPECT_EQ(ring->infoPath().points(), (std::vector<Point>{{25, 25 - 4.75 - 2.375},
                                                             {25, 25 - 4.75 - 1.9},
                                                             {25, 25 - 2.375},
                                                             {25, 25 + 4.75 + 2.375}}));
    // The ring is one arc of radius 19; the first and third layers start with a 5% stub, and the
    // glyph layer starts empty.
    ASSERT_EQ(first.path.elements.size(), 1u);
    EXPECT_EQ(first.path.elements[0].radius, 19);
    EXPECT_EQ(first.strokeStart, 0.05);
    EXPECT_EQ(first.strokeEnd, 0.05);
    EXPECT_EQ(ring->thridLayer()->strokeEnd, 0.05);
    EXPECT_EQ(ring->layerSecond()->strokeEnd, 0);
    EXPECT_EQ(ring->intrinsicContentSize(), (Size{50, 50}));
}

TEST_F(RingTest, PaddingChangesGlyphsDrawnLaterNotTheRing) {
    ring->setPadding(10);
    // Padding 10 moves the tick's first point from (15.5, 27.375) to (17.5, 26.875), and the glyph
    // drawn afterwards uses it, while the ring keeps radius 19.
    EXPECT_EQ(ring->successPath().points().front(), (Point{25 - 7.5, 25 + 1.875}));
    ring->updateToSuccess(false);
    EXPECT_EQ(ring->layerSecond()->path, ring->successPath());
    EXPECT_EQ(first.path.elements[0].radius, 19);
}

TEST_F(RingTest, TheArcGrowsThenShrinksWhileTheRingTurns) {
    ring->startAnimating();
    auto grow = held("strokeEnd");
    ASSERT_TRUE(grow);
    EXPECT_EQ(grow->duration, 1.3);
    EXPECT_EQ(grow->timingFunction, "easeInEaseOut");
    EXPECT_FALSE(grow->removedOnCompletion);
    // The grow lasts 1.3 s and the shrink starts as it ends, so one full cycle takes 2.6 s.
    EXPECT_EQ((std::pair{first.strokeStart, first.strokeEnd}), (std::pair{0.05, 1.0}));
    auto turn = held("rotate");
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn, ring->thridLayer()->animationForKey("rotate"));
    EXPECT_EQ(turn->duration, 2.0);
    EXPECT_TRUE(ring->layerSecond()->hidden);

    env.advance(1.3);
    auto shrink = held("strokeStart");
    ASSERT_TRUE(shrink);
    EXPECT_EQ(held("strokeEnd"), grow);  // kept on the layer after finishing
    EXPECT_EQ((std::pair{first.strokeStart, first.strokeEnd}), (std::pair{1.0, 1.0}));

    env.advance(1.3);
    EXPECT_NE(held("strokeEnd"), grow);
    EXPECT_EQ((std::pair{first.strokeStart, first.strokeEnd}), (std::pair{0.05, 1.0}));
    // After 2.6 + 6.5 = 9.1 s, seven halves have passed, an odd count, so the arc is collapsed at
    // (1, 1) as after the first half.
    env.advance(6.5);  // five more halves of the cycle
    EXPECT_EQ(held("rotate"), turn);
    EXPECT_EQ((std::pair{first.strokeStart, first.strokeEnd}), (std::pair{1.0, 1.0}));
}

TEST_F(RingTest, AResultStopsTheCycleEvenWhenAShrinkWasUnderWay) {
    ring->startAnimating();
    env.advance(1.3 + 0.6);  // the tail is running after the head
    ASSERT_TRUE(held("strokeStart"));
    // At 1.9 s, partway through the shrink, the result removes every animation from the first and
    // third layers and nothing restarts them, leaving the arc at (0.05, 1.0).
    ring->updateToFail(false);
    EXPECT_TRUE(first.animationKeys().empty());
    EXPECT_TRUE(ring->thridLayer()->animationKeys().empty());
    env.advance(30);
    EXPECT_TRUE(first.animationKeys().empty());
    EXPECT_EQ((std::pair{first.strokeStart, first.strokeEnd}), (std::pair{0.05, 1.0}));
    auto& glyph = *ring->layerSecond();
    EXPECT_FALSE(glyph.hidden);
    EXPECT_EQ(glyph.strokeEnd, 1.0);
    EXPECT_EQ(glyph.path, ring->failurePath());
    EXPECT_TRUE(ring->shouldStop());
}

TEST_F(RingTest, AnAnimatedResultDrawsItsGlyphOverEightTenthsAndASpinRestartsFromFivePercent) {
    ring->startAnimating();
    ring->updateToSuccess(true);
    auto draw = ring->layerSecond()->animationForKey("strokeEnd");
    ASSERT_TRUE(draw);
    EXPECT_EQ(draw->duration, 0.8);
    EXPECT_EQ(draw->fromValue, 0);
    EXPECT_EQ(draw->fillMode, "forwards");
    EXPECT_FALSE(held("rotate"));
    env.advance(0.8);
    EXPECT_EQ(ring->layerSecond()->animationForKey("strokeEnd"), draw);
    EXPECT_TRUE(first.animationKeys().empty());

    // Starting again hides the glyph, clears shouldStop and grows from the 5% stub rather than
    // from 0.
    ring->startAnimating();
    EXPECT_TRUE(ring->layerSecond()->hidden);
    EXPECT_FALSE(ring->shouldStop());
    EXPECT_TRUE(held("strokeEnd"));
    EXPECT_EQ(held("strokeEnd")->fromValue, 0.05);
}

}  // namespace
}  // namespace lomvex
