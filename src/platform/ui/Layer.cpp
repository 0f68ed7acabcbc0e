/*
 * Holds the path, animation and transaction code behind the layer API. A shape layer keeps each
 * animation by key with its start time on the main loop's clock and, for a finite one, a one-shot
 * timer for its end. Stopping an animation, whether by timer, removal or replacement, goes through
 * stop, which reports it to the delegate only once. Transactions only count nesting and carry a
 * per-thread flag.
 */
#include "platform/ui/Layer.h"

#include <limits>

#include "platform/ProcessContext.h"

namespace lomvex {

std::vector<Point> Path::points() const {
    std::vector<Point> out;
    for (const auto& e : elements)
        if (e.kind != Element::Arc) out.push_back(e.point);
    return out;
}

double BasicAnimation::activeDuration() const {
    // A repeat count of zero or less plays once; 2.5 with a duration of 0.4 gives 1.0 s.
    const double plays = repeatCount <= 0 ? 1.0 : double(repeatCount);
    // 2^63 repeats (as the ring's rotation asks for) are endless in practice.
    if (plays >= 1e15) return std::numeric_limits<double>::infinity();
    return duration * plays;
}

void ShapeLayer::addAnimation(std::shared_ptr<BasicAnimation> animation, const std::string& key) {
    // The animation that held the key is stopped first, so its delegate hears finished = false
    // even though the key is reused at once.
    removeAnimationForKey(key);
    Running running{animation, nullptr, false, ProcessContext::current().mainLoop().clock().now()};
    const double length = animation->activeDuration();
    // An endless animation gets no timer and runs until it is removed.
    if (length != std::numeric_limits<double>::infinity()) {
        // Weak captures keep the timer from holding the layer or the animation alive.
        std::weak_ptr<ShapeLayer> layer = weak_from_this();
        std::weak_ptr<BasicAnimation> weakAnimation = animation;
        running.end = ProcessContext::current().mainLoop().scheduleTimer(
            length, false, [layer, key, weakAnimation](Timer&) {
                auto self = layer.lock();
                auto anim = weakAnimation.lock();
                if (!self || !anim) return;
                auto it = self->animations_.find(key);
                // The key may hold a newer animation by now; this timer must not end that one.
                if (it == self->animations_.end() || it->second.animation != anim) return;
                self->stop(it->second, true);
                // With removedOnCompletion false the animation stays under its key, marked done,
                // so animationForKey still returns it.
                if (anim->removedOnCompletion) self->animations_.erase(key);
            });
    }
    animations_[key] = std::move(running);
}

void ShapeLayer::stop(Running& running, bool finished) {
    // done makes a second stop, such as a removal after the timer has fired, report nothing.
    if (running.done) return;
    running.done = true;
    // Invalidating the timer keeps a removed animation from being reported as finished later.
    if (running.end) running.end->invalidate();
    auto animation = running.animation;
    if (auto delegate = animation->delegate.lock()) {
        if (finished) {
            delegate->animationDidStop(animation, true);
        } else {
            // A removal is reported after the change that removed it, as a render pass does.
            std::weak_ptr<AnimationDelegate> weak = delegate;
            ProcessContext::current().mainLoop().async([weak, animation] {
                if (auto d = weak.lock()) d->animationDidStop(animation, false);
            });
        }
    }
}

std::shared_ptr<BasicAnimation> ShapeLayer::animationForKey(const std::string& key) const {
    auto it = animations_.find(key);
    return it == animations_.end() ? nullptr : it->second.animation;
}

std::optional<double> ShapeLayer::animationBeginTime(const std::string& key) const {
    auto it = animations_.find(key);
    if (it == animations_.end()) return std::nullopt;
    return it->second.begin;
}

std::vector<std::string> ShapeLayer::animationKeys() const {
    std::vector<std::string> keys;
    for (const auto& [key, running] : animations_) keys.push_back(key);
    return keys;
}

void ShapeLayer::removeAnimationForKey(const std::string& key) {
    auto it = animations_.find(key);
    if (it == animations_.end()) return;
    // The entry leaves the map before stop runs, so the key reads as empty from then on.
    Running running = std::move(it->second);
    animations_.erase(it);
    stop(running, false);
}

void ShapeLayer::removeAllAnimations() {
    // stop runs over the moved-out entries; clear puts the moved-from map in a known empty state.
    auto all = std::move(animations_);
    animations_.clear();
    for (auto& [key, running] : all) stop(running, false);
}

ShapeLayer::~ShapeLayer() {
    // Timers are only invalidated here; delegates hear nothing from a layer that goes away.
    for (auto& [key, running] : animations_)
        if (running.end) running.end->invalidate();
}

namespace {
// Each thread has its own depth and flag.
thread_local int transactionDepth = 0;
thread_local bool disableActions = false;
}  // namespace

void Transaction::begin() {
    ++transactionDepth;
}
void Transaction::setDisableActions(bool disable) {
    disableActions = disable;
}
void Transaction::commit() {
    // Only the outermost commit clears the flag; a commit with no begin leaves the depth at zero.
    if (transactionDepth > 0 && --transactionDepth == 0) disableActions = false;
}
bool Transaction::actionsDisabled() {
    return disableActions;
}

}  // namespace lomvex
