// Small GIF files made with giflib, for tests and benchmarks.
#pragma once

#include <gif_lib.h>

#include <optional>
#include <string>
#include <vector>

namespace lomvex::test {

// Describes one frame. A frame with no delay is written without a graphics control extension.
struct GifFrameSpec {
    std::optional<int> delayCentiseconds;          // nullopt: no graphic control block
    int left = 0, top = 0, width = 0, height = 0;  // 0 × 0: the whole screen
};

// EGifOpen's output callback appends each block to the string held in UserData and returns its
// length, so every write counts as complete. Each frame is filled with one palette index, cycling
// 1, 2, 3, 1 so that consecutive frames differ, and the map is freed once the file is closed.
inline std::string makeGif(int width, int height, const std::vector<GifFrameSpec>& frames) {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(
        &out,
        [](GifFileType* g, const GifByteType* data, int length) {
            static_cast<std::string*>(g->UserData)
                ->append(reinterpret_cast<const char*>(data), size_t(length));
            return length;
        },
        &error);
    GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colors);
    // Marks the file as GIF89, which graphics control extensions need.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, width, height, 2, 0, map);
    int shade = 1;
    for (const auto& frame : frames) {
        if (frame.delayCentiseconds) {
            GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, *frame.delayCentiseconds,
                                     NO_TRANSPARENT_COLOR};
            GifByteType extension[4];
            EGifGCBToExtension(&gcb, extension);
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
        }
        // A zero width or height falls back to the full screen size.
        const int w = frame.width ? frame.width : width, h = frame.height ? frame.height : height;
        EGifPutImageDesc(gif, frame.left, frame.top, w, h, false, nullptr);
        std::vector<GifPixelType> row(static_cast<size_t>(w), static_cast<GifPixelType>(shade));
        for (int y = 0; y < h; ++y) EGifPutLine(gif, row.data(), w);
        shade = shade % 3 + 1;
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

}  // namespace lomvex::test
