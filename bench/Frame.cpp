// One full frame of the view tree on a phone-sized surface (1170 × 2532 pixels, 390 × 844
// points at 3×): the game's window with the HUD's ring spinning over it and the floating
// ball shown, beside a bare cairo fill of the same surface in the same run.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include "ball/FloatViewConfig.h"
#include "ball/SuspendView.h"
#include "host/desktop/ViewRenderer.h"
#include "hud/ZJProgressHUD.h"
#include "support/TestEnvironment.h"

namespace {

constexpr int kWidth = 1170, kHeight = 2532;

std::shared_ptr<const lomvex::Image> solid(int size, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> pixels;
    for (int i = 0; i < size * size; ++i) pixels.insert(pixels.end(), {r, g, b, 255});
    return std::make_shared<lomvex::Image>(size, size, 3.0, pixels);
}

void FullFrame(benchmark::State& state) {
    lomvex::test::TestEnvironment env;
    lomvex::FloatViewConfig::sharedInstance()->setBorderImage(solid(150, 250, 200, 40));
    lomvex::FloatViewConfig::sharedInstance()->setBallImage(solid(120, 30, 90, 230));
    auto ball = lomvex::SuspendView::create();
    env.hostView()->addSubview(ball);
    auto hud =
        lomvex::ZJProgressHUDView::initWithAttachedView(env.hostView(), 0, 0, false);  // the ring
    hud->resetWithStatus("Loading...");
    env.hostView()->backgroundColor = {0.1, 0.2, 0.3, 1};
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    lomvex::RenderOptions options;
    double t = 0;
    for (auto _ : state) {
        options.now = t += 1.0 / 60;  // the ring turns from frame to frame
        cairo_t* cr = cairo_create(surface);
        cairo_scale(cr, 3, 3);
        lomvex::renderApplication(cr, env.context().application(), {390, 844}, options);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    }
    cairo_surface_destroy(surface);
}
BENCHMARK(FullFrame)->Name("FullFrame")->Unit(benchmark::kMillisecond);

void BareFill(benchmark::State& state) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    for (auto _ : state) {
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 0.1, 0.2, 0.3);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    }
    cairo_surface_destroy(surface);
}
BENCHMARK(BareFill)->Name("FullFrame/baseline")->Unit(benchmark::kMillisecond);

}  // namespace
