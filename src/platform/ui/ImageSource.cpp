/*
 * Provides ImageSource readers over in-memory data: a GIF reader that decodes every frame up front
 * into canvas-sized RGBA images, and a still reader that defers to Image::imageWithData for a
 * single frame. GifSource's constructor runs decode, which walks the record stream with giflib,
 * takes each frame's delay, transparency and disposal from the graphics control extension before
 * it, composites the frame onto the canvas the previous one left, and keeps a running byte total
 * against maxBytes. StillSource holds only a view of the caller's bytes and decodes on every call,
 * so that data must outlive it.
 */
#include "platform/ui/ImageSource.h"

#include <gif_lib.h>

#include <cstring>

#include "lomvex/Log.h"

namespace lomvex {
namespace {

struct Frame {
    // A frame whose stream broke stays listed with null pixels, so createImageAtIndex gives null
    // for it.
    Image::Pixels rgba;  // null when the frame failed
    std::optional<GifFrameProperties> properties;
};

class GifSource final : public ImageSource {
public:
    GifSource(std::string_view data, size_t maxBytes) : data_(data), maxBytes_(maxBytes) {
        // All decoding finishes in the constructor; later calls only read frames_.
        decode();
    }

    size_t count() const override { return frames_.size(); }
    std::shared_ptr<const Image> createImageAtIndex(size_t index, double scale) const override {
        if (index >= frames_.size() || !frames_[index].rgba) return nullptr;
        // Every frame spans the whole canvas, and the Image shares the frame's pixel buffer.
        return std::make_shared<Image>(width_, height_, scale, frames_[index].rgba);
    }
    std::optional<GifFrameProperties> gifPropertiesAtIndex(size_t index) const override {
        // A frame with no graphics control extension before it has no properties.
        return index < frames_.size() ? frames_[index].properties : std::nullopt;
    }
    bool exceededMemoryBound() const override { return exceeded_; }
    // False when the open failed, the canvas had no area, or the canvas alone exceeded the bound,
    // as width_ and height_ are then zeroed.
    bool valid() const { return width_ > 0 && height_ > 0; }

private:
    static int readFromMemory(GifFileType* gif, GifByteType* buffer, int length) {
        auto* self = static_cast<GifSource*>(gif->UserData);
        // Copies at most the bytes left after offset_, so reads past the end return a short count.
        const size_t n = std::min<size_t>(size_t(length), self->data_.size() - self->offset_);
        std::memcpy(buffer, self->data_.data() + self->offset_, n);
        self->offset_ += n;
        return int(n);
    }

    void decode() {
        int error = 0;
        // giflib reads the header and screen descriptor through readFromMemory, with this object
        // as UserData.
        GifFileType* gif = DGifOpen(this, &GifSource::readFromMemory, &error);
        if (!gif) return;
        width_ = gif->SWidth;
        height_ = gif->SHeight;
        const size_t frameBytes = size_t(width_) * size_t(height_) * 4;
        // When the canvas alone exceeds the bound, exceeded_ stays set, so createWithData still
        // returns the source with no frames and the caller can see why.
        if (width_ <= 0 || height_ <= 0 || frameBytes > maxBytes_) {
            if (frameBytes > maxBytes_) {
                exceeded_ = true;
                log("ImageSource: GIF frames need more than " + std::to_string(maxBytes_ >> 20) +
                    " MiB of pixels; not decoded");
            }
            width_ = height_ = 0;
            DGifCloseFile(gif, &error);
            return;
        }
        // The canvas as the next frame starts from: the last frame's pixels after its
        // disposal. Frames share it until one needs to change it.
        Image::Pixels base;
        std::vector<GifByteType> line;
        // A control block applies only to the next image; it is reset once that image is read.
        GraphicsControlBlock pending{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
        bool havePending = false;
        uint64_t total = 0;

        for (;;) {
            GifRecordType type;
            if (DGifGetRecordType(gif, &type) == GIF_ERROR) break;
            if (type == TERMINATE_RECORD_TYPE) break;
            if (type == EXTENSION_RECORD_TYPE) {
                int code = 0;
                GifByteType* block = nullptr;
                if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) break;
                // block[0] is the sub-block's length; a graphics control block needs at least 4
                // data bytes.
                if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                    DGifExtensionToGCB(block[0], block + 1, &pending);
                    havePending = true;
                }
                // The rest of any extension's sub-blocks are skipped until giflib returns null.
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
                // Delay is in hundredths of a second: 5 gives 0.05. The second value turns delays
                // of 0 or 1 hundredth into 0.1 s.
                frame.properties = GifFrameProperties{delay, delay <= 0.01 ? 0.1 : delay};
            }
            // The block is copied before the reset so it governs this frame alone.
            const GraphicsControlBlock control = pending;
            const bool hadControl = havePending;
            havePending = false;
            pending = GraphicsControlBlock{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};

            // Each frame costs its canvas and, while it is read, its own area, which its
            // descriptor may make far larger than the canvas (65535 x 65535): both count,
            // in 64 bits.
            const GifImageDesc& desc = gif->Image;
            const uint64_t area =
                uint64_t(std::max(desc.Width, 0)) * uint64_t(std::max(desc.Height, 0));
            // The total grows per frame, by the larger of the canvas and the declared area: a
            // 100×100 canvas adds 40000 bytes a frame, but a frame declared 65535×65535 adds about
            // 17 GB and stops decoding before `line` is sized from it.
            total += std::max<uint64_t>(frameBytes, area * 4);
            if (total > maxBytes_) {
                exceeded_ = true;
                break;
            }
            // A local colour map wins over the global one; with neither, every index is
            // transparent.
            const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
            const int left = desc.Left, top = desc.Top, w = desc.Width, h = desc.Height;
            const int disposal = hadControl ? control.DisposalMode : DISPOSAL_UNSPECIFIED;
            const bool transparent = hadControl && control.TransparentColor != NO_TRANSPARENT_COLOR;
            // When all 256 indices have a colour and none is transparent, every written pixel is
            // opaque.
            const bool allColoured = map && map->ColorCount >= 256 && !transparent;
            // A frame over the whole canvas in which every pixel has a colour hides what
            // came before: it needs no copy of the canvas.
            const bool covers =
                allColoured && left <= 0 && top <= 0 && left + w >= width_ && top + h >= height_;

            auto pixels = std::make_shared<Image::PixelBuffer>(frameBytes);
            if (covers) {
                // every byte is written below
            } else if (base) {
                // Otherwise the frame starts from the canvas left before it; the first frame
                // starts from transparent zeros.
                std::memcpy(pixels->data(), base->bytes().data(), frameBytes);
            } else {
                std::memset(pixels->data(), 0, frameBytes);
            }

            // memcpy of the 4 bytes keeps the in-memory order R, G, B, A whatever the byte order.
            uint32_t palette[256];
            bool opaque[256];
            // Indices past the map's colour count, and the transparent index, are not opaque and
            // leave the canvas pixel as it was.
            for (int i = 0; i < 256; ++i) {
                opaque[i] =
                    map && i < map->ColorCount && !(hadControl && i == control.TransparentColor);
                const GifColorType c = opaque[i] ? map->Colors[i] : GifColorType{0, 0, 0};
                const uint8_t rgba[4] = {c.Red, c.Green, c.Blue, 255};
                std::memcpy(&palette[i], rgba, 4);
            }
            // Columns are clipped to the canvas: left −3, w 10 on a 5-wide canvas give colStart 3,
            // colEnd 8, so 5 columns land at x 0 to 4.
            const int colStart = std::max(0, -left), colEnd = std::min(w, width_ - left);
            auto expandRow = [&](int row, const GifByteType* indices) {
                const int y = top + row;
                // Rows outside the canvas are skipped but have still been read from the stream.
                if (y < 0 || y >= height_ || colStart >= colEnd) return;
                uint8_t* out =
                    pixels->data() + (size_t(y) * size_t(width_) + size_t(left + colStart)) * 4;
                const GifByteType* in = indices + colStart;
                const int n = colEnd - colStart;
                if (allColoured) {
                    for (int i = 0; i < n; ++i)
                        std::memcpy(out + size_t(i) * 4, &palette[in[i]], 4);
                } else {
                    for (int i = 0; i < n; ++i)
                        if (opaque[in[i]]) std::memcpy(out + size_t(i) * 4, &palette[in[i]], 4);
                }
            };
            bool ok = true;
            // A non-interlaced frame's indices arrive in row order, so one call reads them all.
            if (w > 0 && h > 0 && !desc.Interlace) {
                // The whole frame's indices in one call, then expanded row by row.
                line.resize(size_t(w) * size_t(h));  // within the bound checked above
                ok = DGifGetLine(gif, line.data(), int(size_t(w) * size_t(h))) != GIF_ERROR;
                for (int row = 0; ok && row < h; ++row)
                    expandRow(row, line.data() + size_t(row) * size_t(w));
            } else if (w > 0 && h > 0) {
                line.resize(size_t(w));
                // Interlaced rows arrive in four passes (every 8th from 0, every 8th from 4, every
                // 4th from 2, every 2nd from 1); offsets and steps map each line read to its row.
                static const int offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
                for (int pass = 0; pass < 4 && ok; ++pass) {
                    for (int row = offsets[pass]; row < h; row += steps[pass]) {
                        if (DGifGetLine(gif, line.data(), w) == GIF_ERROR) {
                            ok = false;
                            break;
                        }
                        expandRow(row, line.data());
                    }
                }
            }
            // The broken frame is kept with null pixels so the count includes it.
            if (!ok) {
                // The stream is broken from here on: this frame and the rest are lost.
                frames_.push_back(std::move(frame));
                break;
            }
            Image::Pixels shown = pixels;
            frame.rgba = shown;
            frames_.push_back(std::move(frame));
            // Background disposal clears the frame's clipped rectangle to transparent zeros in a
            // copy, leaving the shown image untouched; previous disposal leaves base as it was
            // before this frame; any other mode makes this frame the base.
            if (disposal == DISPOSE_BACKGROUND) {
                auto cleared = std::make_shared<Image::PixelBuffer>(frameBytes);
                std::memcpy(cleared->data(), shown->bytes().data(), frameBytes);
                for (int row = std::max(0, top); row < std::min(height_, top + h); ++row) {
                    const int x0 = std::max(0, left), x1 = std::min(width_, left + w);
                    if (x1 > x0)
                        std::memset(
                            cleared->data() + (size_t(row) * size_t(width_) + size_t(x0)) * 4, 0,
                            size_t(x1 - x0) * 4);
                }
                base = cleared;
            } else if (disposal != DISPOSE_PREVIOUS) {
                base = shown;
            }
        }
        DGifCloseFile(gif, &error);
        // Exceeding the bound at any frame drops every frame, even those already decoded, so count
        // becomes 0.
        if (exceeded_) {
            log("ImageSource: GIF frames need more than " + std::to_string(maxBytes_ >> 20) +
                " MiB of pixels; not decoded");
            frames_.clear();
        }
    }

    std::string_view data_;
    size_t maxBytes_;
    size_t offset_ = 0;
    int width_ = 0, height_ = 0;
    bool exceeded_ = false;
    std::vector<Frame> frames_;
};

class StillSource final : public ImageSource {
public:
    explicit StillSource(std::string_view data) : data_(data) {}
    // count decodes the whole image just to answer 1 or 0.
    size_t count() const override { return Image::imageWithData(data_) ? 1 : 0; }
    std::shared_ptr<const Image> createImageAtIndex(size_t index, double scale) const override {
        // Only index 0 yields an image, at the caller's scale.
        return index == 0 ? Image::imageWithData(data_, scale) : nullptr;
    }
    std::optional<GifFrameProperties> gifPropertiesAtIndex(size_t) const override {
        return std::nullopt;
    }

private:
    std::string_view data_;
};

}  // namespace

std::unique_ptr<ImageSource> ImageSource::createWithData(std::string_view data,
                                                         size_t maxDecodedBytes) {
    // Empty data gives null.
    if (data.empty()) return nullptr;
    if (data.substr(0, 4) == "GIF8") {
        auto gif = std::make_unique<GifSource>(data, maxDecodedBytes);
        // A GIF that failed to open or had no canvas gives null; one refused for size is still
        // returned so exceededMemoryBound can be read.
        if (gif->valid() || gif->exceededMemoryBound()) return gif;
        return nullptr;
    }
    // Any non-GIF data gets a StillSource, even undecodable data, whose count is then 0.
    return std::make_unique<StillSource>(data);
}

}  // namespace lomvex
