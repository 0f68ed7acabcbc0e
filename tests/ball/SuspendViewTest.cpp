/*
 * Checks the floating ball against a 390x844 screen with 47-point top and 34-point bottom
 * safe-area insets. Each test makes a ball under a chosen status-bar orientation and drives it
 * through its pan recognizer, its button and rotation notifications. The fixture captures trace
 * output into traces and restores the previous sink afterwards. A recording delegate logs taps,
 * with the ball's x at tap time, and hide-zone requests.
 */
#include <gtest/gtest.h>

#include <regex>

#include "ball/FloatViewConfig.h"
#include "ball/SuspendView.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

// These values are the screen size and safe-area insets that the expected positions below are
// derived from.
constexpr double W = 390, H = 844, TOP = 47, BOTTOM = 34;

struct RecordingBallDelegate : SuspendViewDelegate {
    std::vector<std::string> calls;
    std::shared_ptr<SuspendView> ball;
    void suspendViewButtonClick(View*) override {
        // The x is read when the delegate is called, and the tap test expects it to equal the
        // position before the pop-out.
        calls.push_back("tap at x=" + std::to_string(int(ball->center().x)));
    }
    void showHideAlertView() override { calls.push_back("hide zone"); }
};

struct BallTest : ::testing::Test {
    test::TestEnvironment env;
    std::vector<std::string> traces;
    LogSink previousTrace;

    void SetUp() override {
        env.context().application().setSafeAreaInsets({TOP, 0, BOTTOM, 0});
        previousTrace = setTraceSink([this](const std::string& text) { traces.push_back(text); });
    }
    void TearDown() override { setTraceSink(std::move(previousTrace)); }

    // The status-bar orientation is set before create so the new ball is made under that
    // orientation.
    std::shared_ptr<SuspendView> ball(int orientation = 1) {
        env.context().application().setStatusBarOrientation(orientation);
        auto made = SuspendView::create();
        env.hostView()->addSubview(made);
        return made;
    }
    PanGestureRecognizer& pan(SuspendView& view) { return *view.gestureRecognizers.front(); }
    // A finger that moves the ball's centre to `to` and lifts (or is cancelled).
    void dragTo(SuspendView& view, Point to, GestureState last = GestureState::Ended) {
        const Point from = view.center();
        pan(view).touch(GestureState::Began, {0, 0});
        pan(view).touch(GestureState::Changed, {to.x - from.x, to.y - from.y});
        pan(view).touch(last, {0, 0});
    }
};

TEST_F(BallTest, ANewBallRestsHalfOutsideTheRightEdgeWithTheConfiguredPictures) {
    auto pictures = FloatViewConfig::sharedInstance();
    auto ballImage = Image::imageWithData(std::string());  // none yet
    for (int orientation : {1, 3, 4}) {
        auto view = ball(orientation);
        EXPECT_EQ(view->center().x, W) << orientation;
        // 844*80/667 is about 101.2, so the ball starts at y of about 151.2.
        EXPECT_EQ(view->center().y, H * 80 / 667 + 25 + 25);
        EXPECT_EQ(view->alpha(), 0.5);
        EXPECT_EQ(view->cornerRadius(), 25);
        EXPECT_FALSE(view->isChangePosition());
        EXPECT_EQ(view->btn()->frame(), makeRect(5, 5, 40, 40));
        EXPECT_EQ(view->btn()->image, nullptr);
    }
    auto picture = std::make_shared<const Image>(2, 2, 1.0, std::vector<uint8_t>(16, 255));
    pictures->setBallImage(picture);
    auto withPicture = ball();
    EXPECT_EQ(withPicture->btn()->image, picture);
    pictures->setBorderImage(picture);
    // Setting a border image after the ball exists does not change that ball.
    EXPECT_EQ(withPicture->btn()->backgroundImage, nullptr);  // read once, when made
}

TEST_F(BallTest, ATapPopsTheBallOutByOrientationAndDragHistory) {
    struct Case {
        int orientation;
        std::optional<double> draggedTo;  // nullopt: never dragged
        double x;
    };
    // When the ball has not been dragged, orientation 4 pops to 390-47-90 = 253 and the others to
    // 340. After a drag, a ball left of centre pops to 50, or to 47+90 = 137 in orientation 3.
    const Case cases[] = {
        {4, std::nullopt, W - TOP - 90},
        {1, std::nullopt, W - 50},
        {3, std::nullopt, W - 50},
        {3, 300, W - 50},
        {3, 100, TOP + 90},
        {4, 300, W - TOP - 90},
        {4, 100, 50},
        {1, 100, 50},
        {1, 300, W - 50},
        {2, W / 2, W - 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << " dragged to "
                                        << (c.draggedTo ? *c.draggedTo : -1));
        auto view = ball(c.orientation);
        if (c.draggedTo) {
            // A pan that begins and is cancelled marks the ball as moved; setCenter then places it
            // without any docking.
            pan(*view).touch(GestureState::Began, {0, 0});
            pan(*view).touch(GestureState::Cancelled, {0, 0});
            view->setCenter({*c.draggedTo, 400});
        }
        auto delegate = std::make_shared<RecordingBallDelegate>();
        delegate->ball = view;
        view->setDelegate(delegate);
        const double before = view->center().x;
        animationRecord().clear();
        view->btn()->sendTouchUpInside();
        EXPECT_EQ(view->center().x, c.x);
        EXPECT_EQ(view->alpha(), 1.0);
        // The pop-out records exactly one animation, with a duration of 0.5.
        EXPECT_EQ(animationRecord(), std::vector<double>{0.5});
        EXPECT_EQ(delegate->calls,
                  std::vector<std::string>{"tap at x=" + std::to_string(int(before))});
    }
}

TEST_F(BallTest, ThePoppedBallDocksThreeSecondsAfterTheFirstOfTwoTaps) {
    auto view = ball();
    view->btn()->sendTouchUpInside();  // no delegate: only the call is skipped
    EXPECT_EQ(view->center().x, W - 50);
    env.advance(1);
    view->btn()->sendTouchUpInside();
    // The second tap at 1 s does not restart the timer. At 2.999 s after the first tap the ball is
    // still out, and at 3.0 s it docks.
    env.advance(1.999);
    EXPECT_EQ(view->alpha(), 1.0);
    env.advance(0.001);
    EXPECT_EQ(view->alpha(), 0.5);
    EXPECT_EQ(view->center().x, W);
    EXPECT_FALSE(view->timer());
    env.advance(5);
    // After docking, no timer or task is left on the loop.
    EXPECT_EQ(env.loop().pendingCount(), 0u);
}

TEST_F(BallTest, ADragEndsSnappedToAnEdgeClearOfTheSafeAreas) {
    struct Case {
        int orientation;
        Point release;
        Point final;       // centre after docking
        double changeWid;  // where the animation went, as a share of the width
    };
    // A release at exactly W/2 docks right. Near the top, y=10 moves to 10+47+50 = 107; near the
    // bottom, 774 becomes 774-34-25 = 715. changeWid is (47+70)/390 = 0.3 for a left dock in
    // orientation 3, and (390-47-70)/390 = 0.7 for a right dock in orientation 4.
    const Case cases[] = {
        {1, {W / 2, 400}, {W, 400}, 1},        {1, {100, 10}, {0, 10 + TOP + 50}, 0},
        {1, {300, 10}, {W, 10 + TOP + 50}, 1}, {1, {100, H - 70}, {0, H - 70 - BOTTOM - 25}, 0},
        {1, {100, 400}, {0, 400}, 0},          {3, {100, 400}, {0, 400}, (TOP + 70) / W},
        {3, {300, 400}, {W, 400}, 1},          {4, {300, 400}, {W, 400}, (W - TOP - 70) / W},
        {4, {100, 400}, {0, 400}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.orientation << " release " << toString(c.release));
        auto view = ball(c.orientation);
        dragTo(*view, c.release);
        EXPECT_EQ(view->center(), c.final);
        EXPECT_NEAR(view->changeWid(), c.changeWid, 1e-9);
        EXPECT_EQ(view->alpha(), 0.5);
        EXPECT_TRUE(view->isChangePosition());
    }
    auto view = ball();
    dragTo(*view, {100, 400});
    // lastPoint keeps the docked centre, not the point where the finger was released.
    EXPECT_EQ(view->lastPoint(), (Point{0, 400}));
}

TEST_F(BallTest, ACancelledDragLeavesTheBallWhereTheFingerLeftIt) {
    auto view = ball();
    auto marker = std::make_shared<ImageView>();
    marker->setFrame(makeRect(0, 0, 10, 10));
    marker->setHidden(true);
    view->setImageView(marker);
    // A cancelled drag neither docks the ball nor dims it back to 0.5. It shows the hidden marker
    // and writes no trace.
    dragTo(*view, {200, 500}, GestureState::Cancelled);
    EXPECT_EQ(view->center(), (Point{200, 500}));
    EXPECT_EQ(view->alpha(), 1.0);
    EXPECT_FALSE(marker->isHidden());
    EXPECT_TRUE(traces.empty());
}

TEST_F(BallTest, TheHideZoneAsksTheDelegateOnlyWhenThereIsAMarker) {
    auto delegate = std::make_shared<RecordingBallDelegate>();
    auto view = ball();
    delegate->ball = view;
    view->setDelegate(delegate);
    // The release at (185, 422) is in the hide zone, but with no marker the delegate is not asked.
    dragTo(*view, {W / 2 - 10, H / 2});
    EXPECT_TRUE(delegate->calls.empty());

    auto marker = std::make_shared<ImageView>();
    // This is a 120-point square centred on the screen, so the release point at (185, 422) falls
    // inside it.
    marker->setFrame(makeRect(W / 2 - 60, H / 2 - 60, 120, 120));
    view->setImageView(marker);
    dragTo(*view, {W / 2 - 10, H / 2});
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"hide zone"});
    EXPECT_EQ(view->center().x, 0);  // the ball still docks
    EXPECT_TRUE(marker->isHidden());
}

TEST_F(BallTest, TheDragTraceHasItsOwnLineFormat) {
    auto view = ball();
    dragTo(*view, {100, 10});
    // A drag to the top-left corner writes exactly four trace entries.
    ASSERT_EQ(traces.size(), 4u);
    // Each entry is a date and time, the class name, a numbered tag, the message, and two
    // newlines.
    const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} SuspendView 第\d+行:(.*)\n\n)");
    std::vector<std::string> messages;
    for (const auto& t : traces) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(t, m, line)) << t;
        messages.push_back(m[1]);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"stopPoint == {25, 10}", "上", "左上", "左"}));

    // Week-based year and a 12-hour clock: 1 January 2027 15:30 UTC belongs to 2026's last week.
    setenv("TZ", "UTC", 1);
    tzset();
    std::tm when{};
    // tm_year counts from 1900, so 127 is 2027; timegm treats the fields as UTC.
    when.tm_year = 127;
    when.tm_mon = 0;
    when.tm_mday = 1;
    when.tm_hour = 15;
    when.tm_min = 30;
    EXPECT_EQ(traceDate(timegm(&when)), "2026-01-01 03:30:00");
}

TEST_F(BallTest, RotationPutsTheBallBackAtTheSameRelativePlace) {
    auto view = ball();
    // 422 is H/2, so the ball ends up docked on the left edge at half the screen height.
    dragTo(*view, {100, 422});  // docked left, half way down
    auto& app = env.context().application();
    struct Case {
        Size screen;
        int device;
        const char* log;
        Point centre;
    };
    // Device 1 keeps (0, 422) and device 3 on the same screen raises y by TOP to 375. On the
    // landscape screen the half-height place becomes 0.5*390 = 195.
    const Case cases[] = {
        {{W, H}, 1, "安全区在上边", {0, 422}},
        {{W, H}, 3, "安全区在下边", {0, 422 - TOP}},
        {{H, W}, 3, "安全区在左边", {0, 0.5 * W}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        dragTo(*view, {100, 422});
        env.context().mainScreen().setSize(c.screen);
        // Clearing the log lets env.logged see only this rotation's entry.
        env.clearLog();
        app.setDeviceOrientation(c.device);
        app.setStatusBarOrientation(c.device == 1 ? 1 : 3);
        env.context().notificationCenter().post(
            UIApplicationDidChangeStatusBarOrientationNotification);
        EXPECT_TRUE(env.logged(c.log));
        EXPECT_NEAR(view->center().x, c.centre.x, 1e-9);
        EXPECT_NEAR(view->center().y, c.centre.y, 1e-9);
        // The screen size is restored so the next case starts from the portrait screen.
        env.context().mainScreen().setSize({W, H});
    }
    // Face up and face down: the orientation is noted, the ball stays.
    for (int device : {5, 6, 0}) {
        const Point before = view->center();
        app.setDeviceOrientation(device);
        app.setStatusBarOrientation(4);
        env.context().notificationCenter().post(
            UIApplicationDidChangeStatusBarOrientationNotification);
        EXPECT_EQ(view->center(), before);
        EXPECT_EQ(view->orientation(), 4);
    }
}

}  // namespace
}  // namespace lomvex
