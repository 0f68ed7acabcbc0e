// Still images decoded from PNG (libpng) or JPEG (libjpeg-turbo) data, or the first frame
// of a GIF (giflib, see ImageSource): maintained
// decoders, fuzzed by their own projects, that stay clean under the sanitizers on malformed
// input. An image whose pixels would take more than kMaxDecodedBytes is refused before any
// pixel is decoded (a ball or border image is a few hundred points). Immutable once made;
// safe to share across threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "lomvex/Export.h"
#include "lomvex/Geometry.h"

namespace lomvex {

// A decoded image: RGBA pixels at a scale, or the frames of an animation.
class LOMVEX_EXPORT Image {
public:
    // The most memory a still image's decoded pixels may take: 4096 x 4096 RGBA.
    static constexpr size_t kMaxDecodedBytes = size_t(64) << 20;

    // The image in `data`, or null when the data holds no decodable image.
    static std::shared_ptr<const Image> imageWithData(std::string_view data, double scale = 1.0);

    // An animated image showing `frames` at equal intervals over `duration` seconds.
    static std::shared_ptr<const Image> animatedImageWithImages(
        std::vector<std::shared_ptr<const Image>> frames, double duration);

    // Whether this is an animation; its frames; the seconds one pass of them takes.
    // @{
    bool isAnimated() const { return !frames_.empty(); }
    const std::vector<std::shared_ptr<const Image>>& images() const { return frames_; }
    double duration() const { return duration_; }
    // @}

    // Width and height in pixels, and pixels per point.
    // @{
    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }
    double scale() const { return scale_; }
    // @}
    // Size in points: pixels divided by the scale.
    Size size() const { return {width_ / scale_, height_ / scale_}; }
    // The pixels: RGBA, 8 bits per channel, row after row (empty for an animated image,
    // whose frames hold theirs).
    struct PixelView {
        const uint8_t* bytes = nullptr;  // the first byte
        size_t count = 0;                // how many bytes
        // The bytes as a read-only range.
        // @{
        const uint8_t* data() const { return bytes; }
        size_t size() const { return count; }
        bool empty() const { return count == 0; }
        uint8_t operator[](size_t i) const { return bytes[i]; }
        const uint8_t* begin() const { return bytes; }
        const uint8_t* end() const { return bytes + count; }
        // @}
    };
    // The image's pixels (see PixelView).
    PixelView pixels() const { return pixels_ ? pixels_->bytes() : PixelView(); }

    // Pixel memory that frames of an animation can share; allocated without being
    // cleared, for decoders that write every byte.
    class PixelBuffer {
    public:
        // `size` bytes, not cleared.
        explicit PixelBuffer(size_t size) : data_(new uint8_t[size]), size_(size) {}
        // The bytes to write, to read, and how many there are.
        // @{
        uint8_t* data() { return data_.get(); }
        PixelView bytes() const { return {data_.get(), size_}; }
        size_t size() const { return size_; }
        // @}

    private:
        std::unique_ptr<uint8_t[]> data_;
        size_t size_;
    };
    // Pixels shared between images.
    using Pixels = std::shared_ptr<const PixelBuffer>;

    // An image of `width` × `height` pixels from a copy of `pixels` (RGBA rows).
    Image(int width, int height, double scale, const std::vector<uint8_t>& pixels)
        : Image(width, height, scale, copyOf(pixels)) {}
    // An image over pixels shared with other images (the same frame at another scale).
    Image(int width, int height, double scale, Pixels pixels)
        : width_(width),
          height_(height),
          scale_(scale > 0 ? scale : 1.0),
          pixels_(std::move(pixels)) {}

private:
    static Pixels copyOf(const std::vector<uint8_t>& pixels) {
        auto buffer = std::make_shared<PixelBuffer>(pixels.size());
        std::copy(pixels.begin(), pixels.end(), buffer->data());
        return buffer;
    }
    int width_;
    int height_;
    double scale_;
    Pixels pixels_;
    std::vector<std::shared_ptr<const Image>> frames_;
    double duration_ = 0;
};

}  // namespace lomvex
