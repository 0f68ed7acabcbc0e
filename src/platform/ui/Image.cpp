/*
 * Decodes PNG, JPEG and the first frame of GIF data into RGBA images, and builds animated images
 * from frames. imageWithData picks a decoder from the leading bytes. Each decoder checks the
 * declared size against Image::kMaxDecodedBytes before allocating, then fills a packed width ×
 * height × 4 buffer that becomes the image's shared pixels. Any failure gives null, never a
 * partial image.
 */
#include "platform/ui/Image.h"

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "lomvex/Log.h"
#include "platform/ui/ImageSource.h"

namespace lomvex {

namespace {

bool fitsBound(uint64_t width, uint64_t height) {
    // Capping both sides at INT32_MAX keeps the int casts below valid and the 64-bit product in
    // range: (2^31 − 1)² × 4 is just under 2^64.
    return width > 0 && height > 0 && width <= uint64_t(INT32_MAX) &&
           height <= uint64_t(INT32_MAX) && width * height * 4 <= Image::kMaxDecodedBytes;
}

void logTooLarge(uint64_t width, uint64_t height) {
    log("Image: " + std::to_string(width) + " x " + std::to_string(height) +
        " pixels need more than " + std::to_string(Image::kMaxDecodedBytes >> 20) +
        " MiB; not decoded");
}

std::shared_ptr<const Image> decodePng(std::string_view data, double scale) {
    png_image image;
    // The simplified libpng API needs a zeroed struct carrying its version before begin_read.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return nullptr;
    // The size comes from the header alone, so an oversized image is refused before any pixel
    // buffer exists.
    if (!fitsBound(image.width, image.height)) {
        logTooLarge(image.width, image.height);
        png_image_free(&image);
        return nullptr;
    }
    // Asking for RGBA makes libpng write 4 bytes per pixel, matching the buffer; a row stride of 0
    // means packed rows.
    image.format = PNG_FORMAT_RGBA;
    auto pixels = std::make_shared<Image::PixelBuffer>(size_t(image.width) * image.height * 4);
    if (!png_image_finish_read(&image, nullptr, pixels->data(), 0, nullptr)) {
        png_image_free(&image);
        return nullptr;
    }
    return std::make_shared<const Image>(int(image.width), int(image.height), scale,
                                         Image::Pixels(std::move(pixels)));
}

// libjpeg reports errors by a long jump: the functions that may jump hold no C++ object.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void jpegFailed(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
void jpegQuiet(j_common_ptr) {}

bool jpegStart(jpeg_decompress_struct* info, JpegError* error, const unsigned char* bytes,
               unsigned long size) {
    // A libjpeg error long-jumps back here and the function returns false; no C++ object with a
    // destructor lives in this frame, so the jump skips none.
    if (setjmp(error->jump)) return false;
    jpeg_mem_src(info, bytes, size);
    if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK) return false;
    // The RGBA extension colour space makes libjpeg write 4 bytes per pixel straight into the
    // buffer.
    info->out_color_space = JCS_EXT_RGBA;
    return true;
}

bool jpegDecode(jpeg_decompress_struct* info, JpegError* error, unsigned char* out) {
    if (setjmp(error->jump)) return false;
    jpeg_start_decompress(info);
    // Without 4 components the row stride below would not match the buffer.
    if (info->output_components != 4) return false;
    const size_t stride = size_t(info->output_width) * 4;
    while (info->output_scanline < info->output_height) {
        JSAMPROW row = out + size_t(info->output_scanline) * stride;
        if (jpeg_read_scanlines(info, &row, 1) != 1) return false;
    }
    jpeg_finish_decompress(info);
    return true;
}

std::shared_ptr<const Image> decodeJpeg(std::string_view data, double scale) {
    jpeg_decompress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    // Errors jump back through jpegFailed instead of the default handler, and messages are
    // silenced.
    error.manager.error_exit = jpegFailed;
    error.manager.output_message = jpegQuiet;
    jpeg_create_decompress(&info);
    std::shared_ptr<const Image> result;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (jpegStart(&info, &error, bytes, (unsigned long)data.size())) {
        if (!fitsBound(info.image_width, info.image_height)) {
            logTooLarge(info.image_width, info.image_height);
        } else {
            auto pixels = std::make_shared<Image::PixelBuffer>(size_t(info.image_width) *
                                                               info.image_height * 4);
            // The buffer was sized from the header dimensions, so a result is kept only when the
            // output dimensions equal them.
            if (jpegDecode(&info, &error, pixels->data()) &&
                info.output_width == info.image_width && info.output_height == info.image_height)
                result =
                    std::make_shared<const Image>(int(info.output_width), int(info.output_height),
                                                  scale, Image::Pixels(std::move(pixels)));
        }
    }
    // Reached on every path, since each jump lands in jpegStart or jpegDecode, which then return
    // normally.
    jpeg_destroy_decompress(&info);
    return result;
}

}  // namespace

std::shared_ptr<const Image> Image::imageWithData(std::string_view data, double scale) {
    static const char kPng[] = "\x89PNG\r\n\x1a\n";
    // The 8-byte PNG signature.
    if (data.size() >= 8 && data.substr(0, 8) == std::string_view(kPng, 8))
        return decodePng(data, scale);
    // The JPEG start bytes.
    if (data.size() >= 3 && data.substr(0, 3) == "\xFF\xD8\xFF") return decodeJpeg(data, scale);
    // A GIF as a still image is its first frame.
    if (data.substr(0, 4) == "GIF8") {
        auto source = ImageSource::createWithData(data, kMaxDecodedBytes);
        // Null when the source is missing or has no frames, as after exceeding the bound, which
        // empties its frames.
        return source && source->count() > 0 ? source->createImageAtIndex(0, scale) : nullptr;
    }
    return nullptr;
}

std::shared_ptr<const Image> Image::animatedImageWithImages(
    std::vector<std::shared_ptr<const Image>> frames, double duration) {
    // An empty frame list gives null.
    if (frames.empty()) return nullptr;
    const auto& first = *frames.front();
    auto image =
        std::make_shared<Image>(first.pixelWidth(), first.pixelHeight(), first.scale(), Pixels());
    image->frames_ = std::move(frames);
    image->duration_ = duration;
    return image;
}

}  // namespace lomvex
