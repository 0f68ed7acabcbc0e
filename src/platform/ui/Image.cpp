#include "platform/ui/Image.h"

#include <stb_image.h>

#include <climits>

namespace lomvex {

namespace {
// Images larger than this many pixels are refused instead of decoded.
constexpr long long kMaxPixels = 64LL * 1024 * 1024;
}

std::shared_ptr<const Image> Image::imageWithData(std::string_view data, double scale) {
    if (data.empty() || data.size() > size_t(INT_MAX)) return nullptr;
    const auto* bytes = reinterpret_cast<const stbi_uc*>(data.data());
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(bytes, int(data.size()), &width, &height, &channels)) return nullptr;
    if (width <= 0 || height <= 0 || (long long)width * height > kMaxPixels) return nullptr;
    stbi_uc* decoded = stbi_load_from_memory(bytes, int(data.size()), &width, &height, &channels, 4);
    if (!decoded) return nullptr;
    auto pixels = std::make_shared<PixelBuffer>(size_t(width) * size_t(height) * 4);
    std::copy(decoded, decoded + pixels->size(), pixels->data());
    stbi_image_free(decoded);
    return std::make_shared<const Image>(width, height, scale, Pixels(std::move(pixels)));
}

std::shared_ptr<const Image> Image::animatedImageWithImages(std::vector<std::shared_ptr<const Image>> frames,
                                                           double duration) {
    if (frames.empty()) return nullptr;
    const auto& first = *frames.front();
    auto image = std::make_shared<Image>(first.pixelWidth(), first.pixelHeight(), first.scale(), Pixels());
    image->frames_ = std::move(frames);
    image->duration_ = duration;
    return image;
}

}  // namespace lomvex
