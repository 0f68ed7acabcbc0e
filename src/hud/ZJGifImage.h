// Animated GIF images for the HUD: GIF data to an animated image with the GIF delay rule,
// named GIF resources with their "@2x" variant, and an image view that plays them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Controls.h"
#include "platform/ui/ImageSource.h"

namespace lomvex {

// The image in `data`: animated for a GIF of two frames or more (frames that cannot be
// decoded are skipped), still otherwise; null for no data or no image.
std::shared_ptr<const Image> zj_gifWithData(const std::optional<std::string>& data);
// Frame `index`'s delay: the unclamped delay, else the clamped one, else 0.1 s; a delay
// below 0.011 s counts as 0.1 s.
float zj_getFrameDurationWithIndex(size_t index, const ImageSource& source);
// The GIF resource `name` of the main bundle ("@2x" first on screens above scale 1), else
// the platform's named image.
std::shared_ptr<const Image> zj_gifImageNamed(const std::string& name);
// The platform's named image lookup: "<name>.png" in the main bundle.
std::shared_ptr<const Image> imageNamed(const std::string& name);

class ZJGifImageView : public ImageView {
public:
    std::string className() const override { return "ZJGifImageView"; }
    static std::shared_ptr<ZJGifImageView> initWithGifImageData(const std::optional<std::string>& data);
    static std::shared_ptr<ZJGifImageView> initWithGifImageWithFilePath(const std::string& path);
    static std::shared_ptr<ZJGifImageView> initWithGifImageName(const std::string& name);

private:
    static std::shared_ptr<ZJGifImageView> withImage(std::shared_ptr<const Image> image);
};

}  // namespace lomvex
