// SuspendView: the floating user-centre ball. It rests docked on a side edge, half outside
// the screen at alpha 0.5; a tap tells its delegate, pops it out (alpha 1.0) and docks it
// again 3 seconds later; a drag moves it and snaps it back to the nearer edge clear of the
// safe areas; a rotation puts it back at the same relative place. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Interaction.h"

namespace lomvex {

class SuspendViewDelegate {
public:
    virtual ~SuspendViewDelegate() = default;
    // The ball was tapped; called before the ball moves.
    virtual void suspendViewButtonClick(View* button) = 0;
    // A drag ended with the ball over the hide zone.
    virtual void showHideAlertView() = 0;
};

class SuspendView : public View {
public:
    // Makes a ball with the pictures FloatViewConfig holds now.
    static std::shared_ptr<SuspendView> create();
    SuspendView() = default;
    ~SuspendView() override;
    std::string className() const override { return "SuspendView"; }

    void showSuspendView();
    void dismissSuspendView();
    void btnClick(Button& button);
    void timerAction();
    void changeCoordinateScale();
    double vg_safeDistanceTop() const;
    double vg_safeDistanceBottom() const;
    void handlePanGesture(PanGestureRecognizer& gesture);
    void didChangeStatusBarOrientation();
    void locationChange(const std::string& name);

    std::shared_ptr<SuspendViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<SuspendViewDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    const std::shared_ptr<Button>& btn() const { return btn_; }
    const std::shared_ptr<Timer>& timer() const { return timer_; }
    const std::shared_ptr<ImageView>& imageView() const { return imageView_; }
    void setImageView(std::shared_ptr<ImageView> view) { imageView_ = std::move(view); }
    int orientation() const { return orientation_; }
    void setOrientation(int orientation) { orientation_ = orientation; }
    Point lastPoint() const { return lastPoint_; }
    bool isChangePosition() const { return isChangePosition_; }
    double changeHig() const { return changeHig_; }
    double changeWid() const { return changeWid_; }

private:
    void build();
    void stopDrag();
    Size screen() const;
    void traceLine(int line, const std::string& message) const;

    Point lastPoint_;
    bool isChangePosition_ = false;
    double changeHig_ = 0;
    double changeWid_ = 0;
    std::shared_ptr<Button> btn_;
    std::shared_ptr<Timer> timer_;
    std::shared_ptr<ImageView> imageView_;
    int orientation_ = 1;
    std::weak_ptr<SuspendViewDelegate> delegate_;
    ObserverToken orientationObserver_ = 0;
};

// The drag trace's date: "YYYY-MM-dd hh:mm:ss" as its letters say, week-based year and
// 12-hour clock (ISO 8601 weeks).
std::string traceDate(std::time_t when);

}  // namespace lomvex
