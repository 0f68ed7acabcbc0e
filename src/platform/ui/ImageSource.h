// An image source: the frames of image data and their properties, decoded up front.
//
// GIF data is decoded with giflib, frame by frame onto the canvas (transparency, disposal
// and interlacing honoured), and other data (PNG, JPEG) as one still frame. Decoding stops
// with a log line once the frames would need more than kMaxDecodedBytes of pixels; a frame
// that cannot be decoded is reported as missing, and the frames after it too.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ui/Image.h"

namespace lomvex {

// The GIF dictionary of one frame: its delays in seconds as the decoder reports them.
struct GifFrameProperties {
    std::optional<double> unclampedDelayTime;  // the delay as stored
    std::optional<double> delayTime;  // clamped: 0.1 when the stored delay is 0.01 s or less
};

class ImageSource {
public:
    static constexpr size_t kMaxDecodedBytes = size_t(256) << 20;

    virtual ~ImageSource() = default;
    // A source for `data`, or null when the data is not an image; a GIF's frames may take
    // at most `maxDecodedBytes` of pixels.
    static std::unique_ptr<ImageSource> createWithData(std::string_view data,
                                                       size_t maxDecodedBytes = kMaxDecodedBytes);

    virtual size_t count() const = 0;
    // Frame `index` as an image at `scale`, or null when it could not be decoded.
    virtual std::shared_ptr<const Image> createImageAtIndex(size_t index, double scale) const = 0;
    // The GIF dictionary of frame `index`, or nullopt when the frame has none.
    virtual std::optional<GifFrameProperties> gifPropertiesAtIndex(size_t index) const = 0;
    // Whether decoding was cut short by the memory bound.
    virtual bool exceededMemoryBound() const { return false; }
};

}  // namespace lomvex
