/*
 * Keeps the application's window list and its weakly held key window, passes URLs to a pluggable
 * opener, stacks presented alerts, and routes termination through an optional exit handler.
 * makeKeyAndVisible adds the window before making it key, and removeWindow clears the key window
 * when it removes that window, so the key window stays one of the listed windows. The free
 * functions read the same list: one picks the host view controller, the other prints every
 * window's view tree in list order.
 */
#include "platform/ui/Application.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <sstream>
#include "platform/ui/Interaction.h"

namespace lomvex {

std::string describeObject(const char* className, const void* object) {
    // A null object prints as "(null)"; otherwise snprintf cuts the text at 127 characters.
    if (!object) return "(null)";
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "<%s: %p>", className, object);
    return buffer;
}

void Application::addWindow(const std::shared_ptr<Window>& window) {
    // Null windows and repeats are ignored, so each window appears once, in the order first added.
    if (window && std::find(windows_.begin(), windows_.end(), window) == windows_.end())
        windows_.push_back(window);
}

void Application::makeKeyAndVisible(const std::shared_ptr<Window>& window) {
    addWindow(window);
    keyWindow_ = window;
}

void Application::removeWindow(const std::shared_ptr<Window>& window) {
    // Erase-remove drops the window wherever it sits; an absent window changes nothing.
    windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
    // Clearing the key window here keeps it from naming a window that is no longer listed.
    if (keyWindow_.lock() == window) keyWindow_.reset();
}

std::shared_ptr<ViewController> findHostViewController(Application& application) {
    auto window = application.keyWindow();
    // Only a key window off the normal level is replaced, by the first normal-level window in list
    // order; if none exists, the key window stays.
    if (window && window->windowLevel() != UIWindowLevelNormal) {
        for (const auto& candidate : application.windows()) {
            if (candidate->windowLevel() == UIWindowLevelNormal) {
                window = candidate;
                break;
            }
        }
    }
    // A window without subviews gives null even when it has a root controller.
    if (!window || window->subviews().empty()) return nullptr;
    if (auto controller = window->subviews().front()->viewController()) return controller;
    return window->rootViewController();
}

bool Application::openURL(const std::string& url) const {
    if (!opener_) return false;
    // canOpenURL is asked first and the open is tried anyway, with no completion, so the result
    // reports whether the URL could open, not how the open went.
    const bool can = opener_->canOpenURL(url);
    opener_->openURL(url, Json::object(), nullptr);
    return can;
}

void Application::openURL(const std::string& url, const Json& options,
                          std::function<void(bool)> completion) const {
    if (!opener_) {
        // Without an opener the completion still hears false, at once and on this thread.
        if (completion) completion(false);
        return;
    }
    opener_->openURL(url, options, std::move(completion));
}

namespace {

void describeView(const View& view, int depth, std::ostringstream& out) {
    // Two spaces of indent per depth; children follow their parent, depth first.
    out << std::string(size_t(depth) * 2, ' ') << view.className()
        << " frame=" << toString(view.frame()) << " alpha=" << view.alpha()
        << (view.isHidden() ? " hidden" : "") << view.treeDetail() << "\n";
    for (const auto& sub : view.subviews()) describeView(*sub, depth + 1, out);
}

}  // namespace

std::string describeViewTree(const Application& application) {
    std::ostringstream out;
    for (const auto& window : application.windows()) describeView(*window, 0, out);
    return out.str();
}

bool Application::chooseAlertAction(const std::string& title) {
    // Only the newest alert is searched; older alerts' actions cannot be chosen until it closes.
    if (alerts_.empty()) return false;
    // The local copy keeps the alert and its actions alive after pop_back, while the handler runs.
    auto alert = alerts_.back();
    for (const auto& action : alert->actions) {
        if (action.title != title) continue;
        // Popping before the handler means a handler that presents or chooses another alert sees
        // this one already gone.
        alerts_.pop_back();
        if (action.handler) action.handler();
        return true;
    }
    return false;
}

void Application::terminate(int status) {
    if (exitHandler_) {
        // With a handler the process is not ended here and control returns to the caller.
        exitHandler_(status);
        return;
    }
    std::exit(status);
}

std::string Application::description() const {
    return describeObject("Application", this);
}

}  // namespace lomvex
