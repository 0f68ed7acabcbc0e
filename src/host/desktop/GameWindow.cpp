/*
 * Turns mouse input into the SDK's touches and shows the app in a GTK window. TouchRouter settles
 * on press where the gesture goes: nowhere while an alert is up, to a web view under the point
 * (later events then go to that page in its own coordinates), or to the nearest button and the
 * first gesture recogniser found walking up from the hit view. Moves and the release then follow
 * that choice. GameWindow builds a drawing area, redraws it every 16 ms through the renderer,
 * passes left-button and motion events to its router and reports size changes. Signal handlers get
 * the window as user data and are disconnected before the widget is destroyed.
 */
#include "host/desktop/GameWindow.h"

#include <gtk/gtk.h>

#include <cmath>

#include "host/desktop/WebKitWebEngine.h"
#include "platform/ProcessContext.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Interaction.h"
#include "platform/webengine/WebView.h"

namespace lomvex {
namespace {

// A finger that moves less than this between press and release taps.
constexpr double kTapSlop = 6;

struct Hit {
    std::shared_ptr<View> view;
    Point local;  // the point in the view's own coordinates
};

// The front-most visible view under `point` (in `view`'s superview's coordinates).
std::optional<Hit> hitTest(const std::shared_ptr<View>& view, Point point) {
    // Hidden views and views almost fully transparent are skipped together with all their
    // subviews.
    if (view->isHidden() || view->alpha() < 0.01) return std::nullopt;
    const Rect frame = view->frame();
    const Point local{point.x - frame.origin.x, point.y - frame.origin.y};
    const bool inside =
        local.x >= 0 && local.y >= 0 && local.x < frame.size.width && local.y < frame.size.height;
    // A point outside a view that does not clip can still hit a subview that sticks out, so only
    // clipping views end the search here.
    if (!inside && view->clipsToBounds()) return std::nullopt;
    const auto& subviews = view->subviews();
    // The last subview is drawn on top, so it is tried first.
    for (auto it = subviews.rbegin(); it != subviews.rend(); ++it)
        if (auto hit = hitTest(*it, local)) return hit;
    if (inside) return Hit{view, local};
    return std::nullopt;
}

// Windows are tried from the highest level down, the reverse of the drawing order, so the window
// drawn on top is hit first; stable_sort keeps the application's order among windows of equal
// level.
std::optional<Hit> hitTestApplication(Application& application, Point point) {
    auto windows = application.windows();
    std::stable_sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) {
        return a->windowLevel() > b->windowLevel();
    });
    for (const auto& window : windows)
        if (auto hit = hitTest(window, point)) {
            // A window's bare root views take no touches: the game's own picture is below.
            if (hit->view == window ||
                (window->rootViewController() && hit->view == window->rootViewController()->view()))
                continue;
            return hit;
        }
    return std::nullopt;
}

}  // namespace

// Every press starts from a cleared state, so a gesture whose release was missed cannot leak into
// this one.
void TouchRouter::pressed(double x, double y) {
    pan_.reset();
    button_.reset();
    page_.reset();
    dragging_ = false;
    pressedAt_ = last_ = {x, y};
    // An alert takes every touch while it is up: its buttons, nothing else.
    if (!application_.presentedAlerts().empty()) return;
    auto hit = hitTestApplication(application_, {x, y});
    if (!hit) return;
    if (auto web = std::dynamic_pointer_cast<WebView>(hit->view)) {
        page_ = web;
        // The page's top-left corner in window coordinates, kept so that later moves and the
        // release can be mapped into the page without another hit test. Example: a press at (120,
        // 80) that hits local (20, 30) gives an origin of (100, 50).
        pageOrigin_ = {x - hit->local.x, y - hit->local.y};
        engine_->sendPointer(*web, WebKitWebEngine::Pointer::Press, hit->local.x, hit->local.y);
        return;
    }
    // Walks up from the hit view: the innermost Button is kept as the tap target, and the first
    // view that has recognisers ends the walk, with its first recogniser as the pan. A button
    // above that view is never reached.
    for (auto view = hit->view; view; view = view->superview()) {
        if (button_.expired() && std::dynamic_pointer_cast<Button>(view)) button_ = view;
        if (!view->gestureRecognizers.empty()) {
            pan_ = view->gestureRecognizers.front();
            break;
        }
    }
}

// Page gestures pass every move on. Otherwise a drag begins only once the pointer leaves a 6-point
// circle around the press. The first Changed carries the whole offset from the press; later ones
// carry the step since the last move. Example: press at (0, 0); a move to (3, 4) is 5 away and is
// ignored; a move to (6, 8) is 10 away and sends Began, then Changed (6, 8).
void TouchRouter::moved(double x, double y) {
    const Point delta{x - last_.x, y - last_.y};
    if (auto page = page_.lock()) {
        engine_->sendPointer(*std::static_pointer_cast<WebView>(page),
                             WebKitWebEngine::Pointer::Move, x - pageOrigin_.x, y - pageOrigin_.y);
        last_ = {x, y};
        return;
    }
    auto pan = pan_.lock();
    if (!pan) return;
    if (!dragging_ && std::hypot(x - pressedAt_.x, y - pressedAt_.y) < kTapSlop) return;
    if (!dragging_) {
        dragging_ = true;
        pan->touch(GestureState::Began, {0, 0});
        pan->touch(GestureState::Changed, {x - pressedAt_.x, y - pressedAt_.y});
    } else {
        pan->touch(GestureState::Changed, delta);
    }
    last_ = {x, y};
}

// While an alert is up, the layout is worked out again for the current screen, as drawAlert does,
// and a button fires only if both the press and the release fall in its rectangle. Buttons are
// matched to actions by index; a release on no button is dropped.
void TouchRouter::released(double x, double y) {
    if (!application_.presentedAlerts().empty()) {
        // Choose the button under both the press and the release.
        auto alert = application_.presentedAlerts().back();
        const auto& screen = ProcessContext::current().mainScreen();
        const AlertLayout layout = layoutAlert(*alert, screen.bounds().size);
        for (size_t i = 0; i < layout.buttons.size() && i < alert->actions.size(); ++i) {
            const Rect b = layout.buttons[i];
            auto inside = [&](Point p) {
                return p.x >= b.minX() && p.x < b.maxX() && p.y >= b.minY() && p.y < b.maxY();
            };
            if (inside({x, y}) && inside(pressedAt_)) {
                application_.chooseAlertAction(alert->actions[i].title);
                return;
            }
        }
        return;
    }
    // The release goes to the page that took the press, even if the pointer is now outside it;
    // page_ is then cleared so that later hover moves are ignored.
    if (auto page = page_.lock()) {
        engine_->sendPointer(*std::static_pointer_cast<WebView>(page),
                             WebKitWebEngine::Pointer::Release, x - pageOrigin_.x,
                             y - pageOrigin_.y);
        page_.reset();
        return;
    }
    // A drag ends with the last step. A press that never became a drag counts as a tap on the
    // button found at press time.
    if (dragging_) {
        if (auto pan = pan_.lock()) pan->touch(GestureState::Ended, {x - last_.x, y - last_.y});
    } else if (auto button = std::static_pointer_cast<Button>(button_.lock())) {
        button->sendTouchUpInside();
    }
    pan_.reset();
    button_.reset();
    dragging_ = false;
}

GameWindow::GameWindow(Application& application, std::shared_ptr<WebKitWebEngine> engine,
                       GameDrawing game, std::function<void(double, double)> resized,
                       const std::string& title)
    : application_(application),
      engine_(std::move(engine)),
      game_(std::move(game)),
      resized_(std::move(resized)),
      touches_(application, engine_) {
    // The window opens at the screen's size in points; width_ and height_ then follow the drawing
    // area, so that onSize can tell a real change.
    const Size screen = ProcessContext::current().mainScreen().bounds().size;
    width_ = screen.width;
    height_ = screen.height;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), int(screen.width), int(screen.height));
    area_ = gtk_drawing_area_new();
    gtk_widget_add_events(
        area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    gtk_container_add(GTK_CONTAINER(window_), area_);
    g_signal_connect(area_, "draw", G_CALLBACK(onDraw), this);
    g_signal_connect(area_, "button-press-event", G_CALLBACK(onButton), this);
    g_signal_connect(area_, "button-release-event", G_CALLBACK(onButton), this);
    g_signal_connect(area_, "motion-notify-event", G_CALLBACK(onMotion), this);
    g_signal_connect(area_, "size-allocate", G_CALLBACK(onSize), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    gtk_widget_show_all(window_);
    // Redrawn every frame: the ring spins, GIFs play and pages change on their own.
    tick_ = g_timeout_add(16, onTick, this);
}

// Handlers are disconnected first, so destroying the widget here does not call back into onDestroy
// on an object that is being torn down. If the user has closed the window, onDestroy has already
// cleared window_ and the tick, and this does nothing.
GameWindow::~GameWindow() {
    if (tick_) g_source_remove(tick_);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(area_, this);
        gtk_widget_destroy(window_);
    }
}

// Keeps repeating until onDestroy or the destructor removes it.
int GameWindow::onTick(void* data) {
    auto* self = static_cast<GameWindow*>(data);
    if (self->area_) gtk_widget_queue_draw(self->area_);
    return G_SOURCE_CONTINUE;
}

// Pages are painted from the engine's current content surface, with no fresh snapshot requested as
// writeSnapshot does.
int GameWindow::onDraw(GtkWidget*, cairo_t* cr, void* data) {
    auto* self = static_cast<GameWindow*>(data);
    RenderOptions options;
    options.now = ProcessContext::current().mainLoop().clock().now();
    options.game = self->game_;
    auto engine = self->engine_;
    options.webContent = [engine](const WebView& view) { return engine->contentSurface(view); };
    renderApplication(cr, self->application_, {self->width_, self->height_}, options);
    return TRUE;
}

// Only the left button acts as a finger; other buttons return FALSE, so GTK may pass them on.
// Double-click event types are neither press nor release and are swallowed.
int GameWindow::onButton(GtkWidget*, void* event, void* data) {
    auto* self = static_cast<GameWindow*>(data);
    auto* button = static_cast<GdkEventButton*>(event);
    if (button->button != 1) return FALSE;
    if (button->type == GDK_BUTTON_PRESS) self->touches_.pressed(button->x, button->y);
    if (button->type == GDK_BUTTON_RELEASE) self->touches_.released(button->x, button->y);
    return TRUE;
}

int GameWindow::onMotion(GtkWidget*, void* event, void* data) {
    auto* self = static_cast<GameWindow*>(data);
    auto* motion = static_cast<GdkEventMotion*>(event);
    // Motion arrives with no button down as well; the router ignores it, because release has
    // already cleared its page and pan.
    self->touches_.moved(motion->x, motion->y);
    return TRUE;
}

void GameWindow::onSize(GtkWidget*, void* allocation, void* data) {
    auto* self = static_cast<GameWindow*>(data);
    auto* size = static_cast<GtkAllocation*>(allocation);
    // Compared as ints, since GTK allocations are whole pixels; an unchanged size returns early,
    // so `resized_` hears only real changes.
    if (size->width == int(self->width_) && size->height == int(self->height_)) return;
    self->width_ = size->width;
    self->height_ = size->height;
    if (self->resized_) self->resized_(self->width_, self->height_);
}

// Clearing the pointers makes isOpen false and lets the destructor skip a second destroy.
void GameWindow::onDestroy(GtkWidget*, void* data) {
    auto* self = static_cast<GameWindow*>(data);
    if (self->tick_) g_source_remove(self->tick_);
    self->tick_ = 0;
    self->window_ = nullptr;
    self->area_ = nullptr;
}

}  // namespace lomvex
