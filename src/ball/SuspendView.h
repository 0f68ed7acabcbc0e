// SuspendView: the floating user-centre ball laid over the game.
//
// Its taps and its hide-zone drop go to a weak SuspendViewDelegate. Main thread only.
#pragma once

#include <memory>

#include "platform/ui/View.h"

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
    SuspendView() : View(makeRect(0, 0, 50, 50)) {}
    std::string className() const override { return "SuspendView"; }

    std::shared_ptr<SuspendViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<SuspendViewDelegate> delegate) { delegate_ = std::move(delegate); }

private:
    std::weak_ptr<SuspendViewDelegate> delegate_;
};

}  // namespace lomvex
