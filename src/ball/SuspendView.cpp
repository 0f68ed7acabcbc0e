/*
 * The floating ball is a 50-point round view holding a button: a pan gesture drags it, it snaps to
 * a screen side on release, and it fades to half alpha when idle. create() builds it, and build()
 * wires the tap, the pan and the orientation notification through weak pointers, so none of them
 * keeps the ball alive. changeWid_ and changeHig_ hold the last centre as screen fractions, and
 * locationChange uses them after a rotation.
 */
#include "ball/SuspendView.h"

#include <ctime>

#include "ball/FloatViewConfig.h"
#include "lomvex/Log.h"
#include "platform/ProcessContext.h"

namespace lomvex {

namespace {
constexpr double kBallSize = 50;
constexpr double kAnimation = 0.5;
constexpr double kIdle = 3.0;
}  // namespace

// Local-time text for trace lines, written through localtime_r and strftime into a 64-byte buffer.
std::string traceDate(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    std::strftime(text, sizeof text, "%G-%m-%d %I:%M:%S", &local);
    return text;
}

// build() calls shared_from_this(), which needs the ball already owned by a shared_ptr, so
// building happens here rather than in a constructor.
std::shared_ptr<SuspendView> SuspendView::create() {
    auto ball = std::make_shared<SuspendView>();
    ball->build();
    return ball;
}

Size SuspendView::screen() const {
    return ProcessContext::current().mainScreen().bounds().size;
}

void SuspendView::build() {
    auto& context = ProcessContext::current();
    setClipsToBounds(true);
    setCornerRadius(25);
    setAlpha(0.5);
    orientation_ = context.application().statusBarOrientation();
    const Size s = screen();
    // On a 375 by 667 screen with orientation not 3, the centre starts at (375, 130), which
    // changeCoordinateScale keeps on the right edge.
    setFrame(makeRect(orientation_ == 3 ? s.width : s.width - 25, s.height * 80 / 667 + 25,
                      kBallSize, kBallSize));

    std::weak_ptr<SuspendView> weak = std::static_pointer_cast<SuspendView>(shared_from_this());
    btn_ = std::make_shared<Button>();
    btn_->buttonType = 0;
    btn_->setFrame(makeRect(5, 5, 40, 40));
    btn_->setCornerRadius(20);
    auto pictures = FloatViewConfig::sharedInstance();
    btn_->backgroundImage = pictures->borderImage();
    btn_->image = pictures->ballImage();
    btn_->onTouchUpInside = [weak](Button& button) {
        if (auto self = weak.lock()) self->btnClick(button);
    };
    addSubview(btn_);

    // isChangePosition_ false tells btnClick and timerAction that the ball has not been dragged
    // yet.
    changeCoordinateScale();
    isChangePosition_ = false;

    auto pan = std::make_shared<PanGestureRecognizer>([weak](PanGestureRecognizer& gesture) {
        if (auto self = weak.lock()) self->handlePanGesture(gesture);
    });
    pan->minimumNumberOfTouches = 1;
    pan->enabled = true;
    addGestureRecognizer(shared_from_this(), pan);

    orientationObserver_ = context.notificationCenter().addObserver(
        UIApplicationDidChangeStatusBarOrientationNotification, [weak](const Notification&) {
            if (auto self = weak.lock()) self->didChangeStatusBarOrientation();
        });
}

// The observer is removed only while a process context exists, so this destructor never calls
// current() without one.
SuspendView::~SuspendView() {
    // A ball that is gone hears nothing more (its handler holds it weakly anyway).
    if (orientationObserver_ && ProcessContext::hasCurrent())
        ProcessContext::current().notificationCenter().removeObserver(orientationObserver_);
}

void SuspendView::showSuspendView() {
    setHidden(false);
    log("显示悬浮窗");
}

void SuspendView::dismissSuspendView() {
    setHidden(true);
    log("隐藏悬浮窗");
}

double SuspendView::vg_safeDistanceTop() const {
    return ProcessContext::current().application().safeAreaInsets().top;
}
double SuspendView::vg_safeDistanceBottom() const {
    return ProcessContext::current().application().safeAreaInsets().bottom;
}

// The fractions come from the centre before the snap: a centre of (100, 300) on 375 by 667 gives
// 0.267 and 0.45, and then the centre moves to (0, 300).
void SuspendView::changeCoordinateScale() {
    const Size s = screen();
    const Point c = center();
    changeHig_ = c.y / s.height;
    changeWid_ = c.x / s.width;
    setCenter({c.x > s.width / 2 ? s.width : 0, c.y});
}

// The delegate hears the tap first, and then the ball slides inward. Undragged, with orientation
// not 4, on a 375-wide screen, x is 325, so the ball's right edge sits 25 points inside.
void SuspendView::btnClick(Button& button) {
    if (auto d = delegate()) d->suspendViewButtonClick(&button);
    const double W = screen().width;
    const double top = vg_safeDistanceTop();
    const Point c = center();
    double x;
    if (!isChangePosition_) {
        x = orientation_ == 4 ? W - top - 90 : W - 50;
    } else if (orientation_ == 3) {
        x = c.x > W / 2 ? W - 50 : top + 90;
    } else if (orientation_ == 4) {
        x = c.x > W / 2 ? W - top - 90 : 50;
    } else {
        x = c.x < W / 2 ? 50 : W - 50;
    }
    animateWithDuration(kAnimation, [&] { setCenter({x, c.y}); });
    setAlpha(1.0);
    // A timer already pending is left to run.
    std::weak_ptr<SuspendView> weak = std::static_pointer_cast<SuspendView>(shared_from_this());
    timer_ = ProcessContext::current().mainLoop().scheduleTimer(kIdle, false, [weak](Timer&) {
        if (auto self = weak.lock()) self->timerAction();
    });
}

// An undragged ball returns to the right edge; a dragged one goes to the nearer edge, half off
// screen.
void SuspendView::timerAction() {
    setAlpha(0.5);
    const double W = screen().width;
    const Point c = center();
    const double x = !isChangePosition_ ? W : (c.x > W / 2 ? W : 0);
    animateWithDuration(kAnimation, [&] { setCenter({x, c.y}); });
    if (timer_) timer_->invalidate();
    timer_ = nullptr;
}

void SuspendView::traceLine(int line, const std::string& message) const {
    trace(traceDate(std::time(nullptr)) + " SuspendView 第" + std::to_string(line) +
          "行:" + message + "\n\n");
}

// Resetting the translation after each event makes each Changed step add only the movement since
// the previous one.
void SuspendView::handlePanGesture(PanGestureRecognizer& gesture) {
    isChangePosition_ = true;
    switch (gesture.state()) {
        case GestureState::Began:
            setAlpha(1.0);
            if (imageView_) imageView_->setHidden(false);
            break;
        case GestureState::Changed: {
            setAlpha(1.0);
            const Point move = gesture.translationInView(this);
            const Point c = center();
            setCenter({c.x + move.x, c.y + move.y});
            break;
        }
        case GestureState::Ended:
            stopDrag();
            break;
        default:
            break;
    }
    gesture.setTranslation({0, 0}, this);
}

// On 375 by 667, a release at (300, 10) gives x 350; because y minus 25 is below 0, x becomes 375
// and y becomes 60 plus the top inset.
void SuspendView::stopDrag() {
    setAlpha(0.5);
    const Size s = screen();
    const double W = s.width, H = s.height;
    const double top = vg_safeDistanceTop(), bottom = vg_safeDistanceBottom();
    const Point c = center();
    double x = c.x < W / 2 ? 25 : W - 25;
    double y = c.y;
    traceLine(__LINE__, "stopPoint == " + toString(Point{x, y}));
    if (y - 25 <= 0) {
        traceLine(__LINE__, "上");
        if (x - 25 <= W / 2) {
            traceLine(__LINE__, "左上");
            x = 0;
        } else {
            traceLine(__LINE__, "右上");
            x = W;
        }
        y = y + top + 50;
    }
    if (y + 50 + 20 >= H) {
        traceLine(__LINE__, "下");
        if (x - 25 <= W / 2) {
            traceLine(__LINE__, "左下");
            x = 0;
        } else {
            traceLine(__LINE__, "右下");
            x = W;
        }
        y = y - bottom - 25;
    }
    // Whatever the band rules chose, these two checks leave x at 0 or W, so lastPoint_ always lies
    // on a side.
    if (x - 25 <= 0) {
        traceLine(__LINE__, "左");
        x = 0;
    }
    if (x + 25 >= W) {
        traceLine(__LINE__, "右");
        x = W;
    }
    lastPoint_ = {x, y};
    // Without a hide-zone marker there is no hide zone.
    if (imageView_ && frame().intersects(imageView_->frame())) {
        traceLine(__LINE__, "悬浮窗在中心imageview内，提示是否隐藏悬浮窗");
        if (auto d = delegate()) d->showHideAlertView();
    }
    Point target{x, y};
    // Orientations 3 and 4 move the centre inward by the top inset plus 70 on one side.
    if (orientation_ == 3)
        target = x > W / 2 ? Point{W, y} : Point{top + 70, y};
    else if (orientation_ == 4)
        target = x > W / 2 ? Point{W - top - 70, y} : Point{0, y};
    animateWithDuration(kAnimation, [&] { setCenter(target); });
    changeCoordinateScale();
    if (imageView_) imageView_->setHidden(true);
}

void SuspendView::didChangeStatusBarOrientation() {
    auto& application = ProcessContext::current().application();
    orientation_ = application.statusBarOrientation();
    // Only device orientations 1 to 4 move the ball, but orientation_ is updated either way.
    static const char* names[] = {nullptr, "Portrait", "Down", "left", "right"};
    const int device = application.deviceOrientation();
    if (device >= 1 && device <= 4) locationChange(names[device]);
}

// H greater than W counts as portrait, and every name except Portrait subtracts the top inset from
// y. In landscape, left adds the inset plus 50 to x, and any other name subtracts it.
void SuspendView::locationChange(const std::string& name) {
    const Size s = screen();
    const double W = s.width, H = s.height, top = vg_safeDistanceTop();
    Point c;
    if (H > W) {
        if (name == "Portrait") {
            log("安全区在上边");
            c = {changeWid_ * W, changeHig_ * H};
        } else {
            log("安全区在下边");
            c = {changeWid_ * W, changeHig_ * H - top};
        }
    } else if (name == "left") {
        log("安全区在左边");
        c = {changeWid_ * W + top + 50, changeHig_ * H};
    } else {
        log("安全区在右边");
        c = {changeWid_ * W - top - 50, changeHig_ * H};
    }
    setCenter(c);
    changeCoordinateScale();
}

}  // namespace lomvex
