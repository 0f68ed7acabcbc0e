// The SDK's loading and message overlay (the HUD) and its ring indicator, for a game to
// use as the SDK does: laid over the SDK's host view (the view of the game's current view
// controller, where the SDK lays all its views). Main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lomvex/Color.h"
#include "lomvex/Export.h"
#include "lomvex/Image.h"

namespace lomvex {

class ZJProgressHUDView;
class ZJAcvitityIndicatorView;

// The ring indicator: a spinning ring that can turn into a check mark, a cross or an "i".
class LOMVEX_EXPORT ZJAcvitityIndicator {
public:
    // Spins the ring again (stopAnimate does nothing, as on the platform).
    // @{
    void startAnimating();
    void stopAnimate();
    // @}
    // Turns the ring into a check mark, a cross or an "i", drawn at once or over 0.8 s.
    // @{
    void updateToSuccess(bool animated);
    void updateToFail(bool animated);
    void updateToInfo(bool animated);
    // @}
    // The arcs' and the glyph's colours (white at first); none (nil) strokes nothing.
    // @{
    void setSpinnerColor(std::optional<Color> color);
    void setInfoColor(std::optional<Color> color);
    std::optional<Color> spinnerColor() const;
    std::optional<Color> infoColor() const;
    // @}
    // The inset of glyphs drawn from now on (6 at first).
    // @{
    void setPadding(double padding);
    double padding() const;
    // @}

private:
    friend class ZJProgressHUD;
    explicit ZJAcvitityIndicator(std::shared_ptr<ZJAcvitityIndicatorView> view)
        : view_(std::move(view)) {}
    std::shared_ptr<ZJAcvitityIndicatorView> view_;
};

// The HUD: a transparent backdrop over the host view with a dark centre box holding an
// indicator above a label. Modes: 0 the ring, 1 the platform's activity indicator, 2 a
// custom view (none can be given here: text only), 3 text only, 4 an animated image.
class LOMVEX_EXPORT ZJProgressHUD {
public:
    // A HUD shown at once over the host view with `mode` and `subMode` (ring: 0 spinning,
    // 1 check mark, 2 "i", 3 cross); null when the SDK has no host view.
    static std::shared_ptr<ZJProgressHUD> initWithHostView(int mode, int subMode, bool animated);
    // A spinning ring; an "i", a cross, a check mark.
    // @{
    static std::shared_ptr<ZJProgressHUD> showAddedToHostView();
    static std::shared_ptr<ZJProgressHUD> showInfoAddedToHostView(bool animated);
    static std::shared_ptr<ZJProgressHUD> showFailureAddedToHostView(bool animated);
    static std::shared_ptr<ZJProgressHUD> showSuccessAddedToHostView(bool animated);
    // @}

    // Status changes with a label text: the ring's glyphs (info only with the ring shown),
    // or the spinning ring again.
    // @{
    void showInfoWithStatus(const std::string& status, bool animated);
    void showSuccessWithStatus(const std::string& status, bool animated);
    void showFailureWithStatus(const std::string& status, bool animated);
    void resetWithStatus(const std::string& status);
    // @}
    // Fades out in 0.4 s and leaves the host view; after `seconds` (each call schedules its
    // own hide); then `hiddenBlock` runs.
    // @{
    void hide();
    void hideAfterDelay(double seconds);
    void hideAfterDelay(double seconds, std::function<void()> hiddenBlock);
    // @}

    // The label's text.
    // @{
    void setText(const std::optional<std::string>& text);
    std::optional<std::string> text() const;
    // @}
    // The mode (see above) and the ring's sub-mode.
    // @{
    void setMode(int mode);
    int mode() const;
    int subMode() const;
    // @}
    // A square centre box; the box's offsets from the middle; its margins.
    // @{
    void setSquare(bool square);
    bool square() const;
    void setXOffset(double offset);
    void setYOffset(double offset);
    double xOffset() const;
    double yOffset() const;
    void setMargin(double margin);
    void setCenterMargin(double margin);
    double margin() const;
    double centerMargin() const;
    // @}
    // The ring's colours, passed on to the ring shown now.
    // @{
    void setSpinnerColor(std::optional<Color> color);
    void setInfoColor(std::optional<Color> color);
    // @}
    // The animated image mode 4 shows (from zj_gifWithData or zj_gifImageNamed).
    void setGifImage(std::shared_ptr<const Image> image);
    // The ring shown now, or null in another mode.
    std::shared_ptr<ZJAcvitityIndicator> ring() const;
    // Whether the HUD is still on the host view: true from its show until the end of its
    // fade-out (a hide fades it for 0.4 s, during which it is still seen), when it leaves the
    // host view and the hide's block runs.
    bool isShown() const;

private:
    explicit ZJProgressHUD(std::shared_ptr<ZJProgressHUDView> view) : view_(std::move(view)) {}
    std::shared_ptr<ZJProgressHUDView> view_;
};

}  // namespace lomvex
