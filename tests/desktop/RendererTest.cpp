// The renderer draws what the model holds: key pixels of the ball, the HUD's ring and
// glyphs, and labels, not whole pictures that a font change would break.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>

#include "ball/FloatViewConfig.h"
#include "ball/SuspendView.h"
#include "host/desktop/ViewRenderer.h"
#include "hud/ZJAcvitityIndicator.h"
#include "platform/ui/Controls.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

struct Pixel {
    int r, g, b, a;
};

// A surface of `size` points at 2 pixels per point, cleared to `background`.
struct Canvas {
    static constexpr double kScale = 2;
    cairo_surface_t* surface;
    cairo_t* cr;
    Canvas(Size size, Color background) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(size.width * kScale),
                                             int(size.height * kScale));
        cr = cairo_create(surface);
        cairo_scale(cr, kScale, kScale);
        cairo_set_source_rgba(cr, background.red, background.green, background.blue,
                              background.alpha);
        cairo_paint(cr);
    }
    ~Canvas() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    // The pixel under the point (x, y), un-premultiplied.
    Pixel at(double x, double y) {
        cairo_surface_flush(surface);
        const int px = int(x * kScale), py = int(y * kScale);
        const auto* row =
            cairo_image_surface_get_data(surface) + py * cairo_image_surface_get_stride(surface);
        const uint32_t v = reinterpret_cast<const uint32_t*>(row)[px];
        const int a = int(v >> 24);
        auto channel = [&](int shift) { return a ? int(((v >> shift) & 0xFF) * 255 / a) : 0; };
        return {channel(16), channel(8), channel(0), a};
    }
    // Whether any pixel in the rectangle differs from the background by more than `tolerance`.
    bool inked(Rect r, Pixel background, int tolerance = 40) {
        for (double y = r.minY(); y < r.maxY(); y += 0.5)
            for (double x = r.minX(); x < r.maxX(); x += 0.5) {
                const Pixel p = at(x, y);
                if (std::abs(p.r - background.r) + std::abs(p.g - background.g) +
                        std::abs(p.b - background.b) >
                    tolerance)
                    return true;
            }
        return false;
    }
};

std::shared_ptr<const Image> solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> pixels;
    for (int i = 0; i < w * h; ++i) pixels.insert(pixels.end(), {r, g, b, 255});
    return std::make_shared<Image>(w, h, 1.0, pixels);
}

TEST(Renderer, TheDockedBallShowsItsPictureHalfOutsideTheEdgeAtHalfAlpha) {
    test::TestEnvironment env;
    FloatViewConfig::sharedInstance()->setBorderImage(solid(50, 50, 250, 200, 40));
    FloatViewConfig::sharedInstance()->setBallImage(solid(40, 40, 30, 90, 230));
    auto ball = SuspendView::create();
    env.hostView()->addSubview(ball);
    ASSERT_EQ(ball->center().x, 390);  // docked on the right edge

    Canvas canvas({390, 844}, Color::white());
    RenderOptions options;
    renderApplication(canvas.cr, env.context().application(), {390, 844}, options);
    const double y = ball->center().y;
    // Inside the visible half of the ball: its own picture, seen through half alpha.
    const Pixel inside = canvas.at(385, y);
    EXPECT_NEAR(inside.r, (30 + 255) / 2, 12);
    EXPECT_NEAR(inside.b, (230 + 255) / 2, 12);
    // Nothing beyond the ball's button.
    const Pixel outside = canvas.at(390 - 28, y);
    EXPECT_EQ(outside.r + outside.g + outside.b, 3 * 255);
}

TEST(Renderer, TheRingStrokesOnlyBetweenItsStartAndEndAndTheCheckMarkIsDrawn) {
    test::TestEnvironment env;
    auto ring = ZJAcvitityIndicatorView::create();
    ring->setFrame(makeRect(0, 0, 50, 50));
    ring->startAnimating();
    auto& first = *ring->layerFirst();
    // Freeze the arc at a known part of the ring: the first quarter from its start angle.
    first.removeAllAnimations();
    first.strokeStart = 0;
    first.strokeEnd = 0.25;
    ring->layerSecond()->hidden = true;
    ring->thridLayer()->hidden = true;
    Canvas canvas({50, 50}, Color::black());
    RenderOptions options;
    options.now = env.loop().clock().now();
    renderView(canvas.cr, *ring, options);
    ASSERT_FALSE(first.path.elements.empty());
    const auto& arc = first.path.elements.front();
    ASSERT_EQ(arc.kind, Path::Element::Arc);
    auto onRing = [&](double fraction) {
        const double angle = arc.startAngle + (arc.endAngle - arc.startAngle) * fraction;
        return canvas.at(first.position.x - first.bounds.size.width / 2 + arc.center.x +
                             arc.radius * std::cos(angle),
                         first.position.y - first.bounds.size.height / 2 + arc.center.y +
                             arc.radius * std::sin(angle));
    };
    EXPECT_GT(onRing(0.125).r, 200) << "the stroked part";
    EXPECT_LT(onRing(0.6).r, 40) << "beyond the stroke end";

    // The success glyph: a white stroke along the check mark, nothing off it.
    auto done = ZJAcvitityIndicatorView::create();
    done->setFrame(makeRect(0, 0, 50, 50));
    done->updateToSuccess(false);
    Canvas glyph({50, 50}, Color::black());
    renderView(glyph.cr, *done, options);
    const auto points = done->successPath().points();
    ASSERT_EQ(points.size(), 3u);
    const Point mid{(points[1].x + points[2].x) / 2, (points[1].y + points[2].y) / 2};
    EXPECT_GT(glyph.at(mid.x, mid.y).g, 200);
    EXPECT_LT(glyph.at(points[0].x, points[2].y).g, 40);
}

TEST(Renderer, ALabelSizedByTheLayoutFitsItsBoxWhenDrawn) {
    test::TestEnvironment env;
    for (const std::string text : {"Loading...", "支付失败: 请求失败", "WWWWWWWWWW mmmm"}) {
        SCOPED_TRACE(text);
        auto label = std::make_shared<Label>();
        label->setText(text);
        label->fontSize = 14;
        label->bold = true;
        label->textColor = Color::white();
        const Size size = label->intrinsicContentSize();
        label->setFrame(makeRect(20, 20, size.width, size.height));
        Canvas canvas({size.width + 40, size.height + 40}, Color::black());
        renderView(canvas.cr, *label, RenderOptions{});
        const Pixel black{0, 0, 0, 255};
        EXPECT_TRUE(canvas.inked(label->frame(), black)) << "the text is drawn";
        // Nothing beyond the box: every side's margin stays clear.
        EXPECT_FALSE(canvas.inked(makeRect(0, 0, size.width + 40, 19.5), black));
        EXPECT_FALSE(canvas.inked(makeRect(0, 20.5 + size.height, size.width + 40, 19), black));
        EXPECT_FALSE(canvas.inked(makeRect(0, 0, 19.5, size.height + 40), black));
        EXPECT_FALSE(canvas.inked(makeRect(20.5 + size.width, 0, 19, size.height + 40), black));
    }
}

}  // namespace
}  // namespace lomvex
