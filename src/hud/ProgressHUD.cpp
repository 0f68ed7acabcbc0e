// The public face of the HUD and its ring indicator: each call goes to the view it wraps,
// laid over the SDK's host view.
#include "lomvex/ProgressHUD.h"

#include "hud/ZJAcvitityIndicator.h"
#include "hud/ZJGifImage.h"
#include "hud/ZJProgressHUD.h"
#include "platform/ProcessContext.h"
#include "platform/ui/Application.h"

namespace lomvex {

// ZJAcvitityIndicator is a thin handle. Every call forwards to the ZJAcvitityIndicatorView it
// holds, so all state lives in that view, and any handles over the same view stay in step.
void ZJAcvitityIndicator::startAnimating() {
    view_->startAnimating();
}
void ZJAcvitityIndicator::stopAnimate() {
    view_->stopAnimate();
}
// Here `animated` chooses between stroking the glyph over time and drawing it at once, as the
// view's showResult does.
void ZJAcvitityIndicator::updateToSuccess(bool animated) {
    view_->updateToSuccess(animated);
}
void ZJAcvitityIndicator::updateToFail(bool animated) {
    view_->updateToFail(animated);
}
void ZJAcvitityIndicator::updateToInfo(bool animated) {
    view_->updateToInfo(animated);
}
// The colour is forwarded untouched. nullopt reaches the view's layers as it is.
void ZJAcvitityIndicator::setSpinnerColor(std::optional<Color> color) {
    view_->setSpinnerColor(color);
}
void ZJAcvitityIndicator::setInfoColor(std::optional<Color> color) {
    view_->setInfoColor(color);
}
std::optional<Color> ZJAcvitityIndicator::spinnerColor() const {
    return view_->spinnerColor();
}
std::optional<Color> ZJAcvitityIndicator::infoColor() const {
    return view_->infoColor();
}
void ZJAcvitityIndicator::setPadding(double padding) {
    view_->setPadding(padding);
}
double ZJAcvitityIndicator::padding() const {
    return view_->padding();
}

// Looks up the host view controller of the current process's application. With none, this returns
// nullptr, and so does every showXxx factory built on it, so callers must check the result.
std::shared_ptr<ZJProgressHUD> ZJProgressHUD::initWithHostView(int mode, int subMode,
                                                               bool animated) {
    auto host = findHostViewController(ProcessContext::current().application());
    if (!host) return nullptr;
    // The new view is attached to the host controller's view and kept by the HUD in view_, which
    // every other method here dereferences.
    auto view = ZJProgressHUDView::initWithAttachedView(host->view(), mode, subMode, animated);
    return std::shared_ptr<ZJProgressHUD>(new ZJProgressHUD(std::move(view)));
}
// All four factories pass mode 0 and differ only in subMode (0, 1, 2 or 3). This one is the only
// one that is always animated.
std::shared_ptr<ZJProgressHUD> ZJProgressHUD::showAddedToHostView() {
    return initWithHostView(0, 0, true);
}
std::shared_ptr<ZJProgressHUD> ZJProgressHUD::showInfoAddedToHostView(bool animated) {
    return initWithHostView(0, 2, animated);
}
std::shared_ptr<ZJProgressHUD> ZJProgressHUD::showFailureAddedToHostView(bool animated) {
    return initWithHostView(0, 3, animated);
}
std::shared_ptr<ZJProgressHUD> ZJProgressHUD::showSuccessAddedToHostView(bool animated) {
    return initWithHostView(0, 1, animated);
}

void ZJProgressHUD::showInfoWithStatus(const std::string& status, bool animated) {
    view_->showInfoWithStatus(status, animated);
}
void ZJProgressHUD::showSuccessWithStatus(const std::string& status, bool animated) {
    view_->showSuccessWithStatus(status, animated);
}
void ZJProgressHUD::showFailureWithStatus(const std::string& status, bool animated) {
    view_->showFailureWithStatus(status, animated);
}
void ZJProgressHUD::resetWithStatus(const std::string& status) {
    view_->resetWithStatus(status);
}
void ZJProgressHUD::hide() {
    view_->hide();
}
void ZJProgressHUD::hideAfterDelay(double seconds) {
    view_->hideAfterDelay(seconds);
}
// The block is moved into the view. When it runs is left to the view's hide logic.
void ZJProgressHUD::hideAfterDelay(double seconds, std::function<void()> hiddenBlock) {
    view_->hideAfterDelay(seconds, std::move(hiddenBlock));
}
// Writes straight to the view's label, then marks its constraints for update so that layout
// follows the new text. nullopt is passed through.
void ZJProgressHUD::setText(const std::optional<std::string>& text) {
    view_->textLabel()->setText(text);
    view_->setNeedsUpdateConstraints();
}
// Read back from the label itself, not from a copy kept by the HUD.
std::optional<std::string> ZJProgressHUD::text() const {
    return view_->textLabel()->text();
}
void ZJProgressHUD::setMode(int mode) {
    view_->setMode(mode);
}
int ZJProgressHUD::mode() const {
    return view_->mode();
}
int ZJProgressHUD::subMode() const {
    return view_->subMode();
}
void ZJProgressHUD::setSquare(bool square) {
    view_->setSquare(square);
}
bool ZJProgressHUD::square() const {
    return view_->square();
}
void ZJProgressHUD::setXOffset(double offset) {
    view_->setXOffset(offset);
}
void ZJProgressHUD::setYOffset(double offset) {
    view_->setYOffset(offset);
}
double ZJProgressHUD::xOffset() const {
    return view_->xOffset();
}
double ZJProgressHUD::yOffset() const {
    return view_->yOffset();
}
void ZJProgressHUD::setMargin(double margin) {
    view_->setMargin(margin);
}
void ZJProgressHUD::setCenterMargin(double margin) {
    view_->setCenterMargin(margin);
}
double ZJProgressHUD::margin() const {
    return view_->margin();
}
double ZJProgressHUD::centerMargin() const {
    return view_->centerMargin();
}
void ZJProgressHUD::setSpinnerColor(std::optional<Color> color) {
    view_->setSpinnerColor(color);
}
void ZJProgressHUD::setInfoColor(std::optional<Color> color) {
    view_->setInfoColor(color);
}
// A null image passes nullptr to the view, which drops the GIF view. Otherwise each call builds a
// new ZJGifImageView framed to the image's size.
void ZJProgressHUD::setGifImage(std::shared_ptr<const Image> image) {
    view_->setGifImageView(image ? ZJGifImageView::withImage(std::move(image)) : nullptr);
}
// The spinner is cast at runtime, and when it is not a ZJAcvitityIndicatorView the result is
// nullptr. Each call wraps the same view in a fresh handle.
std::shared_ptr<ZJAcvitityIndicator> ZJProgressHUD::ring() const {
    auto ring = std::dynamic_pointer_cast<ZJAcvitityIndicatorView>(view_->zjSpinner());
    return ring ? std::shared_ptr<ZJAcvitityIndicator>(new ZJAcvitityIndicator(std::move(ring)))
                : nullptr;
}
// "Shown" means only that the view has a superview. Alpha and hidden state are not consulted.
bool ZJProgressHUD::isShown() const {
    return view_->superview() != nullptr;
}

}  // namespace lomvex
