/*
 * Holds the floating ball's ball and border images and the user-centre address for a process.
 * Every getter and setter locks the one mutex_, so a value is read or replaced whole, and setters
 * move their argument in.
 */
#include "ball/FloatViewConfig.h"

#include "platform/ProcessContext.h"

namespace lomvex {

// Comes from the current process context's singletons, not from a static.
std::shared_ptr<FloatViewConfig> FloatViewConfig::sharedInstance() {
    return ProcessContext::current().singleton<FloatViewConfig>();
}

std::shared_ptr<const Image> FloatViewConfig::ballImage() const {
    std::lock_guard lock(mutex_);
    return ballImage_;
}
void FloatViewConfig::setBallImage(std::shared_ptr<const Image> image) {
    std::lock_guard lock(mutex_);
    ballImage_ = std::move(image);
}
std::shared_ptr<const Image> FloatViewConfig::borderImage() const {
    std::lock_guard lock(mutex_);
    return borderImage_;
}
void FloatViewConfig::setBorderImage(std::shared_ptr<const Image> image) {
    std::lock_guard lock(mutex_);
    borderImage_ = std::move(image);
}
OptString FloatViewConfig::userCenterUrl() const {
    std::lock_guard lock(mutex_);
    return userCenterUrl_;
}
void FloatViewConfig::setUserCenterUrl(OptString url) {
    std::lock_guard lock(mutex_);
    userCenterUrl_ = std::move(url);
}

}  // namespace lomvex
