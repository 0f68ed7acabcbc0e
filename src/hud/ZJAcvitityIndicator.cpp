/*
 * Draws a ring spinner from three shape layers. The first arc grows and then shrinks in a loop
 * driven by animation-stop callbacks, while the third layer keeps a fixed arc from 0 to 0.05, and
 * both rotate together. A result call stops the loop, closes the ring and strokes a glyph on the
 * second layer. Because the stroke animations name this view as their delegate through
 * shared_from_this, the view must be owned by a shared_ptr before startAnimating or a result call.
 */
#include "hud/ZJAcvitityIndicator.h"

#include <cmath>

namespace lomvex {
namespace {

constexpr double kPi = 3.14159265358979323846;

// These animations stay on the layer after finishing (removedOnCompletion is false), which lets
// animationDidStop find them again under their key.
std::shared_ptr<BasicAnimation> strokeAnimation(const char* keyPath, double from, double to,
                                                double duration) {
    auto animation = std::make_shared<BasicAnimation>(keyPath);
    animation->fromValue = from;
    animation->toValue = to;
    animation->duration = duration;
    animation->timingFunction = "easeInEaseOut";
    animation->removedOnCompletion = false;
    return animation;
}

}  // namespace

// The bounds are fixed at 50 × 50 here. With padding 6, the ring radius is 25 − 6 = 19, centred at
// (25, 25).
ZJAcvitityIndicatorView::ZJAcvitityIndicatorView() : View(makeRect(0, 0, 50, 50)) {
    setUpLayers();
}

// shared_from_this needs an owning shared_ptr, so this cannot be called from the constructor.
std::shared_ptr<AnimationDelegate> ZJAcvitityIndicatorView::self() {
    return std::static_pointer_cast<ZJAcvitityIndicatorView>(shared_from_this());
}

double ZJAcvitityIndicatorView::radius() const {
    return std::min(bounds().size.width, bounds().size.height) / 2 - padding_;
}

Path ZJAcvitityIndicatorView::ringPath() const {
    Path path;
    // The arc starts at −π/2 and spans a full 2π, so stroke fractions are measured from that start
    // point.
    path.addArc(center(), radius(), -kPi / 2, 3 * kPi / 2, true);
    return path;
}

Path ZJAcvitityIndicatorView::successPath() const {
    const Point c = center();
    const double r = radius();
    Path path;
    // With radius 19 and centre (25, 25), the tick runs (15.5, 27.375) → (20.25, 32.125) → (34.5,
    // 17.875).
    path.moveTo({c.x - r / 2, c.y + r / 8});
    path.lineTo({c.x - r / 4, c.y + r / 4 + r / 8});
    path.lineTo({c.x + r / 2, c.y - r / 2 + r / 8});
    return path;
}

Path ZJAcvitityIndicatorView::failurePath() const {
    const Point c = center();
    // d is a quarter of the radius, 4.75 at radius 19. That gives diagonals from (20.25, 20.25) to
    // (29.75, 29.75) and from (20.25, 29.75) to (29.75, 20.25).
    const double d = radius() / 4;
    Path path;
    path.moveTo({c.x - d, c.y - d});
    path.lineTo({c.x + d, c.y + d});
    path.moveTo({c.x - d, c.y + d});
    path.lineTo({c.x + d, c.y - d});
    return path;
}

Path ZJAcvitityIndicatorView::infoPath() const {
    const Point c = center();
    const double r = radius();
    Path path;
    // The glyph is a short dot segment above a longer stem. At radius 19 these span y 17.875 to
    // 18.35, then 22.625 to 32.125.
    path.moveTo({c.x, c.y - r / 4 - r / 8});
    path.lineTo({c.x, c.y - r / 4 - r / 10});
    path.moveTo({c.x, c.y - r / 8});
    path.lineTo({c.x, c.y + r / 4 + r / 8});
    return path;
}

void ZJAcvitityIndicatorView::setUpLayers() {
    const Rect b = bounds();
    const Point c = center();
    // Giving each layer the view's bounds, a centred position and anchor 0.5 makes the rotation
    // turn about the ring's centre.
    for (auto* layer : {&layerFirst_, &thridLayer_, &layerSecond_}) {
        (*layer)->lineWidth = 3;
        (*layer)->lineCap = "round";
        (*layer)->fillColor = Color::clear();
        (*layer)->anchorPoint = {0.5, 0.5};
        (*layer)->position = c;
        (*layer)->bounds = b;
    }
    layerFirst_->path = ringPath();
    // Start and end are equal, so the first arc begins empty at the 0.05 mark.
    layerFirst_->strokeStart = 0.05;
    layerFirst_->strokeEnd = 0.05;
    layerFirst_->strokeColor = spinnerColor_;

    thridLayer_->path = ringPath();
    thridLayer_->strokeStart = 0;
    // This arc covers 0 to 0.05 and is never changed afterwards, so together with the first arc at
    // 0.05 to 1 it closes the ring.
    thridLayer_->strokeEnd = 0.05;
    thridLayer_->strokeColor = spinnerColor_;
    thridLayer_->lineJoin = "round";

    // The glyph layer starts with stroke end 0, so nothing shows until a result is drawn.
    layerSecond_->path = successPath();
    layerSecond_->strokeEnd = 0;
    layerSecond_->strokeColor = infoColor_;
}

void ZJAcvitityIndicatorView::transactionUpdate(const std::function<void()>& block) {
    Transaction::begin();
    // Disabling actions makes model changes apply at once, with no implicit animation.
    Transaction::setDisableActions(true);
    block();
    Transaction::commit();
}

void ZJAcvitityIndicatorView::animateStrokeEnd() {
    auto animation = strokeAnimation("strokeEnd", 0.05, 1.0, 1.3);
    animation->delegate = self();
    layerFirst_->addAnimation(animation, "strokeEnd");
    // The model values are set to the animation's end, so the layer rests there once the animation
    // finishes.
    transactionUpdate([this] {
        layerFirst_->strokeStart = 0.05;
        layerFirst_->strokeEnd = 1.0;
    });
}

void ZJAcvitityIndicatorView::animateStrokeStart() {
    auto animation = strokeAnimation("strokeStart", 0.05, 1.0, 1.3);
    animation->delegate = self();
    layerFirst_->addAnimation(animation, "strokeStart");
    transactionUpdate([this] {
        layerFirst_->strokeStart = 1.0;
        layerFirst_->strokeEnd = 1.0;
    });
}

void ZJAcvitityIndicatorView::animateRotate() {
    auto animation = std::make_shared<BasicAnimation>("transform.rotation.z");
    animation->fromValue = 0;
    animation->toValue = 2 * kPi;
    animation->duration = 2.0;
    animation->timingFunction = "linear";
    animation->repeatCount = float(9223372036854775808.0);
    // Sharing one animation object keeps both arc layers turning in step, at 2 s per turn with
    // linear timing.
    layerFirst_->addAnimation(animation, "rotate");
    thridLayer_->addAnimation(animation, "rotate");
}

void ZJAcvitityIndicatorView::animateSecondLayer() {
    auto animation = strokeAnimation("strokeEnd", 0, 1.0, 0.8);
    animation->delegate = self();
    // A forwards fill holds the drawn glyph, because on the animated path the model strokeEnd is
    // not raised and may still be 0.
    animation->fillMode = "forwards";
    layerSecond_->addAnimation(animation, "strokeEnd");
}

void ZJAcvitityIndicatorView::animationDidStop(const std::shared_ptr<BasicAnimation>& animation,
                                               bool) {
    // Compared by identity with what the layer holds: an animation that was removed, or
    // belongs to the glyph, drives nothing.
    if (animation == layerFirst_->animationForKey("strokeEnd")) {
        // When the grow animation finishes, a shrink follows unless a result has been requested.
        if (!shouldStop_) animateStrokeStart();
    } else if (animation == layerFirst_->animationForKey("strokeStart")) {
        // When the shrink finishes, the arc is empty at 1.0 and grows again. shouldStop_ is
        // checked only on the grow side.
        animateStrokeEnd();
    }
}

void ZJAcvitityIndicatorView::startAnimating() {
    // Clears the stop flag and hides any earlier glyph before restarting both loops.
    shouldStop_ = false;
    layerSecond_->hidden = true;
    animateStrokeEnd();
    animateRotate();
}

void ZJAcvitityIndicatorView::showResult(const Path& glyph, bool animated) {
    // The flag is set first, so a grow animation that finishes during this call starts no further
    // shrink.
    shouldStop_ = true;
    layerFirst_->removeAllAnimations();
    thridLayer_->removeAllAnimations();
    transactionUpdate([this] {
        // strokeStart 0.05 and strokeEnd 1, together with the fixed third arc at 0 to 0.05, draw a
        // closed ring.
        layerFirst_->strokeStart = 0.05;
        layerFirst_->strokeEnd = 1.0;
    });
    if (animated) {
        layerSecond_->path = glyph;
        layerSecond_->hidden = false;
        animateSecondLayer();
    } else {
        // Without animation, the path, visibility and full stroke are applied together inside one
        // action-free transaction.
        transactionUpdate([&] {
            layerSecond_->path = glyph;
            layerSecond_->hidden = false;
            layerSecond_->strokeEnd = 1.0;
        });
    }
}

void ZJAcvitityIndicatorView::updateToSuccess(bool animated) {
    // Glyph paths are computed at call time from the current bounds and padding.
    showResult(successPath(), animated);
}
void ZJAcvitityIndicatorView::updateToFail(bool animated) {
    showResult(failurePath(), animated);
}
void ZJAcvitityIndicatorView::updateToInfo(bool animated) {
    showResult(infoPath(), animated);
}

void ZJAcvitityIndicatorView::setSpinnerColor(std::optional<Color> color) {
    // The colour is stored and pushed to both arc layers at once, so a running spinner changes
    // colour immediately.
    spinnerColor_ = color;
    layerFirst_->strokeColor = color;
    thridLayer_->strokeColor = color;
}

void ZJAcvitityIndicatorView::setInfoColor(std::optional<Color> color) {
    infoColor_ = color;
    layerSecond_->strokeColor = color;
}

}  // namespace lomvex
