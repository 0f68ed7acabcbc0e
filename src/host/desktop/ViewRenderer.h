// Draws the platform's view tree with cairo (text with pango): the windows by level,
// each view's background, corner radius and clipping, labels, images (animated ones at
// the current frame), shape layers at their animations' present values, the activity
// indicator, blur tints, web views and the presented alerts. Main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/Interaction.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace lomvex {

class WebView;

struct RenderOptions {
    // The time the animations are drawn at, on the main run loop's clock.
    double now = 0;
    // A web view's own content, drawn at its frame (a surface in points), or null for a
    // labelled pane with the view's address (as the headless engine has no pixels).
    std::function<cairo_surface_t*(const WebView&)> webContent;
    // The game's own picture, drawn first (in points, on a screen of the given size).
    std::function<void(cairo_t*, double width, double height)> game;
};

// Where the parts of a presented alert lie on a screen of `screen` size, in points.
struct AlertLayout {
    Rect box;
    Rect title;
    Rect message;
    std::vector<Rect> buttons;  // one per action, in the alert's order
};
AlertLayout layoutAlert(const AlertController& alert, Size screen);

// Draws the application's windows and alerts onto `cr`, whose user space is in points.
void renderApplication(cairo_t* cr, const Application& application, Size screen,
                       const RenderOptions& options);
// Draws `view` and its subviews, the view's frame origin at the current origin of `cr`.
void renderView(cairo_t* cr, const View& view, const RenderOptions& options);

// Renders the application on a new surface of `screen` × `scale` pixels and writes it
// as a PNG. False (with a log line) when the file cannot be written.
bool writeApplicationPNG(const Application& application, Size screen, double scale,
                         const RenderOptions& options, const std::string& path);

}  // namespace lomvex
