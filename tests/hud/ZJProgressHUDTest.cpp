/*
 * Tests the progress HUD views against the host view and clock of a test environment. Most tests
 * add a HUD to the fixture's host with showAddedToView and drive it through setters or status
 * calls. They then lay it out, with layoutIfNeeded or runUntilIdle, and check frames, indicator
 * kinds, colours and subviews. Delayed hides are checked by stepping the environment's clock with
 * env.advance, so each delay and the 0.4 s fade after it can be checked on its own. The last test
 * covers ZJBackgroundView, the box's backdrop, by itself.
 */
#include <gtest/gtest.h>

#include "hud/ZJProgressHUD.h"
#include "lomvex/ProgressHUD.h"
#include "support/GifFixture.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

// host is initialised from env, so env must stay declared above it: members are built in
// declaration order.
struct HUDTest : ::testing::Test {
    test::TestEnvironment env;
    std::shared_ptr<View> host = env.hostView();

    // Names the HUD's indicator by its dynamic type so cases can compare strings; the first
    // matching cast wins, so the order of checks decides the name.
    std::string indicatorOf(const ZJProgressHUDView& hud) {
        const auto& spinner = hud.zjSpinner();
        if (!spinner) return "none";
        if (std::dynamic_pointer_cast<ZJAcvitityIndicatorView>(spinner)) return "ring";
        // An activity indicator that is not animating reads "activity (still)", so expecting
        // "activity" also checks that it spins.
        if (auto activity = std::dynamic_pointer_cast<ActivityIndicatorView>(spinner))
            return activity->isAnimating() ? "activity" : "activity (still)";
        if (std::dynamic_pointer_cast<ZJGifImageView>(spinner)) return "gif";
        // Any other view type, such as a plain View set as the custom view.
        return "custom";
    }
};

TEST_F(HUDTest, EachModeInstallsItsIndicatorInTheBox) {
    auto custom = std::make_shared<View>(makeRect(0, 0, 30, 10));
    auto gif = ZJGifImageView::initWithGifImageData(test::makeGif(8, 8, {{5}, {5}}));
    struct Case {
        int mode;
        bool withViews;
        const char* indicator;
    };
    // Each case sets both the custom and gif views, or clears both, before setMode. With views,
    // mode 2 shows the custom view and modes 4 and 9 show the gif; without them, modes 2 and 4
    // show nothing.
    const Case cases[] = {{1, false, "activity"}, {0, false, "ring"}, {2, false, "none"},
                          {2, true, "custom"},    {3, true, "none"},  {4, false, "none"},
                          {4, true, "gif"},       {9, true, "gif"}};
    auto hud = ZJProgressHUDView::showAddedToView(host);
    // A fresh HUD shows the ring before any setMode.
    EXPECT_EQ(indicatorOf(*hud), "ring");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        if (c.withViews) {
            hud->setCustomView(custom);
            hud->setGifImageView(gif);
        } else {
            hud->setCustomView(nullptr);
            hud->setGifImageView(nullptr);
        }
        hud->setMode(c.mode);
        EXPECT_EQ(indicatorOf(*hud), c.indicator);
        if (hud->zjSpinner()) {
            EXPECT_EQ(hud->zjSpinner()->superview(), hud->centerBackgroundView());
        }
        // Counts every indicator-like subview in the box; exactly one with a spinner and none
        // without, so no earlier mode's indicator is left behind.
        size_t inBox = 0;
        for (const auto& v : hud->centerBackgroundView()->subviews())
            inBox += v == custom || v == gif ||
                     std::dynamic_pointer_cast<ZJAcvitityIndicatorView>(v) ||
                     std::dynamic_pointer_cast<ActivityIndicatorView>(v);
        EXPECT_EQ(inBox, hud->zjSpinner() ? 1u : 0u);
    }
}

TEST_F(HUDTest, TheLoadingHudHugsItsContentInTheMiddle) {
    auto hud = ZJProgressHUDView::showAddedToView(host);
    hud->setMode(1);
    hud->textLabel()->setText("Loading...");
    hud->setNeedsUpdateConstraints();
    env.runUntilIdle();
    EXPECT_EQ(hud->superview(), host);
    EXPECT_EQ(host->subviews().back(), hud);
    EXPECT_EQ(hud->frame(), host->bounds());
    // Label: 10 characters × 0.6 × 14 = 84 wide, 17 tall; indicator 37 × 37; margins 20.
    EXPECT_EQ(hud->centerBackgroundView()->frame(), makeRect(195 - 62, 422 - 47, 124, 94));
    // The indicator sits at the 20 top margin, centred: (124 − 37) / 2 = 43.5. The label follows
    // at 20 + 37 = 57, so the box is 20 + 37 + 17 + 20 = 94 tall, centred at (195, 422) in the 390
    // × 844 host.
    EXPECT_EQ(hud->zjSpinner()->frame(), makeRect((124 - 37) / 2.0, 20, 37, 37));
    EXPECT_EQ(hud->textLabel()->frame(), makeRect(20, 57, 84, 17));
    EXPECT_EQ(hud->backgroundView()->backgroundColor, Color::clear());
    EXPECT_EQ(hud->centerBackgroundView()->blurStyle(), 3);
    EXPECT_EQ(hud->centerBackgroundView()->cornerRadius(), 8);

    // The view-tree printout shows the HUD's box, mode, text and indicator.
    const std::string tree = describeViewTree(env.context().application());
    // The printout carries the same box origin (133, 375) as the frame checked above.
    EXPECT_NE(
        tree.find(
            "ZJProgressHUD frame={{0, 0}, {390, 844}} alpha=1 mode=1 box={{133, 375}, {124, 94}} "
            "text=\"Loading...\" indicator=activity"),
        std::string::npos)
        << tree;

    // The HUD follows its view's size.
    host->setFrame(makeRect(0, 0, 844, 390));
    // Swapping the host to landscape resizes the HUD with it.
    EXPECT_EQ(hud->frame().size, (Size{844, 390}));
}

// A huge xOffset cannot push the box past the 20-point side margins. 840-point text is clamped to
// 390 − 40 = 350 wide and wraps, while the box stays vertically centred at 422.
TEST_F(HUDTest, MarginsWinOverCentringAndLongTextWraps) {
    auto hud = ZJProgressHUDView::showAddedToView(host);
    hud->setMode(3);
    hud->textLabel()->setText(std::string(100, 'w'));  // 840 points on one line
    hud->setXOffset(1000);
    hud->layoutIfNeeded();
    const Rect box = hud->centerBackgroundView()->frame();
    EXPECT_EQ(box.size.width, 390 - 40);
    EXPECT_EQ(box.origin.x, 20);
    EXPECT_GT(box.size.height, 40 + 17);  // several lines
    EXPECT_EQ(box.midY(), 422);

    // Short text with the same offset ends up pinned to the right margin, 370.
    hud->textLabel()->setText("OK");
    hud->setXOffset(1000);
    hud->layoutIfNeeded();
    EXPECT_EQ(hud->centerBackgroundView()->frame().maxX(), 390 - 20);
}

// A colour set on the HUD reaches the ring; clearing both colours leaves every one of the ring's
// three layers with no stroke colour.
TEST_F(HUDTest, NoSpinnerOrInfoColourReachesTheRingAndStrokesNothing) {
    auto hud = ZJProgressHUDView::showAddedToView(host);
    auto ring = std::dynamic_pointer_cast<ZJAcvitityIndicatorView>(hud->zjSpinner());
    ASSERT_TRUE(ring);
    hud->setSpinnerColor(Color{1, 0, 0, 1});
    EXPECT_EQ(ring->spinnerColor(), (Color{1, 0, 0, 1}));
    hud->setSpinnerColor(std::nullopt);
    hud->setInfoColor(std::nullopt);
    EXPECT_EQ(ring->spinnerColor(), std::nullopt);
    EXPECT_EQ(ring->infoColor(), std::nullopt);
    for (const auto* layer : {&ring->layerFirst(), &ring->layerSecond(), &ring->thridLayer()})
        EXPECT_FALSE((*layer)->strokeColor);
}

// Both the ring mode (0) and the text-only mode (3) get a square box when square is set.
TEST_F(HUDTest, SquareMakesTheBoxSquareEvenForTextOnly) {
    for (int mode : {0, 3}) {
        auto hud = ZJProgressHUDView::showAddedToView(host);
        hud->setMode(mode);
        hud->textLabel()->setText("Saved to your library");
        hud->setSquare(true);
        hud->layoutIfNeeded();
        const Size box = hud->centerBackgroundView()->frame().size;
        EXPECT_EQ(box.width, box.height) << mode;
        EXPECT_GT(box.width, 0);
    }
}

// Values equal to the current ones (mode 0, not square, margins 20) request no layout. Negative
// margins are clamped to 0, and each clamped change counts as one request.
TEST_F(HUDTest, SettersRequestALayoutOnlyWhenSomethingChanges) {
    auto hud = ZJProgressHUDView::showAddedToView(host);
    const size_t requests = hud->constraintUpdateRequests();
    hud->setMode(0);
    hud->setSquare(false);
    hud->setMargin(20);
    hud->setCenterMargin(20);
    EXPECT_EQ(hud->constraintUpdateRequests(), requests);
    hud->setMargin(-5);
    hud->setCenterMargin(-1);
    EXPECT_EQ(hud->margin(), 0);
    EXPECT_EQ(hud->centerMargin(), 0);
    EXPECT_EQ(hud->constraintUpdateRequests(), requests + 2);
}

// In activity mode an info status changes neither the text nor subMode. On a ring HUD, info sets
// subMode 2, success sets mode 0 with subMode 1, and reset sets subMode 0 and hides the second
// layer.
TEST_F(HUDTest, StatusChangesUseTheRingOnly) {
    auto hud = ZJProgressHUDView::showAddedToView(host);
    hud->setMode(1);
    hud->textLabel()->setText("Loading...");
    hud->showInfoWithStatus("Careful", true);
    EXPECT_EQ(hud->textLabel()->text(), "Loading...");
    EXPECT_EQ(hud->subMode(), 0);

    auto ringHud = ZJProgressHUDView::showAddedToView(host);
    ringHud->showInfoWithStatus("Careful", false);
    EXPECT_EQ(ringHud->subMode(), 2);
    auto ring = std::dynamic_pointer_cast<ZJAcvitityIndicatorView>(ringHud->zjSpinner());
    EXPECT_EQ(ring->layerSecond()->path, ring->infoPath());
    ringHud->showSuccessWithStatus("Done", false);
    EXPECT_EQ((std::pair{ringHud->mode(), ringHud->subMode()}), (std::pair{0, 1}));
    EXPECT_EQ(ring->layerSecond()->path, ring->successPath());
    ringHud->resetWithStatus("Again");
    EXPECT_EQ(ringHud->subMode(), 0);
    EXPECT_TRUE(ring->layerSecond()->hidden);

    // A failure HUD draws the failure path with no animation on the ring's first layer.
    auto failed = ZJProgressHUDView::showFailureAddedToView(host, false);
    auto failRing = std::dynamic_pointer_cast<ZJAcvitityIndicatorView>(failed->zjSpinner());
    EXPECT_EQ(failRing->layerSecond()->path, failRing->failurePath());
    EXPECT_TRUE(failRing->layerFirst()->animationKeys().empty());
}

// The only strong pointer leaves scope at once; the weak one shows the HUD lives on until its fade
// ends and is gone later.
TEST_F(HUDTest, AToastHidesAfterItsDelayFadesForFourTenthsAndCallsItsBlockOnce) {
    int calls = 0;
    std::weak_ptr<ZJProgressHUDView> weak;
    {
        auto toast = ZJProgressHUDView::showAddedToView(host);
        toast->setMode(3);
        toast->textLabel()->setText("商品不存在");
        toast->hideAfterDelay(2.0, [&] { ++calls; });
        weak = toast;
    }
    // Hidden exactly at 2.0 s but still in the host. The block runs at 2.0 + 0.4 = 2.4 s, once
    // only.
    env.advance(1.99);
    ASSERT_TRUE(weak.lock());
    EXPECT_FALSE(weak.lock()->isHidden());
    env.advance(0.01);
    EXPECT_TRUE(weak.lock()->isHidden());
    EXPECT_EQ(weak.lock()->superview(), host);
    env.advance(0.39);
    EXPECT_EQ(calls, 0);
    env.advance(0.01);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(host->subviews().empty() || host->subviews().back() != weak.lock());
    env.advance(10);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(weak.lock());
}

// The game-side HUD counts as shown through its fade: 1.0 s delay + 0.4 s fade, so hidden only at
// 1.4 s.
TEST_F(HUDTest, TheGameSeesTheHudShownUntilItsFadeEnds) {
    auto hud = ZJProgressHUD::showAddedToHostView();
    ASSERT_TRUE(hud);
    bool hidden = false;
    hud->hideAfterDelay(1.0, [&] { hidden = true; });
    EXPECT_TRUE(hud->isShown());
    env.advance(1.2);  // fading
    EXPECT_TRUE(hud->isShown());
    EXPECT_FALSE(hidden);
    env.advance(0.2);
    EXPECT_TRUE(hidden);
    EXPECT_FALSE(hud->isShown());
}

// Each delayed hide fires the didHidden block: at 1 + 0.4 = 1.4 s and again by 3.4 s.
TEST_F(HUDTest, TwoDelayedHidesAreTwoHides) {
    auto hud = ZJProgressHUDView::showAddedToView(host);
    int calls = 0;
    hud->setDidHiddenBlock([&] { ++calls; });
    hud->hideAfterDelay(1);
    hud->hideAfterDelay(3);
    env.advance(1.4);
    EXPECT_EQ(calls, 1);
    env.advance(2);
    EXPECT_EQ(calls, 2);
}

// The backdrop defaults to 80% black with zero intrinsic size. Styles 1–3 install one effect view
// of blur style − 1 filling the bounds, with a clear background; style 7 removes it and restores
// the black.
TEST(ZJBackgroundView, StylesChooseBetweenBlackAndABlur) {
    test::TestEnvironment env;
    auto view = std::make_shared<ZJBackgroundView>(makeRect(0, 0, 100, 50));
    EXPECT_EQ(view->backgroundColor, Color::black(0.8));
    EXPECT_EQ(view->intrinsicContentSize(), (Size{0, 0}));
    for (int style : {1, 2, 3}) {
        view->setBlurStyle(style);
        ASSERT_TRUE(view->effectView());
        EXPECT_EQ(view->effectView()->blurStyle(), style - 1);
        EXPECT_EQ(view->effectView()->frame(), view->bounds());
        EXPECT_EQ(view->subviews().size(), 1u);
        EXPECT_EQ(view->backgroundColor, Color::clear());
    }
    view->setBlurStyle(7);
    EXPECT_FALSE(view->effectView());
    EXPECT_TRUE(view->subviews().empty());
    EXPECT_EQ(view->backgroundColor, Color::black(0.8));
}

}  // namespace
}  // namespace lomvex
