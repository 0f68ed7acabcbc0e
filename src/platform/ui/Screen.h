// The main screen: its bounds in points (width and height exchange on rotation) and scale.
#pragma once

#include <mutex>

#include "platform/ui/Geometry.h"

namespace lomvex {

class Screen {
public:
    Screen(Size size, double scale) : size_(size), scale_(scale) {}
    Rect bounds() const {
        std::lock_guard lock(mutex_);
        return Rect{{0, 0}, size_};
    }
    double scale() const {
        std::lock_guard lock(mutex_);
        return scale_;
    }
    void setSize(Size size) {
        std::lock_guard lock(mutex_);
        size_ = size;
    }
    void setScale(double scale) {
        std::lock_guard lock(mutex_);
        scale_ = scale;
    }

private:
    mutable std::mutex mutex_;
    Size size_;
    double scale_;
};

}  // namespace lomvex
