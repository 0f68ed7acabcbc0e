#include "platform/ui/ImageSource.h"

#include <gif_lib.h>

#include <cstring>

#include "lomvex/Log.h"

namespace lomvex {
namespace {

struct Frame {
    Image::Pixels rgba;  // null when the frame failed
    std::optional<GifFrameProperties> properties;
};

class GifSource final : public ImageSource {
public:
    explicit GifSource(std::string_view data) : data_(data) { decode(); }

    size_t count() const override { return frames_.size(); }
    std::shared_ptr<const Image> createImageAtIndex(size_t index, double scale) const override {
        if (index >= frames_.size() || !frames_[index].rgba) return nullptr;
        return std::make_shared<Image>(width_, height_, scale, frames_[index].rgba);
    }
    std::optional<GifFrameProperties> gifPropertiesAtIndex(size_t index) const override {
        return index < frames_.size() ? frames_[index].properties : std::nullopt;
    }
    bool exceededMemoryBound() const override { return exceeded_; }
    bool valid() const { return width_ > 0 && height_ > 0; }

private:
    static int readFromMemory(GifFileType* gif, GifByteType* buffer, int length) {
        auto* self = static_cast<GifSource*>(gif->UserData);
        const size_t n = std::min<size_t>(size_t(length), self->data_.size() - self->offset_);
        std::memcpy(buffer, self->data_.data() + self->offset_, n);
        self->offset_ += n;
        return int(n);
    }

    void decode() {
        int error = 0;
        GifFileType* gif = DGifOpen(this, &GifSource::readFromMemory, &error);
        if (!gif) return;
        width_ = gif->SWidth;
        height_ = gif->SHeight;
        const size_t frameBytes = size_t(width_) * size_t(height_) * 4;
        if (width_ <= 0 || height_ <= 0 || frameBytes > kMaxDecodedBytes) {
            if (frameBytes > kMaxDecodedBytes) exceeded_ = true;
            width_ = height_ = 0;
            DGifCloseFile(gif, &error);
            return;
        }
        std::vector<uint8_t> canvas(frameBytes, 0);
        std::vector<uint8_t> saved;
        std::vector<GifByteType> line;
        GraphicsControlBlock pending{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
        bool havePending = false;
        size_t total = 0;

        for (;;) {
            GifRecordType type;
            if (DGifGetRecordType(gif, &type) == GIF_ERROR) break;
            if (type == TERMINATE_RECORD_TYPE) break;
            if (type == EXTENSION_RECORD_TYPE) {
                int code = 0;
                GifByteType* block = nullptr;
                if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) break;
                if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                    DGifExtensionToGCB(block[0], block + 1, &pending);
                    havePending = true;
                }
                while (block) {
                    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
                        block = nullptr;
                        break;
                    }
                }
                continue;
            }
            if (type != IMAGE_DESC_RECORD_TYPE) continue;
            if (DGifGetImageDesc(gif) == GIF_ERROR) break;

            Frame frame;
            if (havePending) {
                const double delay = pending.DelayTime / 100.0;
                frame.properties = GifFrameProperties{delay, delay <= 0.01 ? 0.1 : delay};
            }
            const GraphicsControlBlock control = pending;
            const bool hadControl = havePending;
            havePending = false;
            pending = GraphicsControlBlock{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};

            total += frameBytes;
            if (total > kMaxDecodedBytes) {
                exceeded_ = true;
                break;
            }
            const GifImageDesc& desc = gif->Image;
            const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
            const int left = desc.Left, top = desc.Top, w = desc.Width, h = desc.Height;
            if (w <= 0 || h <= 0) {
                frames_.push_back(std::move(frame));
                continue;
            }
            const int disposal = hadControl ? control.DisposalMode : DISPOSAL_UNSPECIFIED;
            if (disposal == DISPOSE_PREVIOUS) saved = canvas;
            line.resize(size_t(w));
            bool ok = true;
            static const int offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
            const int passes = desc.Interlace ? 4 : 1;
            for (int pass = 0; pass < passes && ok; ++pass) {
                const int start = desc.Interlace ? offsets[pass] : 0;
                const int step = desc.Interlace ? steps[pass] : 1;
                for (int row = start; row < h; row += step) {
                    if (DGifGetLine(gif, line.data(), w) == GIF_ERROR) {
                        ok = false;
                        break;
                    }
                    const int y = top + row;
                    if (y < 0 || y >= height_) continue;
                    for (int col = 0; col < w; ++col) {
                        const int x = left + col;
                        if (x < 0 || x >= width_) continue;
                        const int index = line[size_t(col)];
                        if (hadControl && index == control.TransparentColor) continue;
                        if (!map || index >= map->ColorCount) continue;
                        uint8_t* p = &canvas[(size_t(y) * size_t(width_) + size_t(x)) * 4];
                        p[0] = map->Colors[index].Red;
                        p[1] = map->Colors[index].Green;
                        p[2] = map->Colors[index].Blue;
                        p[3] = 255;
                    }
                }
            }
            if (!ok) {
                // The stream is broken from here on: this frame and the rest are lost.
                frames_.push_back(std::move(frame));
                break;
            }
            frame.rgba = std::make_shared<const std::vector<uint8_t>>(canvas);
            frames_.push_back(std::move(frame));
            if (disposal == DISPOSE_BACKGROUND) {
                for (int row = std::max(0, top); row < std::min(height_, top + h); ++row)
                    std::memset(&canvas[(size_t(row) * size_t(width_) + size_t(std::max(0, left))) * 4], 0,
                                size_t(std::min(width_, left + w) - std::max(0, left)) * 4);
            } else if (disposal == DISPOSE_PREVIOUS && !saved.empty()) {
                canvas = saved;
            }
        }
        DGifCloseFile(gif, &error);
        if (exceeded_) {
            log("ImageSource: GIF frames need more than " + std::to_string(kMaxDecodedBytes >> 20) +
                " MiB of pixels; not decoded");
            frames_.clear();
        }
    }

    std::string_view data_;
    size_t offset_ = 0;
    int width_ = 0, height_ = 0;
    bool exceeded_ = false;
    std::vector<Frame> frames_;
};

class StillSource final : public ImageSource {
public:
    explicit StillSource(std::string_view data) : data_(data) {}
    size_t count() const override { return Image::imageWithData(data_) ? 1 : 0; }
    std::shared_ptr<const Image> createImageAtIndex(size_t index, double scale) const override {
        return index == 0 ? Image::imageWithData(data_, scale) : nullptr;
    }
    std::optional<GifFrameProperties> gifPropertiesAtIndex(size_t) const override { return std::nullopt; }

private:
    std::string_view data_;
};

}  // namespace

std::unique_ptr<ImageSource> ImageSource::createWithData(std::string_view data) {
    if (data.empty()) return nullptr;
    if (data.substr(0, 4) == "GIF8") {
        auto gif = std::make_unique<GifSource>(data);
        if (gif->valid() || gif->exceededMemoryBound()) return gif;
        return nullptr;
    }
    return std::make_unique<StillSource>(data);
}

}  // namespace lomvex
