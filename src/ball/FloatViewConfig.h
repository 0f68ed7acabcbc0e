// FloatViewConfig: the floating ball's pictures and the user-centre address. The SDK
// fills the images from the initialisation reply's downloads (on the URL session's
// thread); a ball reads them once, when it is made. Accessors are safe from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "lomvex/Json.h"
#include "platform/ui/Image.h"

namespace lomvex {

class FloatViewConfig {
public:
    static std::shared_ptr<FloatViewConfig> sharedInstance();

    std::shared_ptr<const Image> ballImage() const;
    void setBallImage(std::shared_ptr<const Image> image);
    std::shared_ptr<const Image> borderImage() const;
    void setBorderImage(std::shared_ptr<const Image> image);
    OptString userCenterUrl() const;
    void setUserCenterUrl(OptString url);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Image> ballImage_;
    std::shared_ptr<const Image> borderImage_;
    OptString userCenterUrl_;
};

}  // namespace lomvex
