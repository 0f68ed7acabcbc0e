/*
 * Switches the backdrop between a translucent black fill and a blur effect subview, rebuilding it
 * whenever the blur style changes.
 */
#include "hud/ZJBackgroundView.h"

namespace lomvex {

ZJBackgroundView::ZJBackgroundView(Rect frame) : View(frame) {
    backgroundColor = Color::black(0.8);
    updateViews();
}

void ZJBackgroundView::setBlurStyle(int style) {
    // An unchanged style returns early, so the effect view is not torn down and rebuilt.
    if (style == blurStyle_) return;
    blurStyle_ = style;
    updateViews();
}

void ZJBackgroundView::updateViews() {
    if (effectView_) {
        effectView_->removeFromSuperview();
        effectView_ = nullptr;
    }
    backgroundColor = Color::clear();
    // Styles 1 to 3 map to effect styles 0 to 2. Any other value falls back to black.
    if (blurStyle_ >= 1 && blurStyle_ <= 3) {
        groupOpacity = false;
        effectView_ = std::make_shared<VisualEffectView>(blurStyle_ - 1);
        effectView_->setFrame(bounds());
        effectView_->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
        addSubview(effectView_);
    } else {
        backgroundColor = Color::black(0.8);
    }
}

}  // namespace lomvex
