/*
 * Paints the SDK's view tree with cairo and Pango. The game's picture goes first, then windows
 * from the lowest level up, each view moved to its frame, clipped, and grouped when translucent.
 * Labels, images, buttons, spinners, blur tints, web content and shape layers are drawn by type,
 * and presented alerts go on top. Animated values (image frames, shape layer rotation and stroke
 * range, spinner step) are read against RenderOptions::now, so drawing again with a later time
 * moves them. layoutAlert is also used by the touch router, so taps line up with the drawn
 * buttons. writeApplicationPNG renders into a scaled image surface and saves it.
 */
#include "host/desktop/ViewRenderer.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "lomvex/Log.h"
#include "platform/ui/Controls.h"
#include "platform/webengine/WebView.h"

namespace lomvex {
namespace {

constexpr double kPi = 3.14159265358979323846;

void setColor(cairo_t* cr, const Color& color, double alpha = 1) {
    cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha * alpha);
}

// The radius is clamped to half the shorter side, so a 40×20 rect with radius 15 becomes a capsule
// of radius 10; zero or less gives a plain rectangle. The arcs run clockwise from the top-right
// corner, and the new sub-path keeps the first arc from being joined to an earlier point.
void roundedRect(cairo_t* cr, Rect r, double radius) {
    radius = std::clamp(radius, 0.0, std::min(r.size.width, r.size.height) / 2);
    if (radius <= 0) {
        cairo_rectangle(cr, r.origin.x, r.origin.y, r.size.width, r.size.height);
        return;
    }
    const double x = r.origin.x, y = r.origin.y, w = r.size.width, h = r.size.height;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - radius, y + radius, radius, -kPi / 2, 0);
    cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, kPi / 2);
    cairo_arc(cr, x + radius, y + h - radius, radius, kPi / 2, kPi);
    cairo_arc(cr, x + radius, y + radius, radius, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

// Text in the label's font, squeezed horizontally when the font is wider than the
// layout's metric allows, so that what the layout sized always fits.
void drawText(cairo_t* cr, const std::string& text, double fontSize, bool bold, const Color& color,
              Rect box, int alignment, double metricWidth) {
    if (text.empty()) return;
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(bold ? "Sans Bold" : "Sans");
    pango_font_description_set_absolute_size(font, fontSize * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    // Pango wants valid UTF-8 without NULs; anything else is drawn as replacement marks.
    std::string clean = text;
    std::replace(clean.begin(), clean.end(), '\0', ' ');
    // g_utf8_make_valid returns a new string, which is copied and then freed.
    if (!g_utf8_validate(clean.data(), gssize(clean.size()), nullptr)) {
        gchar* valid = g_utf8_make_valid(clean.data(), gssize(clean.size()));
        clean = valid;
        g_free(valid);
    }
    pango_layout_set_text(layout, clean.data(), int(clean.size()));
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    // The smaller of the label's own measure and the box decides. Example: Pango measures 110 px,
    // the metric is 100 and the box is 120, so squeeze is 100/110, about 0.91, and the text is
    // drawn 100 wide.
    const double allowed = std::min(metricWidth, box.size.width);
    const double squeeze = width > allowed && width > 0 ? allowed / width : 1.0;
    const double drawn = width * squeeze;
    double x = box.origin.x;
    if (alignment == NSTextAlignmentCenter) x += (box.size.width - drawn) / 2;
    if (alignment == NSTextAlignmentRight) x += box.size.width - drawn;
    // Centred vertically on Pango's pixel height; the squeeze scales only x, so the height is
    // unchanged.
    const double y = box.origin.y + (box.size.height - height) / 2;
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, squeeze, 1);
    setColor(cr, color);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}

void drawLabel(cairo_t* cr, const Label& label) {
    const Rect bounds = label.bounds();
    const auto lines = label.wrappedLines(bounds.size.width);
    if (lines.empty()) return;
    // Line height is 1.2 times the font size, rounded up: size 15 gives 18 and size 17 gives 21.
    // The tiny subtraction keeps a product that float error puts a hair above a whole number from
    // rounding up a full point.
    const double lineHeight = std::ceil(1.2 * label.fontSize - 1e-9);
    const double total = lineHeight * double(lines.size());
    double y = (bounds.size.height - total) / 2;  // the text is centred vertically
    for (const auto& line : lines) {
        drawText(cr, line, label.fontSize, label.bold, label.textColor,
                 makeRect(0, y, bounds.size.width, lineHeight), label.textAlignment,
                 label.measure(line));
        y += lineHeight;
    }
}

// A cairo surface over an image's pixels (premultiplied, as cairo wants them).
cairo_surface_t* surfaceOf(const Image& image) {
    // Returns null for an empty image or for a buffer shorter than w×h×4 bytes; the caller owns
    // the surface. Input rows are read as tightly packed RGBA. Each pixel is premultiplied and
    // packed into cairo's native ARGB32 word, so (255, 0, 0, 128) stores alpha 128 and red 128.
    const int w = image.pixelWidth(), h = image.pixelHeight();
    const auto pixels = image.pixels();
    if (w <= 0 || h <= 0 || pixels.size() < size_t(w) * size_t(h) * 4) return nullptr;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // Cairo wants a flush before its pixels are written directly and mark_dirty after, so that it
    // drops anything it cached.
    cairo_surface_flush(surface);
    unsigned char* out = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int row = 0; row < h; ++row) {
        auto* line = reinterpret_cast<uint32_t*>(out + size_t(row) * size_t(stride));
        const uint8_t* in = pixels.data() + size_t(row) * size_t(w) * 4;
        for (int col = 0; col < w; ++col, in += 4) {
            const uint32_t a = in[3];
            const uint32_t r = in[0] * a / 255, g = in[1] * a / 255, b = in[2] * a / 255;
            line[col] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

// The image an image view shows now: an animated one's current frame.
const Image* currentFrame(const Image& image, double elapsed) {
    if (!image.isAnimated()) return &image;
    const auto& frames = image.images();
    if (frames.empty()) return nullptr;
    // An animation with no set duration runs at ten frames a second. Example: 4 frames and no
    // duration give a 0.4 s cycle; at 0.25 s elapsed the index is floor(0.25 / 0.4 × 4) = 2. A
    // negative elapsed time counts as 0, and min keeps rounding from reaching frames.size().
    const double duration = image.duration() > 0 ? image.duration() : double(frames.size()) / 10;
    const double into = std::fmod(std::max(0.0, elapsed), duration);
    const size_t index =
        std::min(frames.size() - 1, size_t(into / duration * double(frames.size())));
    return frames[index].get();
}

// Stretches the image to fill the box unless aspectFit is set, which uses the smaller scale and
// centres it. Example: a 200×100 image in a 100×100 box scales by 0.5 and draws 100×50 at y + 25.
// The surface is made and freed on each call.
void drawImage(cairo_t* cr, const Image& image, Rect box, bool aspectFit) {
    if (box.size.width <= 0 || box.size.height <= 0) return;
    cairo_surface_t* surface = surfaceOf(image);
    if (!surface) return;
    const double w = image.pixelWidth(), h = image.pixelHeight();
    double sx = box.size.width / w, sy = box.size.height / h;
    double x = box.origin.x, y = box.origin.y;
    if (aspectFit) {
        const double s = std::min(sx, sy);
        x += (box.size.width - w * s) / 2;
        y += (box.size.height - h * s) / 2;
        sx = sy = s;
    }
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, sx, sy);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
}

// Any name other than the three checked falls through to ease-in-out: t = 0.25 gives 0.125 and t =
// 0.75 gives 0.875.
double ease(const std::string& timing, double t) {
    if (timing == "linear") return t;
    if (timing == "easeIn") return t * t;
    if (timing == "easeOut") return 1 - (1 - t) * (1 - t);
    return t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);  // ease in and out
}

// A layer's value for `keyPath` now: its animation's present value, or `model`.
double presentValue(const ShapeLayer& layer, const std::string& keyPath, double model, double now) {
    // The first animation on the key path that has already begun decides the value. One with no
    // begin time counts as starting now, so it gives fromValue. Past its active duration the value
    // stays at toValue only for the fill modes forwards or both; otherwise it is the model value.
    // While active, repeats wrap through fmod. Example: 0 to 6.28 over 1 s, linear, 2.25 s in
    // gives t = 0.25 and 1.57.
    for (const auto& key : layer.animationKeys()) {
        auto animation = layer.animationForKey(key);
        if (!animation || animation->keyPath != keyPath || animation->duration <= 0) continue;
        const double begin = layer.animationBeginTime(key).value_or(now);
        const double elapsed = now - begin;
        if (elapsed < 0) continue;
        if (elapsed >= animation->activeDuration())
            return animation->fillMode == "forwards" || animation->fillMode == "both"
                       ? animation->toValue
                       : model;
        const double t = std::fmod(elapsed, animation->duration) / animation->duration;
        return animation->fromValue +
               (animation->toValue - animation->fromValue) * ease(animation->timingFunction, t);
    }
    return model;
}

// Appends the layer's path to `cr` (in the layer's own coordinates).
void appendPath(cairo_t* cr, const Path& path) {
    // The current path is cleared first, so the fill and the stroke each start from the layer's
    // path alone.
    cairo_new_path(cr);
    for (const auto& e : path.elements) {
        switch (e.kind) {
            case Path::Element::MoveTo:
                cairo_move_to(cr, e.point.x, e.point.y);
                break;
            case Path::Element::LineTo:
                cairo_line_to(cr, e.point.x, e.point.y);
                break;
            case Path::Element::Arc:
                // The platform's y axis points down: "clockwise" is cairo's positive direction.
                if (e.clockwise)
                    cairo_arc(cr, e.center.x, e.center.y, e.radius, e.startAngle, e.endAngle);
                else
                    cairo_arc_negative(cr, e.center.x, e.center.y, e.radius, e.startAngle,
                                       e.endAngle);
                break;
        }
    }
}

// Strokes the part of the current path between `start` and `end` (fractions of its
// length), as a shape layer's stroke start and end do.
void strokePart(cairo_t* cr, double start, double end) {
    // Works on a flattened copy, so arcs become straight segments that can be cut by length. Each
    // segment records whether it begins a subpath, so the trimmed stroke never joins separate
    // subpaths; a close-path segment runs back to the subpath's start. Example: a 100-point square
    // with start 0.1 and end 0.6 strokes from 40 to 240 along its 400-point perimeter: the last 60
    // of side one, all of side two and the first 40 of side three.
    start = std::clamp(start, 0.0, 1.0);
    end = std::clamp(end, 0.0, 1.0);
    // An empty range still clears the path, so nothing is left on it for later drawing.
    if (end <= start) {
        cairo_new_path(cr);
        return;
    }
    cairo_path_t* flat = cairo_copy_path_flat(cr);
    struct Segment {
        double x0, y0, x1, y1, length;
        bool starts;
    };
    std::vector<Segment> segments;
    double total = 0, px = 0, py = 0, mx = 0, my = 0;
    bool newSubpath = true;
    for (int i = 0; i < flat->num_data; i += flat->data[i].header.length) {
        const cairo_path_data_t* d = &flat->data[i];
        switch (d->header.type) {
            case CAIRO_PATH_MOVE_TO:
                px = mx = d[1].point.x;
                py = my = d[1].point.y;
                newSubpath = true;
                break;
            case CAIRO_PATH_LINE_TO:
            case CAIRO_PATH_CLOSE_PATH: {
                const double x = d->header.type == CAIRO_PATH_LINE_TO ? d[1].point.x : mx;
                const double y = d->header.type == CAIRO_PATH_LINE_TO ? d[1].point.y : my;
                const double length = std::hypot(x - px, y - py);
                segments.push_back({px, py, x, y, length, newSubpath});
                newSubpath = false;
                total += length;
                px = x;
                py = y;
                break;
            }
            default:
                break;
        }
    }
    cairo_path_destroy(flat);
    cairo_new_path(cr);
    if (total <= 0) return;
    const double from = start * total, to = end * total;
    double at = 0;
    bool drawing = false;
    for (const auto& s : segments) {
        const double a = at, b = at + s.length;
        at = b;
        if (s.starts) drawing = false;
        // A segment outside the range breaks continuity; zero-length segments are skipped, which
        // also avoids dividing by zero below.
        if (b < from || a > to || s.length <= 0) {
            drawing = false;
            continue;
        }
        const double t0 = std::max(0.0, (from - a) / s.length),
                     t1 = std::min(1.0, (to - a) / s.length);
        const double x0 = s.x0 + (s.x1 - s.x0) * t0, y0 = s.y0 + (s.y1 - s.y0) * t0;
        const double x1 = s.x0 + (s.x1 - s.x0) * t1, y1 = s.y0 + (s.y1 - s.y0) * t1;
        // A new move is needed when the previous segment did not reach its end or when the range
        // starts partway into this one.
        if (!drawing || t0 > 0) cairo_move_to(cr, x0, y0);
        cairo_line_to(cr, x1, y1);
        drawing = t1 >= 1;
    }
    cairo_stroke(cr);
}

// Moves to the position, rotates by the sum of the two rotation key paths, then shifts so that the
// anchor point, a fraction of the bounds, lands on the origin. Example: 40×40 bounds at origin 0,
// anchor (0.5, 0.5) and position (100, 100) put path point (20, 20) at (100, 100), and the layer
// spins about it. The fill goes first so the stroke lies on top.
void drawShapeLayer(cairo_t* cr, const ShapeLayer& layer, double now) {
    if (layer.hidden) return;
    cairo_save(cr);
    // The layer's anchor point sits at its position; rotation turns about it.
    cairo_translate(cr, layer.position.x, layer.position.y);
    const double rotation = presentValue(layer, "transform.rotation.z", 0, now) +
                            presentValue(layer, "transform.rotation", 0, now);
    cairo_rotate(cr, rotation);
    cairo_translate(cr, -layer.anchorPoint.x * layer.bounds.size.width - layer.bounds.origin.x,
                    -layer.anchorPoint.y * layer.bounds.size.height - layer.bounds.origin.y);
    if (layer.fillColor && layer.fillColor->alpha > 0) {
        appendPath(cr, layer.path);
        setColor(cr, *layer.fillColor);
        cairo_fill(cr);
    }
    if (layer.strokeColor && layer.strokeColor->alpha > 0 && layer.lineWidth > 0) {
        appendPath(cr, layer.path);
        setColor(cr, *layer.strokeColor);
        cairo_set_line_width(cr, layer.lineWidth);
        // Any cap or join name not checked here falls back to butt and miter.
        cairo_set_line_cap(cr, layer.lineCap == "round"    ? CAIRO_LINE_CAP_ROUND
                               : layer.lineCap == "square" ? CAIRO_LINE_CAP_SQUARE
                                                           : CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr, layer.lineJoin == "round"   ? CAIRO_LINE_JOIN_ROUND
                                : layer.lineJoin == "bevel" ? CAIRO_LINE_JOIN_BEVEL
                                                            : CAIRO_LINE_JOIN_MITER);
        const double start = presentValue(layer, "strokeStart", layer.strokeStart, now);
        const double end = presentValue(layer, "strokeEnd", layer.strokeEnd, now);
        strokePart(cr, start, end);
    }
    cairo_restore(cr);
}

void drawActivityIndicator(cairo_t* cr, const ActivityIndicatorView& view, double now) {
    const Rect b = view.bounds();
    const double cx = b.size.width / 2, cy = b.size.height / 2;
    const double outer = std::min(cx, cy), inner = outer * 0.45;
    // Twelve spokes run from 45% to 90% of the radius, starting at the top. While animating, the
    // step advances 12 times a second; the spoke at the step is dimmest at 0.25, and brightness
    // rises going round to full at the spoke just before it. A stopped indicator holds step 0.
    const int step = view.isAnimating() ? int(std::floor(now * 12)) % 12 : 0;
    cairo_save(cr);
    cairo_set_line_width(cr, outer * 0.22);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (int i = 0; i < 12; ++i) {
        const double angle = kPi * 2 * i / 12 - kPi / 2;
        const double shade = 0.25 + 0.75 * double((i - step + 12) % 12) / 11;
        cairo_set_source_rgba(cr, 1, 1, 1, shade);
        cairo_move_to(cr, cx + inner * std::cos(angle), cy + inner * std::sin(angle));
        cairo_line_to(cr, cx + outer * 0.9 * std::cos(angle), cy + outer * 0.9 * std::sin(angle));
        cairo_stroke(cr);
    }
    cairo_restore(cr);
}

// The placeholder when no content surface exists: a light panel with a border, a heading and the
// page address cut at its query string, or the whole address if it has none.
void drawWebPane(cairo_t* cr, const WebView& web) {
    const Rect b = web.bounds();
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0.97, 0.97, 0.98);
    cairo_rectangle(cr, 0, 0, b.size.width, b.size.height);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.80, 0.82, 0.85);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, 0.5, 0.5, b.size.width - 1, b.size.height - 1);
    cairo_stroke(cr);
    std::string address = web.URL().empty() ? std::string("(no page)") : web.URL();
    address = address.substr(0, address.find('?'));
    drawText(cr, "web page", 13, true, {0.42, 0.45, 0.5, 1}, makeRect(8, 8, b.size.width - 16, 18),
             NSTextAlignmentLeft, b.size.width - 16);
    drawText(cr, address, 12, false, {0.42, 0.45, 0.5, 1}, makeRect(8, 28, b.size.width - 16, 16),
             NSTextAlignmentLeft, b.size.width - 16);
    cairo_restore(cr);
}

void drawContent(cairo_t* cr, const View& view, const RenderOptions& options) {
    // The first type that matches decides what is drawn, so the order of these checks matters.
    if (auto* label = dynamic_cast<const Label*>(&view)) return drawLabel(cr, *label);
    if (auto* imageView = dynamic_cast<const ImageView*>(&view)) {
        if (auto image = imageView->image())
            if (const Image* frame = currentFrame(*image, options.now - imageView->imageSetTime()))
                drawImage(cr, *frame, imageView->bounds(),
                          imageView->contentMode == UIViewContentModeScaleAspectFit);
        return;
    }
    if (auto* button = dynamic_cast<const Button*>(&view)) {
        if (button->backgroundImage)
            drawImage(cr, *button->backgroundImage, button->bounds(), false);
        if (button->image) drawImage(cr, *button->image, button->bounds(), true);
        return;
    }
    if (auto* indicator = dynamic_cast<const ActivityIndicatorView*>(&view))
        return drawActivityIndicator(cr, *indicator, options.now);
    if (auto* blur = dynamic_cast<const VisualEffectView*>(&view)) {
        // A plain tint stands for the blur.
        const Rect b = blur->bounds();
        roundedRect(cr, b, blur->cornerRadius());
        if (blur->blurStyle() == UIBlurEffectStyleDark)
            cairo_set_source_rgba(cr, 0.11, 0.11, 0.12, 0.85);
        else if (blur->blurStyle() == UIBlurEffectStyleLight)
            cairo_set_source_rgba(cr, 0.93, 0.93, 0.94, 0.85);
        else
            cairo_set_source_rgba(cr, 0.98, 0.98, 0.98, 0.9);
        cairo_fill(cr);
        return;
    }
    // The page is clipped to the view's bounds, so a content surface larger than the view does not
    // spill past it.
    if (auto* web = dynamic_cast<const WebView*>(&view)) {
        cairo_surface_t* content = options.webContent ? options.webContent(*web) : nullptr;
        if (!content) return drawWebPane(cr, *web);
        cairo_save(cr);
        cairo_rectangle(cr, 0, 0, web->bounds().size.width, web->bounds().size.height);
        cairo_clip(cr);
        cairo_set_source_surface(cr, content, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        return;
    }
}

// What a view and its subviews can draw on, in the view's coordinates (shape layers
// are counted with their stroke), so that a translucent view's group covers only that.
Rect drawnExtent(const View& view) {
    // Each shape layer is counted as a square around its position reaching its larger bounds side
    // plus the line width, which covers it at any rotation about an anchor inside its bounds.
    // Example: a 40×30 layer at (50, 50) with width 4 grows the extent to cover (6, 6) through
    // (94, 94).
    Rect extent = view.bounds();
    auto grow = [&](Rect r) {
        const double x0 = std::min(extent.minX(), r.minX()), y0 = std::min(extent.minY(), r.minY());
        const double x1 = std::max(extent.maxX(), r.maxX()), y1 = std::max(extent.maxY(), r.maxY());
        extent = makeRect(x0, y0, x1 - x0, y1 - y0);
    };
    // A clipping view cannot draw outside its bounds, so its layers and subviews need no checking.
    if (view.clipsToBounds()) return extent;
    for (const auto& layer : view.shapeLayers()) {
        if (!layer) continue;
        const double reach =
            std::max(layer->bounds.size.width, layer->bounds.size.height) + layer->lineWidth;
        grow(makeRect(layer->position.x - reach, layer->position.y - reach, 2 * reach, 2 * reach));
    }
    for (const auto& sub : view.subviews()) {
        if (sub->isHidden()) continue;
        Rect inner = drawnExtent(*sub);
        inner.origin.x += sub->frame().origin.x;
        inner.origin.y += sub->frame().origin.y;
        grow(inner);
    }
    return extent;
}

}  // namespace

void renderView(cairo_t* cr, const View& view, const RenderOptions& options) {
    // Zero alpha or a hidden view skips the whole subtree. Below alpha 1, the view and its
    // subviews are drawn into a group that is painted once with the alpha, so overlapping children
    // do not show through each other.
    if (view.isHidden() || view.alpha() <= 0) return;
    const Rect frame = view.frame();
    cairo_save(cr);
    cairo_translate(cr, frame.origin.x, frame.origin.y);
    const bool group = view.alpha() < 1;
    if (group) {
        // The group's surface is as large as the clip: keep it to what the view draws.
        const Rect extent = drawnExtent(view);
        // A 2-point margin leaves room for antialiased edges just outside the extent.
        cairo_rectangle(cr, extent.minX() - 2, extent.minY() - 2, extent.size.width + 4,
                        extent.size.height + 4);
        cairo_clip(cr);
        cairo_push_group(cr);
    }
    const Rect bounds = view.bounds();
    // The clip is set before the background and subviews, so rounded corners cut the children too.
    if (view.clipsToBounds()) {
        roundedRect(cr, bounds, view.cornerRadius());
        cairo_clip(cr);
    }
    if (view.backgroundColor.alpha > 0) {
        roundedRect(cr, bounds, view.cornerRadius());
        setColor(cr, view.backgroundColor);
        cairo_fill(cr);
    }
    drawContent(cr, view, options);
    for (const auto& layer : view.shapeLayers())
        if (layer) drawShapeLayer(cr, *layer, options.now);
    for (const auto& sub : view.subviews()) renderView(cr, *sub, options);
    if (group) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, view.alpha());
    }
    cairo_restore(cr);
}

// The box is 270 wide and centred on the screen; the text block is 16 of padding above and below
// the title, plus 4 and the message when there is one. Two actions or fewer sit side by side; more
// are stacked 44 high each. Example: a title 21 high, no message and two actions give 53 of text
// plus 44, a box 97 tall with two 135-wide buttons.
AlertLayout layoutAlert(const AlertController& alert, Size screen) {
    AlertLayout layout;
    const double width = 270, pad = 16;
    Label title;
    title.setText(alert.title);
    title.fontSize = 17;
    title.bold = true;
    title.numberOfLines = 0;
    Label message;
    message.setText(alert.message);
    message.fontSize = 13;
    message.numberOfLines = 0;
    const double titleHeight = alert.title.empty() ? 0 : title.sizeThatFits(width - 2 * pad).height;
    const double messageHeight =
        alert.message.empty() ? 0 : message.sizeThatFits(width - 2 * pad).height;
    const double textHeight = pad + titleHeight + (messageHeight > 0 ? 4 + messageHeight : 0) + pad;
    // Two actions sit side by side; more are stacked.
    const size_t count = alert.actions.size();
    const double buttonsHeight = count == 0 ? 0 : count <= 2 ? 44 : 44 * double(count);
    const double height = textHeight + buttonsHeight;
    layout.box = makeRect((screen.width - width) / 2, (screen.height - height) / 2, width, height);
    layout.title = makeRect(layout.box.origin.x + pad, layout.box.origin.y + pad, width - 2 * pad,
                            titleHeight);
    layout.message = makeRect(layout.box.origin.x + pad, layout.title.maxY() + 4, width - 2 * pad,
                              messageHeight);
    const double top = layout.box.origin.y + textHeight;
    for (size_t i = 0; i < count; ++i) {
        if (count <= 2)
            layout.buttons.push_back(
                makeRect(layout.box.origin.x + width / double(count) * double(i), top,
                         width / double(count), 44));
        else
            layout.buttons.push_back(
                makeRect(layout.box.origin.x, top + 44 * double(i), width, 44));
    }
    return layout;
}

namespace {

// Dims the whole screen with 40% black, then draws the rounded box, the centred wrapped title and
// message, a hairline above each button and between side-by-side ones, and each action's title in
// blue, bold for a cancel action. Paragraphs start at the top of their rect rather than being
// centred as labels are.
void drawAlert(cairo_t* cr, const AlertController& alert, Size screen) {
    const AlertLayout layout = layoutAlert(alert, screen);
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.4);
    cairo_paint(cr);
    roundedRect(cr, layout.box, 14);
    cairo_set_source_rgba(cr, 0.97, 0.97, 0.97, 0.98);
    cairo_fill(cr);
    const Color ink{0, 0, 0, 1}, blue{0.0, 0.48, 1.0, 1};
    Label measure;
    measure.numberOfLines = 0;
    auto paragraph = [&](const std::string& text, double size, bool bold, Rect box) {
        measure.setText(text);
        measure.fontSize = size;
        measure.bold = bold;
        double y = box.origin.y;
        const double lineHeight = std::ceil(1.2 * size - 1e-9);
        for (const auto& line : measure.wrappedLines(box.size.width)) {
            drawText(cr, line, size, bold, ink,
                     makeRect(box.origin.x, y, box.size.width, lineHeight), NSTextAlignmentCenter,
                     measure.measure(line));
            y += lineHeight;
        }
    };
    if (!alert.title.empty()) paragraph(alert.title, 17, true, layout.title);
    if (!alert.message.empty()) paragraph(alert.message, 13, false, layout.message);
    cairo_set_source_rgba(cr, 0.24, 0.24, 0.26, 0.29);
    cairo_set_line_width(cr, 0.5);
    for (size_t i = 0; i < layout.buttons.size(); ++i) {
        const Rect b = layout.buttons[i];
        cairo_move_to(cr, b.origin.x, b.origin.y);
        cairo_line_to(cr, b.maxX(), b.origin.y);
        if (i > 0 && layout.buttons.size() <= 2) {
            cairo_move_to(cr, b.origin.x, b.origin.y);
            cairo_line_to(cr, b.origin.x, b.maxY());
        }
        cairo_stroke(cr);
        const auto& action = alert.actions[i];
        const bool cancel = action.style == UIAlertActionStyleCancel;
        Label title;
        title.setText(action.title);
        title.fontSize = 17;
        drawText(cr, action.title, 17, cancel, blue, b, NSTextAlignmentCenter,
                 title.measure(action.title));
    }
    cairo_restore(cr);
}

}  // namespace

// The game is drawn first inside save and restore, so state it changes does not reach the views.
// Windows are drawn from the lowest level up, and alerts last, over everything.
void renderApplication(cairo_t* cr, const Application& application, Size screen,
                       const RenderOptions& options) {
    if (options.game) {
        cairo_save(cr);
        options.game(cr, screen.width, screen.height);
        cairo_restore(cr);
    }
    auto windows = application.windows();
    std::stable_sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) {
        return a->windowLevel() < b->windowLevel();
    });
    for (const auto& window : windows) renderView(cr, *window, options);
    for (const auto& alert : application.presentedAlerts()) drawAlert(cr, *alert, screen);
}

// The pixel size is the screen in points times the scale, rounded and at least 1×1; the context is
// scaled so drawing stays in points. Example: 390×844 at scale 2 gives 780×1688. On a failed write
// the error is logged and false is returned; the surface is freed either way.
bool writeApplicationPNG(const Application& application, Size screen, double scale,
                         const RenderOptions& options, const std::string& path) {
    const int width = int(std::lround(screen.width * scale)),
              height = int(std::lround(screen.height * scale));
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, width), std::max(1, height));
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    renderApplication(cr, application, screen, options);
    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        log("Snapshot: cannot write " + path + ": " + cairo_status_to_string(status));
        return false;
    }
    return true;
}

}  // namespace lomvex
