/*
 * Builds and runs the HUD overlay. The factory builds the view tree once in commonInit: a
 * backdrop, a blurred box, an indicator, a label and two spacers. updateSpinner then swaps the
 * indicator to match mode_. Layout-affecting setters call setNeedsUpdateConstraints, which merges
 * requests into one deferred pass that sets frames directly in updateConstraints. Status calls set
 * subMode_ and the label text and drive the ring's animations. hide and hideAfterDelay keep a
 * strong reference until the HUD has removed itself. commonInit must run before updateSpinner or
 * layout, since both use the views it creates.
 */
#include "hud/ZJProgressHUD.h"

#include <algorithm>

#include "platform/ProcessContext.h"

namespace lomvex {

// commonInit always installs a ring, so updateSpinner keeps it in ring mode and replaces it in
// other modes. subMode only animates a ring: 1 shows success, 3 failure, 2 info, and any other
// value starts spinning. For non-ring modes subMode is stored and nothing animates.
std::shared_ptr<ZJProgressHUDView> ZJProgressHUDView::initWithAttachedView(
    const std::shared_ptr<View>& view, int mode, int subMode, bool animated) {
    auto hud = std::make_shared<ZJProgressHUDView>();
    // A null view gives an empty frame, and the HUD is attached nowhere but still built and
    // returned.
    hud->setFrame(view ? view->bounds() : Rect{});
    hud->mode_ = mode;
    hud->subMode_ = subMode;
    hud->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    if (view) view->addSubview(hud);
    hud->commonInit();
    hud->updateSpinner();
    hud->setNeedsUpdateConstraints();
    if (auto ring = hud->ring()) {
        switch (subMode) {
            case 1:
                ring->updateToSuccess(animated);
                break;
            case 3:
                ring->updateToFail(animated);
                break;
            case 2:
                ring->updateToInfo(animated);
                break;
            default:
                ring->startAnimating();
        }
    }
    return hud;
}

std::shared_ptr<ZJProgressHUDView> ZJProgressHUDView::showAddedToView(
    const std::shared_ptr<View>& view) {
    // Every show variant uses ring mode; this one passes subMode 0, so the ring just spins.
    return initWithAttachedView(view, 0, 0, true);
}
std::shared_ptr<ZJProgressHUDView> ZJProgressHUDView::showInfoAddedToView(
    const std::shared_ptr<View>& view, bool animated) {
    return initWithAttachedView(view, 0, 2, animated);
}
std::shared_ptr<ZJProgressHUDView> ZJProgressHUDView::showFailureAddedToView(
    const std::shared_ptr<View>& view, bool animated) {
    return initWithAttachedView(view, 0, 3, animated);
}
std::shared_ptr<ZJProgressHUDView> ZJProgressHUDView::showSuccessAddedToView(
    const std::shared_ptr<View>& view, bool animated) {
    return initWithAttachedView(view, 0, 1, animated);
}

// Null both when there is no indicator and when the indicator is not a ring, so callers use it to
// test for ring mode too.
std::shared_ptr<ZJAcvitityIndicatorView> ZJProgressHUDView::ring() const {
    return std::dynamic_pointer_cast<ZJAcvitityIndicatorView>(zjSpinner_);
}

void ZJProgressHUDView::commonInit() {
    backgroundView_ = std::make_shared<ZJBackgroundView>(bounds());
    backgroundView_->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    // The clear colour replaces the style's black; setting the unchanged style 0 keeps it
    // clear, so the backdrop covers the attached view without darkening it.
    backgroundView_->backgroundColor = Color::clear();
    backgroundView_->setBlurStyle(0);
    addSubview(backgroundView_);

    // The box's frame comes only from updateConstraints, not from autoresizing.
    centerBackgroundView_ = std::make_shared<ZJBackgroundView>();
    centerBackgroundView_->setBlurStyle(3);
    centerBackgroundView_->translatesAutoresizingMaskIntoConstraints = false;
    centerBackgroundView_->setCornerRadius(8);
    centerBackgroundView_->setClipsToBounds(true);
    addSubview(centerBackgroundView_);

    auto indicator = ZJAcvitityIndicatorView::create();
    indicator->translatesAutoresizingMaskIntoConstraints = false;
    centerBackgroundView_->addSubview(indicator);
    zjSpinner_ = indicator;

    textLabel_ = std::make_shared<Label>();
    textLabel_->bold = true;
    textLabel_->fontSize = 14;
    textLabel_->textColor = Color::white();
    // Zero lines lets the label wrap to the height sizeThatFits returns during layout.
    textLabel_->numberOfLines = 0;
    textLabel_->textAlignment = NSTextAlignmentCenter;
    textLabel_->translatesAutoresizingMaskIntoConstraints = false;
    centerBackgroundView_->addSubview(textLabel_);

    // The spacers only get frames: strips of height centerMargin at the box's top and bottom.
    topSpaceView_ = std::make_shared<View>();
    bottomSpaceView_ = std::make_shared<View>();
    for (auto& spacer : {topSpaceView_, bottomSpaceView_}) {
        spacer->translatesAutoresizingMaskIntoConstraints = false;
        centerBackgroundView_->addSubview(spacer);
    }
}

// A null indicator leaves zjSpinner_ null and adds nothing. The indicator goes into the box, so
// centerBackgroundView_ must already exist.
void ZJProgressHUDView::install(std::shared_ptr<View> indicator) {
    zjSpinner_ = std::move(indicator);
    if (!zjSpinner_) return;
    zjSpinner_->translatesAutoresizingMaskIntoConstraints = false;
    centerBackgroundView_->addSubview(zjSpinner_);
}

// Ring, activity and GIF modes return early when an indicator of that kind is already installed,
// so repeated calls do not rebuild it. Custom mode always removes and re-adds, so a new
// customView_ replaces the old one. An unknown mode leaves the current indicator in place.
void ZJProgressHUDView::updateSpinner() {
    auto removeCurrent = [this] {
        if (zjSpinner_) zjSpinner_->removeFromSuperview();
    };
    switch (mode_) {
        case ZJProgressHUDModeRing:
            if (ring()) return;
            removeCurrent();
            install(ZJAcvitityIndicatorView::create());
            return;
        case ZJProgressHUDModeActivity: {
            if (std::dynamic_pointer_cast<ActivityIndicatorView>(zjSpinner_)) return;
            removeCurrent();
            auto activity =
                std::make_shared<ActivityIndicatorView>(UIActivityIndicatorViewStyleWhiteLarge);
            activity->startAnimating();
            install(activity);
            return;
        }
        case ZJProgressHUDModeCustomView:
            removeCurrent();
            zjSpinner_ = nullptr;
            if (customView_) install(customView_);
            return;
        case ZJProgressHUDModeText:
            if (zjSpinner_) {
                removeCurrent();
                zjSpinner_ = nullptr;
            }
            return;
        case ZJProgressHUDModeGif:
            if (std::dynamic_pointer_cast<ZJGifImageView>(zjSpinner_)) return;
            removeCurrent();
            zjSpinner_ = nullptr;
            if (gifImageView_) install(gifImageView_);
            return;
        default:
            return;
    }
}

// Every request is counted, but only the first since the last pass posts work. Three setters in a
// row add 3 to the count and queue one pass. The weak pointer keeps a queued pass from holding a
// discarded HUD alive; if the HUD is gone, nothing runs.
void ZJProgressHUDView::setNeedsUpdateConstraints() {
    ++constraintUpdateRequests_;
    if (layoutPending_) return;
    layoutPending_ = true;
    std::weak_ptr<View> weak = weak_from_this();
    ProcessContext::current().mainLoop().async([weak] {
        if (auto self = std::static_pointer_cast<ZJProgressHUDView>(weak.lock()))
            self->layoutIfNeeded();
    });
}

void ZJProgressHUDView::layoutIfNeeded() {
    // The flag is cleared before the pass, so a request made during updateConstraints schedules a
    // fresh pass.
    if (!layoutPending_) return;
    layoutPending_ = false;
    updateConstraints();
}

void ZJProgressHUDView::updateConstraints() {
    // The outcome of the box's constraints, computed directly:
    // - the box hugs its content: the indicator (its intrinsic size, or its frame) stacked
    //   on the label, with `centerMargin` above, below and on both sides of the label, and
    //   at least `centerMargin` between the indicator and the sides;
    // - the box stays at least `margin` inside the HUD (priority 999): content wider or
    //   taller than that is squeezed, the label wrapping to the narrower width;
    // - the box is centred on the HUD shifted by the offsets (998), as far as the margins
    //   allow;
    // - `square` (required) makes the box as wide as tall: the larger side, within the margins.
    const double W = bounds().size.width, H = bounds().size.height;
    const double m = margin_, cm = centerMargin_;
    const double maxW = std::max(0.0, W - 2 * m), maxH = std::max(0.0, H - 2 * m);

    Size indicator{0, 0};
    if (zjSpinner_) {
        indicator = zjSpinner_->intrinsicContentSize();
        // A negative intrinsic size means the view has none, so its current frame size is used.
        if (indicator.width < 0 || indicator.height < 0) indicator = zjSpinner_->frame().size;
    }
    const Size text = textLabel_->intrinsicContentSize();
    // Example with W 375, H 667, both margins 20, a 40×40 indicator and text 100 wide: boxW =
    // max(140, 80) = 140, within 335. If the label is 17 high at width 100, boxH = 20 + 40 + 17 +
    // 20 = 97. With square on, side = min(140, 335, 627) = 140, giving a 140×140 box.
    double boxW = std::max(text.width + 2 * cm, zjSpinner_ ? indicator.width + 2 * cm : 0.0);
    boxW = std::min(boxW, maxW);
    double labelH = textLabel_->sizeThatFits(std::max(0.0, boxW - 2 * cm)).height;
    // The label's height is measured at the clamped width, and boxH is clamped afterwards, so an
    // over-tall label can end up cut off.
    double boxH = std::min(cm + indicator.height + labelH + cm, maxH);
    if (square_) {
        const double side = std::min({std::max(boxW, boxH), maxW, maxH});
        boxW = boxH = side;
    }
    // When the box is larger than the space between the margins (high < low), it is pinned at the
    // margin. Example: centre 387.5 (offset 200), size 140, extent 375 gives origin 317.5, clamped
    // to high 215.
    auto place = [](double centre, double size, double margin, double extent) {
        const double origin = centre - size / 2;
        const double low = margin, high = extent - margin - size;
        return high < low ? low : std::clamp(origin, low, high);
    };
    const double x = place(W / 2 + xOffset_, boxW, m, W);
    const double y = place(H / 2 + yOffset_, boxH, m, H);
    centerBackgroundView_->setFrame(makeRect(x, y, boxW, boxH));

    topSpaceView_->setFrame(makeRect(0, 0, boxW, cm));
    bottomSpaceView_->setFrame(makeRect(0, boxH - cm, boxW, cm));
    if (zjSpinner_)
        zjSpinner_->setFrame(
            makeRect((boxW - indicator.width) / 2, cm, indicator.width, indicator.height));
    // The label fills the box below the indicator, inside the margins. Clamping at 0 avoids
    // negative sizes when the square rule or the margins shrink the box.
    textLabel_->setFrame(makeRect(cm, cm + indicator.height, std::max(0.0, boxW - 2 * cm),
                                  std::max(0.0, boxH - 2 * cm - indicator.height)));
}

void ZJProgressHUDView::setMode(int mode) {
    // Setting the same mode again neither swaps the indicator nor requests a layout.
    if (mode == mode_) return;
    mode_ = mode;
    updateSpinner();
    setNeedsUpdateConstraints();
}

void ZJProgressHUDView::setSquare(bool square) {
    if (square == square_) return;
    square_ = square;
    setNeedsUpdateConstraints();
}

void ZJProgressHUDView::setCustomView(std::shared_ptr<View> view) {
    // Views are compared by pointer, so setting the same view again does nothing.
    if (view == customView_) return;
    customView_ = std::move(view);
    updateSpinner();
    setNeedsUpdateConstraints();
}

void ZJProgressHUDView::setGifImageView(std::shared_ptr<ZJGifImageView> view) {
    // No equality check: every call re-runs updateSpinner and requests a layout.
    gifImageView_ = std::move(view);
    updateSpinner();
    setNeedsUpdateConstraints();
}

void ZJProgressHUDView::setXOffset(double offset) {
    // Also runs updateSpinner, which in custom mode removes and re-adds the custom view.
    xOffset_ = offset;
    updateSpinner();
    setNeedsUpdateConstraints();
}

void ZJProgressHUDView::setYOffset(double offset) {
    yOffset_ = offset;
    updateSpinner();
    setNeedsUpdateConstraints();
}

void ZJProgressHUDView::setSpinnerColor(std::optional<Color> color) {
    // The colour is stored, and it is applied only if a ring is installed at this moment.
    spinnerColor_ = color;
    if (auto r = ring()) r->setSpinnerColor(color);
}

void ZJProgressHUDView::setInfoColor(std::optional<Color> color) {
    infoColor_ = color;
    if (auto r = ring()) r->setInfoColor(color);
}

void ZJProgressHUDView::setMargin(double margin) {
    // The comparison happens before the negative clamp, so setting -5 while the margin is 0 stores
    // 0 and still requests a layout.
    if (margin == margin_) return;
    margin_ = std::max(margin, 0.0);
    setNeedsUpdateConstraints();
}

void ZJProgressHUDView::setCenterMargin(double margin) {
    if (margin == centerMargin_) return;
    centerMargin_ = std::max(margin, 0.0);
    setNeedsUpdateConstraints();
}

void ZJProgressHUDView::showInfoWithStatus(const std::string& status, bool animated) {
    // With no ring, nothing changes, not even the text. Success and failure, by contrast, set the
    // text and mode whether or not a ring exists.
    auto r = ring();
    if (!r) return;
    subMode_ = 2;
    textLabel_->setText(status);
    r->updateToInfo(animated);
}

void ZJProgressHUDView::showSuccessWithStatus(const std::string& status, bool animated) {
    // mode_ is assigned directly, bypassing setMode. The indicator is not swapped and no layout is
    // requested, so the success animation runs only if a ring is already installed.
    mode_ = 0;
    subMode_ = 1;
    textLabel_->setText(status);
    if (auto r = ring()) r->updateToSuccess(animated);
}

void ZJProgressHUDView::showFailureWithStatus(const std::string& status, bool animated) {
    mode_ = 0;
    subMode_ = 3;
    textLabel_->setText(status);
    if (auto r = ring()) r->updateToFail(animated);
}

void ZJProgressHUDView::resetWithStatus(const std::string& status) {
    subMode_ = 0;
    textLabel_->setText(status);
    if (auto r = ring()) {
        // Stopping before starting restarts the ring's spin from a success, failure or info state.
        r->stopAnimate();
        r->startAnimating();
    }
}

void ZJProgressHUDView::hide() {
    // shared_from_this requires shared ownership; the factories provide it.
    auto self = std::static_pointer_cast<ZJProgressHUDView>(shared_from_this());
    // The running transition keeps the HUD alive until it has removed itself.
    transitionWithView(
        superview(), 0.4, [self] { self->setHidden(true); },
        [self](bool) {
            // Removal waits for the 0.4 s fade to finish, and the hidden block runs after removal.
            self->removeFromSuperview();
            if (self->didHiddenBlock_) self->didHiddenBlock_();
        });
}

void ZJProgressHUDView::hideAfterDelay(double seconds) {
    auto self = std::static_pointer_cast<ZJProgressHUDView>(shared_from_this());
    // The timer's closure holds the HUD strongly, so it stays alive until the hide fires.
    hideTimer_ = ProcessContext::current().mainLoop().scheduleTimer(
        seconds, false, [self](Timer&) { self->hide(); });
}

void ZJProgressHUDView::hideAfterDelay(double seconds, std::function<void()> hiddenBlock) {
    // The block is stored before scheduling and replaces any earlier one, so every hide that is
    // still pending calls this latest block.
    didHiddenBlock_ = std::move(hiddenBlock);
    hideAfterDelay(seconds);
}

std::string ZJProgressHUDView::treeDetail() const {
    // The checks run in order and the first match wins; any indicator matching none of them is
    // reported as "custom".
    const char* kind = !zjSpinner_                                                      ? "none"
                       : std::dynamic_pointer_cast<ZJAcvitityIndicatorView>(zjSpinner_) ? "ring"
                       : std::dynamic_pointer_cast<ActivityIndicatorView>(zjSpinner_)   ? "activity"
                       : std::dynamic_pointer_cast<ZJGifImageView>(zjSpinner_)          ? "gif"
                                                                                        : "custom";
    // A label with no text is shown as empty quotes.
    return " mode=" + std::to_string(mode_) + " box=" + toString(centerBackgroundView_->frame()) +
           " text=\"" + textLabel_->text().value_or("") + "\" indicator=" + kind;
}

}  // namespace lomvex
