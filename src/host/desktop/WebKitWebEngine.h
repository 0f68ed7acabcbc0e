// The desktop host's web engine: every web view the SDK makes is a WebKitGTK web view
// with the operator's real pages, living in an offscreen window. Main thread only (the
// thread that runs the GLib main loop and the SDK's main run loop, which are one).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/webengine/WebView.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GtkWidget GtkWidget;
typedef struct _cairo_surface cairo_surface_t;

namespace lomvex {

class WebKitWebEngine final : public WebEngine {
public:
    // The pages' data and cache are kept under `dataDirectory` (the game's data directory:
    // Library/WebKit and Library/Caches/WebKit); the engine's default places when empty.
    explicit WebKitWebEngine(const std::string& dataDirectory);
    ~WebKitWebEngine() override;
    WebKitWebEngine(const WebKitWebEngine&) = delete;
    WebKitWebEngine& operator=(const WebKitWebEngine&) = delete;

    // Starts the engine's processes before any page needs them: the web process the pages
    // share, and the network process connected to `origin` (the backend's, "scheme://host[:port]";
    // none when empty). Pages made later open without a cold start. Again with another
    // origin: the network process connects there too.
    void prepare(const std::string& origin);

    void webViewCreated(WebView& webView) override;
    void load(WebView& webView, const URLRequest& request) override;
    void evaluate(WebView& webView, const std::string& script,
                  EvaluationCompletion completion) override;
    void reload(WebView& webView) override;

    // The live web views, oldest first.
    std::vector<std::shared_ptr<WebView>> webViews() const;
    // The engine's view behind `webView`, or null.
    WebKitWebView* nativeView(const WebView& webView) const;
    // The page as the engine last drew it (owned by the engine), or null.
    cairo_surface_t* contentSurface(const WebView& webView) const;
    // Asks the engine to draw the page's visible part now; `done` gets the picture (a new
    // reference, or null when it failed) on the main thread.
    void snapshot(const WebView& webView, std::function<void(cairo_surface_t*)> done);
    // The player's pointer on the page, at (x, y) in the web view's points.
    enum class Pointer { Press, Move, Release };
    void sendPointer(const WebView& webView, Pointer kind, double x, double y);
    // Whether `webView`'s last main-frame load finished (and did not fail).
    bool hasFinishedLoad(const WebView& webView) const;
    // Acts as the page: its own script posts `body` (a string) to the "ios" handler.
    void postFromPage(WebView& webView, const std::string& body);

    // The newest bodies the pages posted to "ios", as text (a string as it is, anything else
    // as JSON), oldest first: a few hundred at most, a megabyte of text at most.
    std::vector<std::string> postedBodies() const;
    // The newest lines the pages wrote with console.log / info / warn / error, and uncaught
    // errors (bounded as the bodies are, each line shortened).
    std::vector<std::string> consoleLines() const;
    void setConsoleHandler(std::function<void(const std::string&)> handler);
    // Memory of the engine's own processes (web content and network), in bytes, summed over
    // the processes: resident (each process's pages, the engine's shared libraries counted in
    // every process that maps them), proportional (a shared page divided among the processes
    // sharing it, this one included) and private (what the processes alone hold).
    struct HelperMemory {
        size_t resident = 0;
        size_t proportional = 0;
        size_t unshared = 0;
    };
    static HelperMemory helperProcessMemory();

    struct Native;

private:
    void sweep();
    void warmUp();
    void warmSettled();
    Native* nativeOf(const WebView& webView) const;

    // The newest texts, within a count and a size.
    struct History {
        std::deque<std::string> texts;
        size_t bytes = 0;
        void add(std::string text);
    };

    WebKitWebContext* context_;  // a reference of ours
    std::vector<std::unique_ptr<Native>> natives_;
    WebKitWebView* warm_ = nullptr;    // a reference of ours
    GtkWidget* warmWindow_ = nullptr;  // the warm view's: offscreen, a point square
    std::string warmOrigin_;
    unsigned sweepTimer_ = 0;
    unsigned warmTimer_ = 0;
    // While set, the warm view's own load is under way and pages hold their first request.
    unsigned warmBound_ = 0;
    History posted_;
    History console_;
    std::function<void(const std::string&)> consoleHandler_;
    friend struct NativeAccess;
};

}  // namespace lomvex
