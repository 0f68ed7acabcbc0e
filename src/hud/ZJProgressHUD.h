// ZJProgressHUDView: the loading and message overlay. A transparent backdrop over the attached
// view and, in its middle, a dark blurred rounded box with an indicator above a white
// multi-line label, in one of the modes below. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hud/ZJAcvitityIndicator.h"
#include "hud/ZJBackgroundView.h"
#include "hud/ZJGifImage.h"
#include "platform/foundation/RunLoop.h"

namespace lomvex {

// What the box shows above its label.
enum ZJProgressHUDMode : int {
    ZJProgressHUDModeRing = 0,        // the ring indicator
    ZJProgressHUDModeActivity = 1,    // the platform activity indicator
    ZJProgressHUDModeCustomView = 2,  // the caller's custom view
    ZJProgressHUDModeText = 3,        // text only
    ZJProgressHUDModeGif = 4,         // the caller's GIF view
};

class ZJProgressHUDView : public View {
public:
    // Builds the HUD over `view` (as its topmost subview) and shows it at once.
    static std::shared_ptr<ZJProgressHUDView> initWithAttachedView(
        const std::shared_ptr<View>& view, int mode, int subMode, bool animated);
    static std::shared_ptr<ZJProgressHUDView> showAddedToView(const std::shared_ptr<View>& view);
    static std::shared_ptr<ZJProgressHUDView> showInfoAddedToView(const std::shared_ptr<View>& view,
                                                                  bool animated);
    static std::shared_ptr<ZJProgressHUDView> showFailureAddedToView(
        const std::shared_ptr<View>& view, bool animated);
    static std::shared_ptr<ZJProgressHUDView> showSuccessAddedToView(
        const std::shared_ptr<View>& view, bool animated);

    std::string className() const override { return "ZJProgressHUD"; }
    std::string treeDetail() const override;

    void showInfoWithStatus(const std::string& status, bool animated);
    void showSuccessWithStatus(const std::string& status, bool animated);
    void showFailureWithStatus(const std::string& status, bool animated);
    void resetWithStatus(const std::string& status);

    // Fades the HUD out over 0.4 s, removes it, then calls the hidden block.
    void hide();
    // Hides after `seconds`; each call schedules its own hide.
    void hideAfterDelay(double seconds);
    void hideAfterDelay(double seconds, std::function<void()> hiddenBlock);

    void setMode(int mode);
    void setSquare(bool square);
    void setCustomView(std::shared_ptr<View> view);
    void setGifImageView(std::shared_ptr<ZJGifImageView> view);
    void setXOffset(double offset);
    void setYOffset(double offset);
    void setSpinnerColor(std::optional<Color> color);
    void setInfoColor(std::optional<Color> color);
    void setMargin(double margin);
    void setCenterMargin(double margin);
    void setDidHiddenBlock(std::function<void()> block) { didHiddenBlock_ = std::move(block); }

    int mode() const { return mode_; }
    int subMode() const { return subMode_; }
    bool square() const { return square_; }
    double xOffset() const { return xOffset_; }
    double yOffset() const { return yOffset_; }
    double margin() const { return margin_; }
    double centerMargin() const { return centerMargin_; }
    std::optional<Color> spinnerColor() const { return spinnerColor_; }
    std::optional<Color> infoColor() const { return infoColor_; }
    const std::shared_ptr<ZJBackgroundView>& backgroundView() const { return backgroundView_; }
    const std::shared_ptr<ZJBackgroundView>& centerBackgroundView() const {
        return centerBackgroundView_;
    }
    const std::shared_ptr<Label>& textLabel() const { return textLabel_; }
    const std::shared_ptr<View>& customView() const { return customView_; }
    const std::shared_ptr<ZJGifImageView>& gifImageView() const { return gifImageView_; }
    const std::shared_ptr<View>& zjSpinner() const { return zjSpinner_; }
    const std::shared_ptr<Timer>& hideTimer() const { return hideTimer_; }
    const std::shared_ptr<View>& topSpaceView() const { return topSpaceView_; }
    const std::shared_ptr<View>& bottomSpaceView() const { return bottomSpaceView_; }
    const std::function<void()>& didHiddenBlock() const { return didHiddenBlock_; }

    // Internal steps.
    void commonInit();
    void updateSpinner();
    // Asks for a layout pass on the main queue; counts the requests.
    void setNeedsUpdateConstraints();
    // Lays the box and its content out (see the rules in the implementation).
    void updateConstraints();
    // Runs a requested layout pass now.
    void layoutIfNeeded();
    size_t constraintUpdateRequests() const { return constraintUpdateRequests_; }

private:
    void install(std::shared_ptr<View> indicator);
    std::shared_ptr<ZJAcvitityIndicatorView> ring() const;

    bool square_ = false;
    std::optional<Color> spinnerColor_, infoColor_;
    int mode_ = 0;
    int subMode_ = 0;
    std::shared_ptr<ZJBackgroundView> backgroundView_;
    std::shared_ptr<ZJBackgroundView> centerBackgroundView_;
    std::shared_ptr<Label> textLabel_;
    std::shared_ptr<View> customView_;
    std::function<void()> didHiddenBlock_;
    double yOffset_ = 0, xOffset_ = 0;
    std::shared_ptr<ZJGifImageView> gifImageView_;
    double margin_ = 20;
    std::shared_ptr<View> zjSpinner_;
    std::shared_ptr<Timer> hideTimer_;
    std::shared_ptr<View> topSpaceView_;
    std::shared_ptr<View> bottomSpaceView_;
    double centerMargin_ = 20;
    size_t constraintUpdateRequests_ = 0;
    bool layoutPending_ = false;
};

}  // namespace lomvex
