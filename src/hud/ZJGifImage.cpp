/*
 * Loads GIF and PNG resources into images. Multi-frame data becomes one animated image whose
 * duration is the sum of the per-frame delays, and single-frame data becomes a plain image.
 * ZJGifImageView wraps the result, sized to it.
 */
#include "hud/ZJGifImage.h"

#include "lomvex/Log.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/FileSystem.h"

namespace lomvex {

// Prefers the unclamped delay over the clamped one. A delay under 0.011 s, or a missing one,
// becomes 0.1 s, so a frame with delay 0.01 plays for 0.1 s.
float zj_getFrameDurationWithIndex(size_t index, const ImageSource& source) {
    float duration = 0.1f;
    if (auto gif = source.gifPropertiesAtIndex(index)) {
        if (gif->unclampedDelayTime)
            duration = float(*gif->unclampedDelayTime);
        else if (gif->delayTime)
            duration = float(*gif->delayTime);
    }
    if (duration < 0.011f) duration = 0.1f;
    return duration;
}

std::shared_ptr<const Image> zj_gifWithData(const std::optional<std::string>& data) {
    if (!data) return nullptr;
    auto source = ImageSource::createWithData(*data);
    // A source flagged as exceeding its memory bound yields nullptr rather than a still image.
    if (source && source->exceededMemoryBound()) return nullptr;
    const size_t count = source ? source->count() : 0;
    // Zero or one frame, or data from which no source could be made, falls back to a plain image
    // decode.
    if (count <= 1) return Image::imageWithData(*data);

    const double scale = ProcessContext::current().mainScreen().scale();
    std::vector<std::shared_ptr<const Image>> frames;
    frames.reserve(count);
    double total = 0;
    for (size_t i = 0; i < count; ++i) {
        auto frame = source->createImageAtIndex(i, scale);
        // Frames that fail to decode are skipped and add no duration.
        if (!frame) continue;
        total += double(zj_getFrameDurationWithIndex(i, *source));
        frames.push_back(std::move(frame));
    }
    // Every decoded frame adds at least 0.011 s, so total is 0 only when no frame decoded. It then
    // becomes count × 0.1 s.
    if (total == 0) total = double(0.1f * float(count));
    return Image::animatedImageWithImages(std::move(frames), total);
}

std::shared_ptr<const Image> imageNamed(const std::string& name) {
    auto path = ProcessContext::current().mainBundle().pathForResource(name, "png");
    if (!path) return nullptr;
    auto bytes = readFile(*path);
    return bytes ? Image::imageWithData(*bytes) : nullptr;
}

std::shared_ptr<const Image> zj_gifImageNamed(const std::string& name) {
    auto& context = ProcessContext::current();
    auto read = [&](const std::string& resource) -> std::optional<std::string> {
        auto path = context.mainBundle().pathForResource(resource, "gif");
        if (!path) return std::nullopt;
        return readFile(*path);
    };
    // Only "@2x" is tried on high-density screens, scale 3 included.
    if (context.mainScreen().scale() > 1.0) {
        if (auto data = read(name + "@2x")) return zj_gifWithData(data);
    }
    if (auto data = read(name)) return zj_gifWithData(data);
    // With no GIF found, a PNG of the same name is tried, so a resource missing in both forms
    // yields nullptr.
    return imageNamed(name);
}

std::shared_ptr<ZJGifImageView> ZJGifImageView::withImage(std::shared_ptr<const Image> image) {
    auto view = std::make_shared<ZJGifImageView>();
    view->setImage(std::move(image));
    // The frame is set to the image's size only when an image is present. A null image leaves the
    // view's default frame.
    if (auto current = view->image())
        view->setFrame(makeRect(0, 0, current->size().width, current->size().height));
    view->contentMode = UIViewContentModeScaleAspectFit;
    return view;
}

std::shared_ptr<ZJGifImageView> ZJGifImageView::initWithGifImageData(
    const std::optional<std::string>& data) {
    return withImage(zj_gifWithData(data));
}

std::shared_ptr<ZJGifImageView> ZJGifImageView::initWithGifImageWithFilePath(
    const std::string& path) {
    auto bytes = readFile(path);
    return withImage(bytes ? zj_gifWithData(bytes) : nullptr);
}

std::shared_ptr<ZJGifImageView> ZJGifImageView::initWithGifImageName(const std::string& name) {
    return withImage(zj_gifImageNamed(name));
}

}  // namespace lomvex
