// Images from a backend the SDK does not control (the ball and border, GIF animations):
// any bytes give an image within the memory bound, or nothing.
#include "platform/ui/Image.h"
#include "FuzzSupport.h"
#include "hud/ZJGifImage.h"
#include "platform/ui/ImageSource.h"

namespace {

lomvex::fuzz::Environment environment(1000);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lomvex;
    environment.get();
    const std::string bytes(fuzz::text(data, size));
    if (auto still = Image::imageWithData(bytes)) {
        if (still->pixels().size() !=
            size_t(still->pixelWidth()) * size_t(still->pixelHeight()) * 4)
            fuzz::finding("a still image whose pixels do not match its size");
        if (still->pixels().size() > Image::kMaxDecodedBytes)
            fuzz::finding("a still image beyond the bound");
    }
    if (auto gif = zj_gifWithData(bytes)) {
        size_t total = 0;
        for (const auto& frame : gif->images()) total += frame->pixels().size();
        if (total > ImageSource::kMaxDecodedBytes) fuzz::finding("GIF frames beyond the bound");
    }
    return 0;
}
