// Decoding a 100-frame 256 × 256 GIF with zj_gifWithData, beside a bare giflib decode of
// the same data (DGifSlurp: every frame's pixels as colour indices). The peak memory of
// one zj_gifWithData call, measured in a child process as its peak resident size over
// the size it started with, is reported against the decoded frames' size.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "hud/ZJGifImage.h"
#include "support/TestEnvironment.h"

namespace {

constexpr int kSide = 256, kFrames = 100;

const std::string& gifData() {
    // The GIF is encoded once into memory and kept in a static, so the timed loops and the forked
    // child all decode the same bytes.
    static const std::string data = [] {
        std::string out;
        int error = 0;
        GifFileType* gif = EGifOpen(
            &out,
            [](GifFileType* g, const GifByteType* bytes, int length) {
                // giflib's write callback appends each block to the string held in UserData, and
                // returning `length` reports that all of it was written.
                static_cast<std::string*>(g->UserData)
                    ->append(reinterpret_cast<const char*>(bytes), size_t(length));
                return length;
            },
            &error);
        GifColorType colors[256];
        for (int i = 0; i < 256; ++i)
            colors[i] = {GifByteType(i), GifByteType(255 - i), GifByteType(i * 7)};
        ColorMapObject* map = GifMakeMapObject(256, colors);
        // Asking for GIF89 lets the file hold the graphics control extensions written before each
        // frame.
        EGifSetGifVersion(gif, true);
        EGifPutScreenDesc(gif, kSide, kSide, 8, 0, map);
        std::vector<GifPixelType> row(kSide);
        for (int f = 0; f < kFrames; ++f) {
            GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 4, NO_TRANSPARENT_COLOR};
            GifByteType extension[4];
            EGifGCBToExtension(&gcb, extension);
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
            EGifPutImageDesc(gif, 0, 0, kSide, kSide, false, nullptr);
            for (int y = 0; y < kSide; ++y) {
                for (int x = 0; x < kSide; ++x)
                    row[size_t(x)] = GifPixelType(((x / 8) * (y / 8) + f * 3 + (x ^ y) / 32) & 255);
                EGifPutLine(gif, row.data(), kSide);
            }
        }
        EGifCloseFile(gif, &error);
        GifFreeMapObject(map);
        return out;
    }();
    return data;
}

// Returns the number after `field` in /proc/self/status, in kB; "VmRSS:   1234 kB" gives 1234, and
// -1 means the field was not found.
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// The peak resident memory one decode adds, in bytes (measured in a child process).
double peakDecodeBytes() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        malloc_trim(0);  // memory freed earlier in the process would hide what the decode needs
        // On Linux, writing 5 to clear_refs resets VmHWM to the current resident size, so VmHWM
        // read after the decode is that call's peak.
        std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
        const long before = statusKiB("VmRSS:");
        auto image = lomvex::zj_gifWithData(gifData());
        const long peak = statusKiB("VmHWM:");
        // The KiB difference is converted to bytes; -1 marks a failed decode.
        double added = image ? double(peak - before) * 1024 : -1;
        (void)!write(fds[1], &added, sizeof added);
        // _exit skips the exit handlers and static destructors the child inherited from the
        // benchmark process.
        _exit(0);
    }
    close(fds[1]);
    double added = -1;
    (void)!read(fds[0], &added, sizeof added);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return added;
}

void GifDecode(benchmark::State& state) {
    lomvex::test::TestEnvironment env;
    const std::string& data = gifData();
    for (auto _ : state) {
        auto image = lomvex::zj_gifWithData(data);
        if (!image || image->images().size() != size_t(kFrames))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image);
    }
    // 100 × 256 × 256 × 4 bytes, four bytes per pixel, is 26,214,400 bytes, or 25 MiB.
    const double frames = double(kFrames) * kSide * kSide * 4;
    // Forking happens after the timed loop, so the memory measurement costs nothing in the
    // timings.
    const double peak = peakDecodeBytes();
    state.counters["frames_MiB"] = frames / (1 << 20);
    state.counters["peak_MiB"] = peak / (1 << 20);
    state.counters["peak_over_frames"] = peak / frames;
}
BENCHMARK(GifDecode)->Name("GifDecode")->Unit(benchmark::kMillisecond);

// giflib's read callback copies the next bytes of the string at the cursor's offset; near the end
// it returns fewer than asked for, and 0 once everything has been consumed.
int readMemory(GifFileType* gif, GifByteType* buffer, int length) {
    auto* cursor = static_cast<std::pair<const std::string*, size_t>*>(gif->UserData);
    const size_t n = std::min<size_t>(size_t(length), cursor->first->size() - cursor->second);
    std::memcpy(buffer, cursor->first->data() + cursor->second, n);
    cursor->second += n;
    return int(n);
}

void BareGiflib(benchmark::State& state) {
    const std::string& data = gifData();
    for (auto _ : state) {
        // A fresh cursor for each iteration makes every decode start at offset 0.
        std::pair<const std::string*, size_t> cursor{&data, 0};
        int error = 0;
        GifFileType* gif = DGifOpen(&cursor, &readMemory, &error);
        if (!gif || DGifSlurp(gif) != GIF_OK || gif->ImageCount != kFrames)
            state.SkipWithError("slurp failed");
        benchmark::DoNotOptimize(gif->SavedImages);
        DGifCloseFile(gif, &error);
    }
}
BENCHMARK(BareGiflib)->Name("GifDecode/baseline")->Unit(benchmark::kMillisecond);

}  // namespace
