// Pictures of what the player sees: the SDK's views drawn with cairo, as they are at the
// moment of the call. Needs no display.
#pragma once

#include <functional>
#include <string>

#include "lomvex/Export.h"
#include "lomvex/headless/Device.h"

// cairo's drawing context (from <cairo.h>).
typedef struct _cairo cairo_t;

namespace lomvex::desktop {

// Draws the game's own picture, under the SDK's views: `cr` is in points, the screen
// `width` × `height` points.
using GameDrawing = std::function<void(cairo_t* cr, double width, double height)>;

// Writes a PNG of the device's screen (windows, the SDK's views, alerts) at `scale`
// pixels per point. Web views of the headless engine, which has no pixels, show as a
// labelled pane with their address. False when the file cannot be written.
LOMVEX_EXPORT bool writeSnapshot(headless::Device& device, const std::string& path,
                                 double scale = 2, const GameDrawing& game = nullptr);

}  // namespace lomvex::desktop
