/*
 * Host touches flow into a pan recogniser, which sums the movement and calls its action; views
 * keep the recognisers attached to them.
 */
#include "platform/ui/Interaction.h"

namespace lomvex {

void PanGestureRecognizer::touch(GestureState state, Point moveBy) {
    if (!enabled) return;
    state_ = state;
    // Began restarts the sum, then adds its own move.
    if (state == GestureState::Began) translation_ = {};
    translation_.x += moveBy.x;
    translation_.y += moveBy.y;
    if (action_) action_(*this);
}

void addGestureRecognizer(const std::shared_ptr<View>& view,
                          std::shared_ptr<PanGestureRecognizer> recognizer) {
    recognizer->view_ = view;
    view->gestureRecognizers.push_back(std::move(recognizer));
}

}  // namespace lomvex
