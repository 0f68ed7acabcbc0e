// Still images decoded from PNG or JPEG data (stb_image). Immutable once made; safe to
// share across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/ui/Geometry.h"

namespace lomvex {

class Image {
public:
    // The image in `data`, or null when the data holds no decodable image.
    static std::shared_ptr<const Image> imageWithData(std::string_view data, double scale = 1.0);

    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }
    double scale() const { return scale_; }
    // Size in points: pixels divided by the scale.
    Size size() const { return {width_ / scale_, height_ / scale_}; }
    // RGBA, 8 bits per channel, row after row.
    const std::vector<uint8_t>& pixels() const { return pixels_; }

    Image(int width, int height, double scale, std::vector<uint8_t> pixels)
        : width_(width), height_(height), scale_(scale > 0 ? scale : 1.0), pixels_(std::move(pixels)) {}

private:
    int width_;
    int height_;
    double scale_;
    std::vector<uint8_t> pixels_;
};

}  // namespace lomvex
