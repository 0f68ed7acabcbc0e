#include "platform/ui/View.h"

#include <algorithm>

namespace lomvex {

void View::addSubview(const std::shared_ptr<View>& view) {
    if (!view || view.get() == this || isDescendantOf(*view)) return;
    view->removeFromSuperview();
    subviews_.push_back(view);
    view->superview_ = weak_from_this();
    view->didMoveToSuperview();
}

void View::insertSubview(const std::shared_ptr<View>& view, size_t index) {
    if (!view || view.get() == this || isDescendantOf(*view)) return;
    view->removeFromSuperview();
    subviews_.insert(subviews_.begin() + std::min(index, subviews_.size()), view);
    view->superview_ = weak_from_this();
    view->didMoveToSuperview();
}

void View::removeFromSuperview() {
    auto parent = superview_.lock();
    if (!parent) return;
    auto self = shared_from_this();
    auto& siblings = parent->subviews_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
    superview_.reset();
    didMoveToSuperview();
}

void View::bringSubviewToFront(const std::shared_ptr<View>& view) {
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    if (it == subviews_.end()) return;
    std::rotate(it, it + 1, subviews_.end());
}

bool View::isDescendantOf(const View& ancestor) const {
    for (auto parent = superview(); parent; parent = parent->superview())
        if (parent.get() == &ancestor) return true;
    return false;
}

std::shared_ptr<ViewController> ViewController::create(std::shared_ptr<View> view) {
    auto controller = std::make_shared<ViewController>();
    controller->setView(view ? std::move(view) : std::make_shared<View>());
    return controller;
}

void ViewController::setView(std::shared_ptr<View> view) {
    if (view_) view_->viewController_.reset();
    view_ = std::move(view);
    if (view_) view_->viewController_ = weak_from_this();
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
    if (rootViewController_ && rootViewController_->view()) rootViewController_->view()->removeFromSuperview();
    rootViewController_ = std::move(controller);
    if (!rootViewController_ || !rootViewController_->view()) return;
    auto view = rootViewController_->view();
    view->setFrame(bounds());
    // The root view sits behind every other subview of the window.
    insertSubview(view, 0);
}

}  // namespace lomvex
