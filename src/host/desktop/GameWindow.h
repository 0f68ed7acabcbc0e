// The desktop host's window: the game's picture, the pages as the engine draws them at
// their web views' frames, and the SDK's views over them, drawn by the renderer every
// frame. The mouse is the player's finger: presses and moves on the SDK's views become
// touches (taps on buttons, drags of views with a pan recogniser), on a page they go to
// the page, on an alert they choose its buttons. Resizing the window resizes the screen.
// Main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "host/desktop/ViewRenderer.h"

typedef struct _GtkWidget GtkWidget;

namespace lomvex {

class WebKitWebEngine;
class PanGestureRecognizer;
class Button;

// Pointer input turned into the SDK's touches; apart from the window so that it can be
// driven without one.
class TouchRouter {
public:
    TouchRouter(Application& application, std::shared_ptr<WebKitWebEngine> engine)
        : application_(application), engine_(std::move(engine)) {}
    void pressed(double x, double y);
    void moved(double x, double y);
    void released(double x, double y);

private:
    Application& application_;
    std::shared_ptr<WebKitWebEngine> engine_;
    std::weak_ptr<PanGestureRecognizer> pan_;
    std::weak_ptr<View> button_;
    std::weak_ptr<View> page_;
    Point pressedAt_, last_, pageOrigin_;
    bool dragging_ = false;
};

class GameWindow {
public:
    using GameDrawing = std::function<void(cairo_t*, double width, double height)>;
    // Opens the window at the screen's size; `resized` hears the new size in points.
    GameWindow(Application& application, std::shared_ptr<WebKitWebEngine> engine, GameDrawing game,
               std::function<void(double, double)> resized, const std::string& title);
    ~GameWindow();
    GameWindow(const GameWindow&) = delete;
    GameWindow& operator=(const GameWindow&) = delete;

    bool isOpen() const { return window_ != nullptr; }
    TouchRouter& touches() { return touches_; }

private:
    static int onDraw(GtkWidget*, cairo_t*, void*);
    static int onButton(GtkWidget*, void* event, void*);
    static int onMotion(GtkWidget*, void* event, void*);
    static void onSize(GtkWidget*, void* allocation, void*);
    static void onDestroy(GtkWidget*, void*);
    static int onTick(void*);

    Application& application_;
    std::shared_ptr<WebKitWebEngine> engine_;
    GameDrawing game_;
    std::function<void(double, double)> resized_;
    TouchRouter touches_;
    GtkWidget* window_ = nullptr;
    GtkWidget* area_ = nullptr;
    unsigned tick_ = 0;
    double width_ = 0, height_ = 0;
};

}  // namespace lomvex
