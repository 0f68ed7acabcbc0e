/*
 * Renders the device's application, with the game's drawing underneath, at the screen's size times
 * `scale` into a PNG; with no web content supplied, pages are drawn as placeholder panes.
 */
#include "lomvex/desktop/Snapshot.h"

#include "host/desktop/ViewRenderer.h"
#include "platform/ProcessContext.h"

namespace lomvex::desktop {

bool writeSnapshot(headless::Device& device, const std::string& path, double scale,
                   const GameDrawing& game) {
    auto& context = ProcessContext::current();
    RenderOptions options;
    options.game = game;
    options.now = context.mainLoop().clock().now();
    return writeApplicationPNG(*device.application(), context.mainScreen().bounds().size, scale,
                               options, path);
}

}  // namespace lomvex::desktop
