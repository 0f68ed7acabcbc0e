// The desktop host: the headless device's face (bundle and data directories, run loop,
// installed apps, opened URLs, alerts, taps and drags, the sandbox store) with the
// operator's pages running as real HTML and JavaScript in WebKitGTK, on a real clock.
//
// Link lomvex::desktop (liblomvex-desktop) instead of lomvex::lomvex: it carries the whole
// SDK beside the host. It needs a display (DISPLAY or WAYLAND_DISPLAY); on a machine
// without one, run the game under xvfb-run. The thread that makes the host and drives its
// run loop is the main thread; GTK's and WebKit's events run there, in order with the
// SDK's main-queue work. One host at a time per process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lomvex/Export.h"
#include "lomvex/headless/Device.h"

// cairo's drawing context (from <cairo.h>).
typedef struct _cairo cairo_t;

namespace lomvex::desktop {

// The desktop host (see the top of this file).
class LOMVEX_EXPORT DesktopHost {
public:
    // Whether a host can be made here: GTK can open the display. `why` says why not.
    static bool available(std::string* why = nullptr);

    // `options.virtualClock` is ignored: pages run on the real clock.
    explicit DesktopHost(headless::DeviceOptions options);
    ~DesktopHost();
    DesktopHost(const DesktopHost&) = delete;
    DesktopHost& operator=(const DesktopHost&) = delete;

    // The device: run loop, store, apps, alerts, taps, view tree. Its postToPage posts
    // through the page's own script; it takes no page driver (the pages are real).
    headless::Device& device();

    // Runs `script` in the page whose address begins with `urlPrefix` and waits for its
    // value, running the loop, for at most `timeoutSeconds`. The value as JSON text, or
    // nullopt; `error` then says why (no such page, the script threw, time ran out).
    std::optional<std::string> evaluateInPage(const std::string& urlPrefix,
                                              const std::string& script, double timeoutSeconds = 10,
                                              std::string* error = nullptr);
    // Runs the loop until the page whose address begins with `urlPrefix` has finished
    // loading, for at most `timeoutSeconds`. False on time-out.
    bool waitForPage(const std::string& urlPrefix, double timeoutSeconds = 10);
    // Ends the web content process of the page whose address begins with `urlPrefix`, as
    // the system does under memory pressure (the page's view then loads it again). False
    // when no such page is loaded.
    bool terminateWebProcess(const std::string& urlPrefix);
    // The addresses of the live web views, oldest first.
    std::vector<std::string> pageAddresses() const;

    // The newest bodies the pages posted to the "ios" handler, as text, oldest first (a few
    // hundred at most, a megabyte of text at most).
    std::vector<std::string> postedBodies() const;
    // The newest lines the pages wrote to their console (and their uncaught errors), each
    // prefixed with the page's address; bounded as the bodies are, each line shortened.
    std::vector<std::string> consoleLines() const;
    // Called with each console line as it arrives, on the main thread.
    void setConsoleHandler(std::function<void(const std::string&)> handler);

    // Writes a PNG of the screen (windows, the SDK's views, alerts) with the pages as the
    // engine drew them, at `scale` pixels per point. False when it cannot be written.
    bool writeSnapshot(const std::string& path, double scale = 2,
                       const std::function<void(cairo_t*, double, double)>& game = nullptr);

    // Opens the game's window (GTK 3): the game's picture (drawn by `game` each frame, in
    // points), the pages at their web views' frames and the SDK's views over them. The
    // mouse is the player's finger; resizing the window resizes the screen (wider than
    // tall is landscape). False when it cannot be opened.
    bool openWindow(const std::function<void(cairo_t*, double, double)>& game,
                    const std::string& title = "lomvex");
    // Whether the window is open (the player has not closed it).
    bool windowIsOpen() const;
    // The pointer as the window hears it, in points: what a mouse press, move and release
    // at (x, y) do. Work without the window too.
    // @{
    void pointerPressed(double x, double y);
    void pointerMoved(double x, double y);
    void pointerReleased(double x, double y);
    // @}

    // Resident memory of the engine's web content and network processes, in bytes.
    static size_t webProcessResidentBytes();
    // The same processes' memory three ways, in bytes, each summed over the processes.
    struct EngineMemory {
        // Every process's resident pages (the figure above): a page of the engine's shared
        // libraries counts once in every process that maps it, this one too.
        size_t resident = 0;
        // Each resident page divided among the processes that share it.
        size_t proportional = 0;
        // The pages only these processes hold: what ending them would give back.
        size_t unshared = 0;
    };
    // The engine's processes' memory now (read from /proc).
    static EngineMemory engineProcessMemory();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lomvex::desktop
