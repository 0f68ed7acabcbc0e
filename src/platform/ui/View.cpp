/*
 * Maintains the view tree: subview order, superview links, and autoresizing that passes size
 * changes down. Animated changes are applied at once, their durations are recorded per thread, and
 * completions are scheduled on the main loop. Controllers and views point at each other, strongly
 * one way and weakly back, and a window keeps its root controller's view as its back-most subview.
 */
#include "platform/ui/View.h"

#include <algorithm>

#include "platform/ProcessContext.h"

namespace lomvex {

void View::setFrame(Rect frame) {
    const Size old = frame_.size;
    frame_ = frame;
    // A move that keeps the size leaves the subviews alone.
    if (old == frame.size) return;
    // From 100×50 to 120×40: dw = 20, dh = −10; a flexible-width subview 80 wide becomes 100, and
    // a flexible-height one 5 high becomes 0.
    const double dw = frame.size.width - old.width, dh = frame.size.height - old.height;
    for (const auto& sub : subviews_) {
        const int mask = sub->autoresizingMask();
        if (!(mask & (FlexibleWidth | FlexibleHeight))) continue;
        Rect r = sub->frame();
        if (mask & FlexibleWidth) r.size.width = std::max(0.0, r.size.width + dw);
        if (mask & FlexibleHeight) r.size.height = std::max(0.0, r.size.height + dh);
        // setFrame on the subview passes the change on to its own flexible subviews.
        sub->setFrame(r);
    }
}

void View::addSubview(const std::shared_ptr<View>& view) {
    // Null, the view itself, or one of its ancestors would break the tree, so these are ignored.
    if (!view || view.get() == this || isDescendantOf(*view)) return;
    // A view sits in one subview list only; adding it again to the same parent moves it to the
    // top.
    view->removeFromSuperview();
    subviews_.push_back(view);
    view->superview_ = weak_from_this();
    view->didMoveToSuperview();
}

void View::insertSubview(const std::shared_ptr<View>& view, size_t index) {
    if (!view || view.get() == this || isDescendantOf(*view)) return;
    view->removeFromSuperview();
    // An index past the end appends.
    subviews_.insert(subviews_.begin() + std::min(index, subviews_.size()), view);
    view->superview_ = weak_from_this();
    view->didMoveToSuperview();
}

void View::removeFromSuperview() {
    auto parent = superview_.lock();
    if (!parent) return;
    // The parent's list may hold the last strong reference; self keeps the view alive until the
    // method returns.
    auto self = shared_from_this();
    auto& siblings = parent->subviews_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
    superview_.reset();
    didMoveToSuperview();
}

void View::bringSubviewToFront(const std::shared_ptr<View>& view) {
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    if (it == subviews_.end()) return;
    // The view moves to the end, the front, and the others keep their order.
    std::rotate(it, it + 1, subviews_.end());
}

bool View::isDescendantOf(const View& ancestor) const {
    for (auto parent = superview(); parent; parent = parent->superview())
        if (parent.get() == &ancestor) return true;
    return false;
}

void transitionWithView(const std::shared_ptr<View>&, double duration,
                        const std::function<void()>& animations,
                        std::function<void(bool)> completion) {
    animateWithDuration(duration, animations, std::move(completion));
}

std::vector<double>& animationRecord() {
    thread_local std::vector<double> record;
    return record;
}

void animateWithDuration(double duration, const std::function<void()>& animations,
                         std::function<void(bool)> completion) {
    animationRecord().push_back(duration);
    // The changes land in the model now; the completion always receives true.
    if (animations) animations();
    if (completion)
        ProcessContext::current().mainLoop().asyncAfter(duration,
                                                        [completion] { completion(true); });
}

std::shared_ptr<ViewController> ViewController::create(std::shared_ptr<View> view) {
    auto controller = std::make_shared<ViewController>();
    // Without a view the controller gets an empty one.
    controller->setView(view ? std::move(view) : std::make_shared<View>());
    return controller;
}

void ViewController::setView(std::shared_ptr<View> view) {
    // The old view stops naming this controller.
    if (view_) view_->viewController_.reset();
    view_ = std::move(view);
    if (view_) view_->viewController_ = weak_from_this();
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
    // The previous root view leaves the window before the new one goes in.
    if (rootViewController_ && rootViewController_->view())
        rootViewController_->view()->removeFromSuperview();
    rootViewController_ = std::move(controller);
    if (!rootViewController_ || !rootViewController_->view()) return;
    auto view = rootViewController_->view();
    view->setFrame(bounds());
    // The root view sits behind every other subview of the window.
    insertSubview(view, 0);
}

}  // namespace lomvex
