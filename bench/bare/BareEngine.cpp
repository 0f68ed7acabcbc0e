// What the web engine itself can do, with none of the SDK: WebKitGTK used directly, one web
// context with the settings the desktop host gives its own (the same cache model, memory
// limits, data directories and view settings), one web view in an offscreen window with a
// script message handler "ios". It measures, against a page given by its address:
//
//   cold   a fresh process: from making the context to the page's load finished
//   warm   the context made and the page loaded once: from asking for the page again, in a
//          new view (as a host builds a page's view again after a logout), to its load
//          finished; "reload" is the same page loaded again in the same view
//   trip   a script-message round trip: the page posts a message to "ios", the handler
//          answers by evaluating "onLoginDone('success')" in the page, and the page's
//          function sees it (and posts the next), timed by the page over a chain of them
//
// Run alone it prints the medians of a few runs of each:
//   lomvex-bare-engine --page URL [--runs N]
// The SDK's benchmarks run it as a child, beside their own figures, in two modes:
//   lomvex-bare-engine --cold URL DATA_DIR     one cold start; prints "cold_us N", exits
//   lomvex-bare-engine --serve URL DATA_DIR    loads the page once, prints "ready", then
//                                              answers commands read from its input:
//                                              "warm" (prints "warm_us N"), "reload"
//                                              (prints "reload_us N"), "trip N"
//                                              (prints "trip_us N", per round trip),
//                                              "memory" (prints "memory_kb RSS PSS"),
//                                              "idle S" (runs S seconds, prints "idled 1"),
//                                              "quit"
// A figure that cannot be had prints "error <why>" instead.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "RoundTripScript.h"

namespace {

using Clock = std::chrono::steady_clock;

// The desktop host's limits and settings for its engine (see the host's engine).
constexpr guint kWebProcessMemoryMiB = 96;
constexpr guint kNetworkProcessMemoryMiB = 48;
constexpr double kMemoryPollSeconds = 5;
// The login page's view: a 390 × 844 screen, the view 20 points taller.
constexpr int kViewWidth = 390, kViewHeight = 864;

WebKitMemoryPressureSettings* memoryPressure(guint limitMiB) {
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, limitMiB);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
    webkit_memory_pressure_settings_set_poll_interval(settings, kMemoryPollSeconds);
    return settings;
}

struct Engine {
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* contents = nullptr;
    WebKitWebView* view = nullptr;  // the current page's
    GtkWidget* window = nullptr;
    // The first view, loaded at the start and kept (its web process is the pages').
    WebKitWebView* first = nullptr;
    GtkWidget* firstWindow = nullptr;
    WebKitUserContentManager* firstContents = nullptr;
    bool finished = false;
    bool failed = false;
    size_t messages = 0;

    explicit Engine(const std::string& dataDirectory) {
        WebKitMemoryPressureSettings* network = memoryPressure(kNetworkProcessMemoryMiB);
        webkit_website_data_manager_set_memory_pressure_settings(network);
        webkit_memory_pressure_settings_free(network);
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", (dataDirectory + "/Library/WebKit").c_str(),
            "base-cache-directory", (dataDirectory + "/Library/Caches/WebKit").c_str(), nullptr);
        WebKitMemoryPressureSettings* web = memoryPressure(kWebProcessMemoryMiB);
        context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                  data, "memory-pressure-settings", web, nullptr));
        webkit_memory_pressure_settings_free(web);
        g_object_unref(data);
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

        makeView(nullptr);
        first = view;
        firstWindow = window;
        firstContents = contents;
    }
    ~Engine() {
        closeView();
        gtk_widget_destroy(firstWindow);
        g_object_unref(firstContents);
        g_object_unref(context);
        for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }

    // A page's view, as a host makes one for each page it shows: its own content manager
    // (the handler "ios", no scrolling), the lean settings, a clear background, in an
    // offscreen window of its own; related to `related` (its web process) when given.
    void makeView(WebKitWebView* related) {
        contents = webkit_user_content_manager_new();
        g_signal_connect(contents, "script-message-received::ios", G_CALLBACK(&Engine::message),
                         this);
        webkit_user_content_manager_register_script_message_handler(contents, "ios");
        // The login page's view: it does not scroll.
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
            "html, body { overflow: hidden !important; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(contents, sheet);
        webkit_user_style_sheet_unref(sheet);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        webkit_settings_set_enable_webgl(settings, FALSE);
        webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
        webkit_settings_set_enable_page_cache(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        if (related)
            view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                "user-content-manager", contents, "settings",
                                                settings, nullptr));
        else
            view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                "user-content-manager", contents, "settings",
                                                settings, nullptr));
        g_object_unref(settings);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
        g_signal_connect(view, "load-changed", G_CALLBACK(&Engine::loadChanged), this);
        g_signal_connect(view, "load-failed", G_CALLBACK(&Engine::loadFailed), this);
        window = gtk_offscreen_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), kViewWidth, kViewHeight);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
    }

    // Closes the current view unless it is the first.
    void closeView() {
        if (view == first) return;
        g_signal_handlers_disconnect_by_data(view, this);
        g_signal_handlers_disconnect_by_data(contents, this);
        gtk_widget_destroy(window);
        g_object_unref(contents);
        view = first;
        window = firstWindow;
        contents = firstContents;
    }

    // A new view for the next page, as after a logout a host builds the login page again:
    // the previous one (not the first, which stays as the host's own does) is closed.
    void freshView() {
        closeView();
        makeView(first);
    }

    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* engine = static_cast<Engine*>(data);
        if (event == WEBKIT_LOAD_STARTED) engine->finished = engine->failed = false;
        if (event == WEBKIT_LOAD_FINISHED && !engine->failed) engine->finished = true;
    }
    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
        static_cast<Engine*>(data)->failed = true;
        return FALSE;
    }
    // The page's message: answered at once with an evaluation in the page.
    static void message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
        auto* engine = static_cast<Engine*>(data);
        ++engine->messages;
        static const char kReply[] = "onLoginDone('success')";
        webkit_web_view_evaluate_javascript(engine->view, kReply, gssize(sizeof kReply - 1),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // Runs the main loop until `done` holds or `seconds` pass.
    template <class Done>
    static bool runUntil(Done done, double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            // Wakes at least every 10 ms to look at the deadline.
            GSource* tick = g_timeout_source_new(10);
            g_source_set_callback(
                tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(tick, nullptr);
            g_main_context_iteration(nullptr, TRUE);
            g_source_destroy(tick);
            g_source_unref(tick);
        }
        return true;
    }

    bool load(const std::string& url, double seconds = 20) {
        finished = failed = false;
        webkit_web_view_load_uri(view, url.c_str());
        return runUntil([&] { return finished || failed; }, seconds) && finished;
    }

    // The value of `script` in the page as text, or "" when it failed.
    std::string evaluate(const std::string& script, double seconds = 10) {
        struct Outcome {
            bool done = false;
            std::string text;
        } outcome;
        webkit_web_view_evaluate_javascript(
            view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                out->done = true;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, nullptr);
                if (!value) return;
                char* text = jsc_value_to_string(value);
                out->text = text ? text : "";
                g_free(text);
                g_object_unref(value);
            },
            &outcome);
        // The callback's data lives on this frame: wait for it whatever the bound says.
        runUntil([&] { return outcome.done; }, seconds);
        while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
        return outcome.text;
    }

    // `count` round trips in a chain; the page's own time per round trip, in microseconds,
    // or a negative number when they did not complete.
    double roundTrips(int count) {
        const size_t target = messages + size_t(count);
        evaluate(lomvex::bench::roundTripScript(count));
        if (!runUntil([&] { return messages >= target; }, 30)) return -1;
        // The last answer is on its way to the page, ahead of this question.
        for (int i = 0; i < 100; ++i) {
            const std::string trip = evaluate(lomvex::bench::kRoundTripResult);
            if (!trip.empty() && trip != "undefined") return std::atof(trip.c_str());
        }
        return -1;
    }
};

// Resident and proportional memory of this process's engine children (web and network), in
// KiB.
std::pair<size_t, size_t> engineMemoryKiB() {
    size_t resident = 0, proportional = 0;
    const std::string self = std::to_string(getpid());
    DIR* proc = opendir("/proc");
    if (!proc) return {0, 0};
    while (dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        std::ifstream status("/proc/" + pid + "/status");
        std::string line, name, parent;
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string key;
            fields >> key;
            if (key == "Name:") fields >> name;
            if (key == "PPid:") fields >> parent;
        }
        if (parent != self || name.rfind("WebKit", 0) != 0) continue;
        std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
        while (std::getline(rollup, line)) {
            std::istringstream fields(line);
            std::string key;
            size_t kiB = 0;
            fields >> key >> kiB;
            if (key == "Rss:") resident += kiB;
            if (key == "Pss:") proportional += kiB;
        }
    }
    closedir(proc);
    return {resident, proportional};
}

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

int cold(const std::string& url, const std::string& data) {
    const auto start = Clock::now();
    Engine engine(data);
    if (!engine.load(url)) {
        std::printf("error the page did not load\n");
        return 1;
    }
    std::printf("cold_us %.0f\n", microsecondsSince(start));
    std::fflush(stdout);
    return 0;
}

int serve(const std::string& url, const std::string& data) {
    Engine engine(data);
    if (!engine.load(url)) {
        std::printf("error the page did not load\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream command(line);
        std::string verb;
        command >> verb;
        if (verb == "warm") {
            const auto start = Clock::now();
            engine.freshView();
            if (engine.load(url))
                std::printf("warm_us %.0f\n", microsecondsSince(start));
            else
                std::printf("error the page did not load\n");
        } else if (verb == "reload") {
            const auto start = Clock::now();
            if (engine.load(url))
                std::printf("reload_us %.0f\n", microsecondsSince(start));
            else
                std::printf("error the page did not load\n");
        } else if (verb == "trip") {
            int count = 100;
            command >> count;
            const double each = engine.roundTrips(std::max(1, count));
            if (each > 0)
                std::printf("trip_us %.2f\n", each);
            else
                std::printf("error the round trips did not complete\n");
        } else if (verb == "idle") {
            double seconds = 0;
            command >> seconds;
            Engine::runUntil([] { return false; }, seconds);
            std::printf("idled 1\n");
        } else if (verb == "memory") {
            const auto [resident, proportional] = engineMemoryKiB();
            std::printf("memory_kb %zu %zu\n", resident, proportional);
        } else if (verb == "quit") {
            break;
        } else {
            std::printf("error unknown command %s\n", verb.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}

std::string temporaryDirectory() {
    std::string pattern = std::string(g_get_tmp_dir()) + "/lomvex-bare.XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

void removeDirectory(const std::string& path) {
    const std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", path.c_str());
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs alone: the medians of `runs` of each figure.
int standalone(const char* self, const std::string& url, int runs) {
    std::vector<double> colds, warms, trips;
    for (int i = 0; i < runs; ++i) {
        const std::string data = temporaryDirectory();
        const std::string command =
            std::string("'") + self + "' --cold '" + url + "' '" + data + "'";
        if (FILE* child = popen(command.c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, child))
                if (double us = 0; std::sscanf(line, "cold_us %lf", &us) == 1) colds.push_back(us);
            pclose(child);
        }
        removeDirectory(data);
    }
    const std::string data = temporaryDirectory();
    size_t resident = 0, proportional = 0;
    {
        Engine engine(data);
        if (!engine.load(url)) {
            std::fprintf(stderr, "the page %s did not load\n", url.c_str());
            return 1;
        }
        for (int i = 0; i < runs; ++i) {
            const auto start = Clock::now();
            engine.freshView();
            if (engine.load(url)) warms.push_back(microsecondsSince(start));
            if (double each = engine.roundTrips(100); each > 0) trips.push_back(each);
        }
        std::tie(resident, proportional) = engineMemoryKiB();
    }
    removeDirectory(data);
    std::printf("bare engine, medians of %d runs:\n", runs);
    std::printf("  cold login page        %10.1f ms\n", median(colds) / 1000);
    std::printf("  warm login page        %10.1f ms\n", median(warms) / 1000);
    std::printf("  message round trip     %10.1f us\n", median(trips));
    std::printf("  engine memory          %10.1f MB resident, %.1f MB proportional\n",
                double(resident) * 1024 / 1e6, double(proportional) * 1024 / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::printf("error GTK cannot open a display (set DISPLAY, or run under xvfb-run)\n");
        return 1;
    }
    if (args.size() == 3 && args[0] == "--cold") return cold(args[1], args[2]);
    if (args.size() == 3 && args[0] == "--serve") return serve(args[1], args[2]);
    if (args.size() >= 2 && args[0] == "--page") {
        int runs = 5;
        if (args.size() == 4 && args[2] == "--runs") runs = std::max(1, std::atoi(args[3].c_str()));
        return standalone(argv[0], args[1], runs);
    }
    std::fprintf(stderr,
                 "usage: %s --page URL [--runs N]\n"
                 "       %s --cold URL DATA_DIR\n"
                 "       %s --serve URL DATA_DIR\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
