// Animated GIF images for the HUD: GIF data to an animated image with the GIF delay rule,
// named GIF resources with their "@2x" variant, and an image view that plays them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lomvex/GifImage.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ImageSource.h"

namespace lomvex {

// Frame `index`'s delay: the unclamped delay, else the clamped one, else 0.1 s; a delay
// below 0.011 s counts as 0.1 s.
float zj_getFrameDurationWithIndex(size_t index, const ImageSource& source);

class ZJGifImageView : public ImageView {
public:
    std::string className() const override { return "ZJGifImageView"; }
    static std::shared_ptr<ZJGifImageView> initWithGifImageData(
        const std::optional<std::string>& data);
    static std::shared_ptr<ZJGifImageView> initWithGifImageWithFilePath(const std::string& path);
    static std::shared_ptr<ZJGifImageView> initWithGifImageName(const std::string& name);

    // An image view showing `image` at its size, aspect fit.
    static std::shared_ptr<ZJGifImageView> withImage(std::shared_ptr<const Image> image);
};

}  // namespace lomvex
