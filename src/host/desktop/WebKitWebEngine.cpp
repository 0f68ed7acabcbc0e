#include "host/desktop/WebKitWebEngine.h"

#include <dirent.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "lomvex/Log.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/JsonUtil.h"
#include "platform/foundation/Text.h"

namespace lomvex {

// One SDK web view's engine side. Signals carry it as their data; it outlives its web
// view until the next sweep, so a late signal finds the view gone and does nothing.
//
// Which frame a navigation is for, and whose document asked for it, the engine's policy
// signal does not say. The host's script in each frame says where a link or form of its
// document is about to go, and when the player touches that frame; the engine knows its
// own loads, and that a server's redirect of the main frame's navigation changes the view's
// address before the redirect is decided. A navigation none of these names is the main
// frame's only once the main frame shows it is: for a web page, when the main frame's
// answer for it comes; for an app's address, when the main frame fails to show it (a frame
// inside the page fails silently, so after kUnnamedSeconds it is taken to be a frame's).
// Only then is the navigation policy asked.
struct WebKitWebEngine::Native {
    WebKitWebEngine* engine = nullptr;
    std::weak_ptr<WebView> view;
    WebKitUserContentManager* contents = nullptr;  // a reference of ours
    WebKitWebView* web = nullptr;                  // owned by `window`
    GtkWidget* window = nullptr;                   // the offscreen window
    // Where a link or form of a frame's document is about to go: the frame it is in, and
    // whether it takes the main frame.
    struct Announcement {
        std::string url;
        FrameInfo source;
        bool mainFrame = false;
    };
    std::deque<Announcement> announced;
    // The frame the player last touched, and when (monotonic microseconds).
    std::optional<FrameInfo> touched;
    gint64 touchedAt = 0;
    // The origin of the main frame's document (from its address when it was committed).
    std::string documentOrigin;
    // The addresses of the loads the SDK asked for, as the engine writes them.
    std::deque<std::string> ownLoads;
    // Who asked for the main frame's navigation under way (its redirects are theirs), and
    // who asked for the last one the policy let go, until it starts.
    FrameInfo mainSource{true, ""};
    std::optional<FrameInfo> allowedMainSource;
    // Navigations no frame named: web pages until the main frame's answer for them comes,
    // apps' addresses until the main frame fails to show them (or kUnnamedSeconds pass).
    std::deque<std::string> unnamedPages;
    struct UnnamedApp {
        std::string url;
        gint64 at = 0;
    };
    std::deque<UnnamedApp> unnamedApps;
    unsigned unnamedTimer = 0;
    // A failure the SDK is not told of (a navigation it cancelled once the engine knew it
    // was the main frame's), and whether the load event after it is not told either.
    std::string quietFailure;
    bool quietFinish = false;
    bool finishedBeforeStart = false;
    uint64_t navigations = 0;
    bool committed = false;
    bool failed = false;
    bool finished = false;
    WebKitURIRequest* waitingRequest = nullptr;  // ours, until the warm view has settled
    bool scrollingOff = false;
};

namespace {

using Native = WebKitWebEngine::Native;

// The script world of the host's own scripts and handlers. A page's scripts run in the
// page's world and cannot reach this one: they can neither post to its handlers nor change
// what its scripts read (their own window, location, origin and built-in objects).
constexpr const char* kHostWorld = "lomvex";

// What one message from a page, or one value of a page's script, may hold: elements (array
// items and object members, counted through the whole value), characters of its JSON text,
// and depth of nesting. More is dropped, with a log line.
constexpr size_t kMaxElements = 10000;
constexpr size_t kMaxLength = 1 << 20;
constexpr size_t kMaxDepth = 64;
// The longest origin and frame address the host takes from a frame.
constexpr size_t kMaxAddressLength = 8192;
// How long a navigation to an app's address that no frame named waits for the main frame
// to fail to show it, before it is taken to be a frame's inside the page (the main frame's
// failure follows in milliseconds).
constexpr gint64 kUnnamedMicroseconds = 2 * G_USEC_PER_SEC;
// How long after the player touched a frame inside the page a navigation of the main frame
// that no frame named is taken to be that frame's (a frame of another origin may take the
// top window only while the player's touch is fresh).
constexpr gint64 kTouchMicroseconds = 10 * G_USEC_PER_SEC;

// What the host keeps of what pages posted and wrote to their console: the newest entries,
// so many and so much text at most; a console line is cut to kConsoleLineBytes.
constexpr size_t kHistoryEntries = 256;
constexpr size_t kHistoryBytes = 1 << 20;
constexpr size_t kConsoleLineBytes = 2048;

// Runs in the page's world of every frame, before the page's own script, and keeps what it
// uses from the built-in objects before any page can change them. The page's
// `window.webkit.messageHandlers.ios.postMessage(body)` and its console output are handed
// to the host's script of the same frame (kHostScript), which posts them to the host
// together with what it knows of the frame. What crosses between the two worlds is text
// only (a composition event's data, which the engine keeps as a string): an object would be
// copied by the engine across the worlds in full, a sparse array element by element over
// its whole length, holding the pages' process for minutes. So the value is written as
// bounded JSON text here (kBoundedJSON), in the page's world, before it crosses. A page
// can dispatch such an event itself; it then says what its own frame posts, as
// postMessage does.
//
// It also gives the host's evaluations their value as bounded JSON text, for the same
// reason (a script's value crosses to the host process): `__lomvexResult(value)` is that
// text, or {why} when the value is past the bounds, and `__lomvexRun(source)` runs a script
// in the page's global scope (for one that is not a single expression). Neither can be
// replaced by the page. /*IOS*/, /*BOUNDED*/ and /*LIMITS*/ are replaced.
constexpr const char* kPageScript = R"JS((function () {
  var apply = Reflect.apply, create = Object.create, define = Object.defineProperty, freeze = Object.freeze;
  var dispatch = EventTarget.prototype.dispatchEvent, Carrier = CompositionEvent, target = document;
  var evaluate = eval, bounded = /*BOUNDED*/;
  var send = function (data) {
    var init = create(null);
    init.data = data;
    apply(dispatch, target, [new Carrier('lomvex-host', init)]);
  };
  var json = function (value) {
    try { return bounded(value, /*LIMITS*/); } catch (e) { var why = create(null); why.why = 'it cannot be read'; return why; }
  };
  define(window, '__lomvexResult', { value: json });
  define(window, '__lomvexRun', { value: function (source) { return evaluate(source); } });
  if (/*IOS*/) {
    var NotEnough = TypeError;
    var ios = freeze({ postMessage: function postMessage(body) {
      if (arguments.length < 1) throw new NotEnough('Not enough arguments');
      var text = json(body);
      send(typeof text === 'string' ? 'j' + text : 'd' + text.why);
    } });
    try {
      define(window, 'webkit', { value: freeze({ messageHandlers: freeze({ ios: ios }) }) });
    } catch (e) {}
  }
  // A console value as text: a string as it is, an object as bounded JSON text (or why not).
  var Text = String, ErrorType = Error;
  var describe = function (value) {
    if (typeof value === 'string') return value;
    if (typeof value === 'function') return '[function]';
    if (value === null || typeof value !== 'object' || value instanceof ErrorType) return Text(value);
    var text = json(value);
    return typeof text === 'string' ? text : '[' + text.why + ']';
  };
  ['log', 'info', 'warn', 'error'].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      try {
        var line = 'c' + level + ':';
        for (var i = 0; i < arguments.length; ++i) line += ' ' + describe(arguments[i]);
        send(line);
      } catch (e) {}
      return apply(original, console, arguments);
    };
  });
  window.addEventListener('error', function (event) { send('cuncaught: ' + event.message); });
})();)JS";

// Writes a script value as JSON text within the bounds, or gives {why} when it is past
// them. Strings, finite numbers and booleans are themselves; arrays and plain objects are
// walked (a sparse array's length counts, so it is refused before any element is read);
// anything else is null, as are undefined and non-finite numbers; lone surrogates become
// U+FFFD. It runs in the page's world with the built-in functions kPageScript kept before
// the page's script ran, and builds its text by concatenation, so nothing a page changes
// in the built-in objects reaches it (a page's own getters and proxies run, as in any
// reading of its values).
constexpr const char* kBoundedJSON = R"JS((function () {
  var apply = Reflect.apply, create = Object.create, tag = Object.prototype.toString, keys = Object.keys;
  var quote = JSON.stringify, finite = isFinite, wellFormed = String.prototype.toWellFormed;
  return function (value, maxElements, maxLength, maxDepth) {
    var elements = 0, length = 0, stop = create(null);
    var fail = function (why) { stop.why = why; throw stop; };
    var add = function (piece) {
      length += piece.length;
      if (length > maxLength) fail('more than ' + maxLength + ' characters');
      return piece;
    };
    var text = function (s) {
      if (length + s.length + 2 > maxLength) fail('more than ' + maxLength + ' characters');
      return add(quote(wellFormed ? apply(wellFormed, s, []) : s));
    };
    var count = function (n) {
      elements += n;
      if (!(elements <= maxElements)) fail('more than ' + maxElements + ' elements');
    };
    var walk = function (v, depth) {
      if (typeof v === 'string') return text(v);
      if (typeof v === 'number') return add(finite(v) ? quote(v) : 'null');
      if (typeof v === 'boolean') return add(v ? 'true' : 'false');
      if (v === null || typeof v !== 'object') return add('null');
      if (depth >= maxDepth) fail('nested more than ' + maxDepth + ' deep');
      var kind = apply(tag, v, []), out = '', i, n;
      if (kind === '[object Array]') {
        n = v.length;
        count(n);
        add('[]');
        for (i = 0; i < n; ++i) out += (i ? add(',') : '') + walk(v[i], depth + 1);
        return '[' + out + ']';
      }
      if (kind !== '[object Object]') return add('null');
      var names = keys(v), first = true, name, member;
      n = names.length;
      count(n);
      add('{}');
      for (i = 0; i < n; ++i) {
        name = names[i];
        member = v[name];
        if (member === undefined) continue;
        out += (first ? '' : add(',')) + text(name) + add(':') + walk(member, depth + 1);
        first = false;
      }
      return '{' + out + '}';
    };
    try { return walk(value, 0); } catch (e) { if (e === stop) { var why = create(null); why.why = stop.why; return why; } throw e; }
  };
})())JS";

// Runs in the host's world of every frame. It hears the page's script (kPageScript) and
// posts to the host's handlers what the page handed over, as JSON text within the bounds
// (or why it is past them: so a value past them never leaves the page's process), with the
// frame's facts as this world reads them: whether it is the main frame, and its document's
// origin ("null" for an opaque one). It reads text only: an event that carries anything else
// is not the page script's, and is not looked into. Whatever a frame's own script does,
// even dispatching these events itself, the facts are its own frame's. Each frame also
// announces, with the same facts, where a link or form of its document is about to go (and
// which frame that takes), and the player's touches and keys in it (listened to before the
// page's own script can listen), so that the host knows whose navigation is whose.
// /*MAX_LENGTH*/ and /*MAX_ADDRESS*/ are replaced.
constexpr const char* kHostScript = R"JS((function () {
  var handlers = window.webkit.messageHandlers;
  var facts = function () { return { mainFrame: window === window.top, origin: self.origin }; };
  document.addEventListener('lomvex-host', function (event) {
    if (!(event instanceof CompositionEvent)) return;
    var data = event.data, kind = data.charAt(0), text = data.slice(1), message = facts();
    if (text.length > /*MAX_LENGTH*/) message.dropped = 'more than /*MAX_LENGTH*/ characters';
    else if (kind === 'd') message.dropped = text.slice(0, 256);
    else message.json = kind === 'c' ? JSON.stringify(text) : text;
    if ((kind === 'j' || kind === 'd') && handlers.lomvexBridge)
      handlers.lomvexBridge.postMessage(message);
    else if (kind === 'c')
      handlers.lomvexConsole.postMessage(message);
  }, true);
  var announce = function (address, target) {
    try {
      var url = String(new URL(address, document.baseURI)), message = facts();
      if (url.length > /*MAX_ADDRESS*/) return;
      message.kind = 'navigation';
      message.url = url;
      message.target = String(target || '');
      handlers.lomvexFrame.postMessage(message);
    } catch (e) {}
  };
  document.addEventListener('click', function (event) {
    var link = event.target && event.target.closest ? event.target.closest('a[href], area[href]') : null;
    if (link) announce(link.href, link.target);
  }, true);
  document.addEventListener('submit', function (event) {
    announce(event.target.action || location.href, event.target.target);
  }, true);
  ['pointerdown', 'keydown', 'touchstart'].forEach(function (type) {
    window.addEventListener(type, function (event) {
      if (!event.isTrusted) return;
      var message = facts();
      message.kind = 'touch';
      handlers.lomvexFrame.postMessage(message);
    }, true);
  });
})();)JS";

// The engine's processes, tuned for the SDK's pages: small documents (a form, a cashier, a
// notice) shown one or two at a time. One context per engine:
// - no memory cache of pages gone by and no back-forward cache (the document-viewer cache
//   model): a page is built again when it is shown again anyway;
// - the processes watch their own memory and release caches early: the web process above
//   a third of kWebProcessMemoryMiB, the network process above a third of
//   kNetworkProcessMemoryMiB (they are never killed for it).
constexpr double kWebProcessMemoryMiB = 96;
constexpr double kNetworkProcessMemoryMiB = 48;
constexpr double kMemoryPollSeconds = 5;
// The longest a page waits for the warm view's load before it loads anyway.
constexpr guint kWarmWaitMs = 2000;

WebKitMemoryPressureSettings* memoryPressure(double limitMiB) {
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, guint(limitMiB));
    webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
    webkit_memory_pressure_settings_set_poll_interval(settings, kMemoryPollSeconds);
    return settings;
}

// The engine's context: its own web and network processes, with the page data (cookies,
// local storage) and the disk cache kept in the game's data directory, as a phone keeps a
// game's web data in the game's container. Nothing is shared with another game, or with
// another host's data, on this machine. Empty: the engine's default places.
WebKitWebContext* newEngineContext(const std::string& dataDirectory) {
    static const bool networkPressureSet = [] {
        // Network processes take the settings in force when their data manager is made.
        WebKitMemoryPressureSettings* network = memoryPressure(kNetworkProcessMemoryMiB);
        webkit_website_data_manager_set_memory_pressure_settings(network);
        webkit_memory_pressure_settings_free(network);
        return true;
    }();
    (void)networkPressureSet;
    WebKitWebsiteDataManager* data =
        dataDirectory.empty()
            ? webkit_website_data_manager_new(nullptr)
            : webkit_website_data_manager_new(
                  "base-data-directory", (dataDirectory + "/Library/WebKit").c_str(),
                  "base-cache-directory", (dataDirectory + "/Library/Caches/WebKit").c_str(),
                  nullptr);
    WebKitMemoryPressureSettings* web = memoryPressure(kWebProcessMemoryMiB);
    auto* made = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                 data, "memory-pressure-settings", web, nullptr));
    webkit_memory_pressure_settings_free(web);
    g_object_unref(data);  // the context holds it
    webkit_web_context_set_cache_model(made, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return made;
}

// Settings every view of the engine shares; the page's own switches are set on top. The
// pages are drawn in software: they are small and mostly still, and a GL context in the web
// process costs more memory than the pages themselves.
WebKitSettings* leanSettings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    return settings;
}

// `text` with every `placeholder` replaced by `value`.
std::string filled(std::string text, const std::string& placeholder, const std::string& value) {
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

std::string pageScript(bool bridge) {
    const std::string limits = std::to_string(kMaxElements) + ", " + std::to_string(kMaxLength) +
                               ", " + std::to_string(kMaxDepth);
    return filled(filled(filled(kPageScript, "/*IOS*/", bridge ? "true" : "false"), "/*BOUNDED*/",
                         kBoundedJSON),
                  "/*LIMITS*/", limits);
}

std::string hostScript() {
    return filled(filled(kHostScript, "/*MAX_LENGTH*/", std::to_string(kMaxLength)),
                  "/*MAX_ADDRESS*/", std::to_string(kMaxAddressLength));
}

// A string value's text, with its length (a string may hold NUL characters).
std::string bytesOf(JSCValue* value) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data ? data : "", size);
    g_bytes_unref(bytes);
    return text;
}

// A script value as the SDK's values, within the bounds above; or why not.
struct Conversion {
    std::optional<Json> value;
    std::string why;
};

// Reads what an evaluation wrapped by evaluationOf gave: the value's JSON text, or {why}.
Conversion convert(JSCValue* result) {
    Conversion conversion;
    if (result && jsc_value_is_string(result)) {
        const std::string text = bytesOf(result);
        if (text.size() <= 3 * kMaxLength) conversion.value = parseJsonBounded(text, kMaxDepth);
        if (!conversion.value) conversion.why = "it cannot be read as JSON";
    } else if (result && jsc_value_is_object(result)) {
        JSCValue* why = jsc_value_object_get_property(result, "why");
        conversion.why =
            why && jsc_value_is_string(why) ? shortened(bytesOf(why), 256) : "it cannot be read";
        if (why) g_object_unref(why);
    } else {
        conversion.why = "it cannot be read";
    }
    return conversion;
}

// `script` as the engine runs it: its value is written as bounded JSON text in the page
// (kPageScript's __lomvexResult) before it leaves the page's process. A single expression
// (the SDK's page calls are) is wrapped as it is; anything else runs through __lomvexRun,
// in the page's global scope, as the engine would run it.
std::string evaluationOf(const std::string& script) {
    static JSCContext* syntax = jsc_context_new();
    auto valid = [](const std::string& code) {
        return jsc_context_check_syntax(syntax, code.data(), gssize(code.size()),
                                        JSC_CHECK_SYNTAX_MODE_SCRIPT, nullptr, 1,
                                        nullptr) == JSC_CHECK_SYNTAX_RESULT_SUCCESS;
    };
    const std::string wrapped = "__lomvexResult((" + script + "\n))";
    if (valid(script) && valid(wrapped)) return wrapped;
    return "__lomvexResult(__lomvexRun(" +
           Json(script).dump(-1, ' ', true, Json::error_handler_t::replace) + "))";
}

// The string property `name` of `object`, or nullopt.
std::optional<std::string> stringProperty(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::string> text;
    if (value && jsc_value_is_string(value)) text = bytesOf(value);
    if (value) g_object_unref(value);
    return text;
}

std::string textOf(const Json& body) {
    return body.is_string() ? body.get<std::string>()
                            : body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The page's address without its query, which the login page's is long with.
std::string addressOf(const std::shared_ptr<WebView>& view) {
    return view ? view->URL().substr(0, view->URL().find('?')) : "(closed page)";
}

// The frame a host script's message tells of (kHostScript's facts).
FrameInfo frameOf(JSCValue* message) {
    FrameInfo frame;
    JSCValue* mainFrame = jsc_value_object_get_property(message, "mainFrame");
    frame.mainFrame =
        mainFrame && jsc_value_is_boolean(mainFrame) && jsc_value_to_boolean(mainFrame);
    if (mainFrame) g_object_unref(mainFrame);
    const auto origin = stringProperty(message, "origin");
    frame.origin = origin && origin->size() <= kMaxAddressLength ? *origin : "";
    return frame;
}

// Whether `url` is an app's address: one of a scheme the engine does not show itself.
bool isAppAddress(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* shown : {"http", "https", "about", "data", "blob", "javascript", "file"})
        if (scheme == shown) return false;
    return true;
}

// What a frame's host script posted (kHostScript): the value the page handed over and the
// frame it came from; or nullopt, the drop logged. (What does not have the script's shape
// comes from no script of ours, and is dropped.)
std::optional<Json> unwrap(JSCValue* envelope, const std::shared_ptr<WebView>& view,
                           FrameInfo* frame = nullptr) {
    std::string why = "it is not the host script's message";
    std::optional<Json> value;
    if (envelope && jsc_value_is_object(envelope)) {
        if (auto dropped = stringProperty(envelope, "dropped")) {
            why = shortened(*dropped, 256);
        } else if (auto json = stringProperty(envelope, "json")) {
            if (json->size() > 3 * kMaxLength)
                why = "more than " + std::to_string(kMaxLength) + " characters";
            else if (!(value = parseJsonBounded(*json, kMaxDepth)))
                why = "it cannot be read as JSON";
        }
        if (frame) *frame = frameOf(envelope);
    }
    if (!value) log("PyxSDK page message dropped (" + addressOf(view) + "): " + why);
    return value;
}

}  // namespace

void WebKitWebEngine::History::add(std::string text) {
    bytes += text.size();
    texts.push_back(std::move(text));
    while (texts.size() > kHistoryEntries || (bytes > kHistoryBytes && texts.size() > 1)) {
        bytes -= texts.front().size();
        texts.pop_front();
    }
}

// The engine's signal handlers, with access to its records.
struct NativeAccess {
    // A message the page's script posted to "ios", with its frame.
    static void bridgeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data) {
        auto* native = static_cast<Native*>(data);
        auto view = native->view.lock();
        if (!view) return;
        FrameInfo frame;
        auto body = unwrap(webkit_javascript_result_get_js_value(result), view, &frame);
        if (!body) return;
        native->engine->posted_.add(textOf(*body));
        auto controller = view->configuration().userContentController;
        if (auto handler = controller->handlerNamed("ios"))
            handler->didReceiveScriptMessage(
                *controller, ScriptMessage{"ios", std::move(*body), std::move(frame)});
    }

    // What a frame's host script announced: a navigation of its document, or a touch.
    static void frameMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                             gpointer data) {
        auto* native = static_cast<Native*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!value || !jsc_value_is_object(value)) return;
        FrameInfo frame = frameOf(value);
        const auto kind = stringProperty(value, "kind");
        if (kind == "touch") {
            native->touched = std::move(frame);
            native->touchedAt = g_get_monotonic_time();
            return;
        }
        const auto url = stringProperty(value, "url");
        if (kind != "navigation" || !url || url->size() > kMaxAddressLength) return;
        const std::string target = stringProperty(value, "target").value_or("");
        // A link or form takes its own frame, or the top window when it says so; any other
        // target (a new window, a frame by name) is not the main frame, as far as the host
        // can tell.
        const bool mainFrame =
            target == "_top" ||
            (frame.mainFrame && (target.empty() || target == "_self" || target == "_parent"));
        native->announced.push_back({*url, std::move(frame), mainFrame});
        while (native->announced.size() > 16) native->announced.pop_front();
    }

    static void consoleMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                               gpointer data) {
        auto* native = static_cast<Native*>(data);
        auto view = native->view.lock();
        const auto text = unwrap(webkit_javascript_result_get_js_value(result), view);
        if (!text) return;
        std::string line = addressOf(view) + ": " + shortened(textOf(*text), kConsoleLineBytes);
        native->engine->console_.add(line);
        if (native->engine->consoleHandler_) native->engine->consoleHandler_(line);
    }

    // Who asked for a navigation of the main frame that no frame named: the frame inside the
    // page the player touched a moment ago (it may take the top window), or else the main
    // frame's own document.
    static FrameInfo unnamedSource(const Native& native) {
        if (native.touched && !native.touched->mainFrame &&
            g_get_monotonic_time() - native.touchedAt < kTouchMicroseconds)
            return *native.touched;
        return FrameInfo{true, native.documentOrigin};
    }

    static NavigationAction actionFor(WebKitURIRequest* request) {
        NavigationAction action;
        action.request.url =
            webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
        if (const char* method = webkit_uri_request_get_http_method(request))
            action.request.httpMethod = method;
        if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
            soup_message_headers_foreach(
                headers,
                [](const char* name, const char* value, gpointer into) {
                    static_cast<URLRequest*>(into)->headers.emplace_back(name, value);
                },
                &action.request);
        }
        return action;
    }

    // Asks the navigation policy about `action`; `decided` gets its answer once.
    static void askPolicy(const std::shared_ptr<WebView>& view, NavigationAction action,
                          std::function<void(NavigationActionPolicy)> decided) {
        action.mainDocumentURL = action.mainFrame ? action.request.url : view->URL();
        auto delegate = view->navigationDelegate();
        if (!delegate) return decided(NavigationActionPolicy::Allow);
        auto once = std::make_shared<bool>(false);
        delegate->decidePolicyForNavigationAction(
            *view, action, [once, decided = std::move(decided)](NavigationActionPolicy policy) {
                if (std::exchange(*once, true)) return;
                decided(policy);
            });
    }

    // A navigation to an app's address that no frame named and the main frame did not fail
    // to show in time: a frame's inside the page. The policy hears it as such (the engine
    // has shown nothing of it).
    static gboolean unnamedAppsExpire(gpointer data) {
        auto* native = static_cast<Native*>(data);
        const gint64 now = g_get_monotonic_time();
        auto view = native->view.lock();
        while (!native->unnamedApps.empty() &&
               now - native->unnamedApps.front().at >= kUnnamedMicroseconds) {
            NavigationAction action;
            action.request.url = std::move(native->unnamedApps.front().url);
            native->unnamedApps.pop_front();
            action.mainFrame = false;
            action.source = FrameInfo{false, ""};
            if (view) askPolicy(view, std::move(action), [](NavigationActionPolicy) {});
        }
        if (!native->unnamedApps.empty()) return G_SOURCE_CONTINUE;
        native->unnamedTimer = 0;
        return G_SOURCE_REMOVE;
    }

    // The main frame's answer for a web page no frame named: the policy is asked now.
    static gboolean decideResponse(Native& native, const std::shared_ptr<WebView>& view,
                                   WebKitPolicyDecision* decision) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        auto& unnamed = native.unnamedPages;
        auto it = uri ? std::find(unnamed.begin(), unnamed.end(), uri) : unnamed.end();
        if (it == unnamed.end()) return FALSE;
        unnamed.erase(it);
        NavigationAction action = actionFor(request);
        action.source = native.mainSource;
        g_object_ref(decision);
        const bool shown = webkit_response_policy_decision_is_mime_type_supported(response);
        askPolicy(view, std::move(action),
                  [native = &native, alive = std::weak_ptr<WebView>(view), decision, shown,
                   url = std::string(uri)](NavigationActionPolicy policy) {
                      if (policy == NavigationActionPolicy::Allow && shown) {
                          webkit_policy_decision_use(decision);
                      } else {
                          // Cancelled now: the load's end is not the SDK's news. (The view alive
                          // keeps its engine side.)
                          if (policy != NavigationActionPolicy::Allow && !alive.expired())
                              native->quietFailure = url;
                          webkit_policy_decision_ignore(decision);
                      }
                      g_object_unref(decision);
                  });
        return TRUE;
    }

    static gboolean decidePolicy(WebKitWebView* web, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
        auto* native = static_cast<Native*>(data);
        auto view = native->view.lock();
        if (!view) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (!view->navigationDelegate()) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            return decideResponse(*native, view, decision);
        WebKitNavigationAction* navigation =
            webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        NavigationAction action = actionFor(webkit_navigation_action_get_request(navigation));
        const std::string& url = action.request.url;
        action.redirect = webkit_navigation_action_is_redirect(navigation);
        auto& announced = native->announced;
        auto said = std::find_if(announced.begin(), announced.end(),
                                 [&](const Native::Announcement& a) { return a.url == url; });
        auto& own = native->ownLoads;
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            // A new window: not the main frame.
            action.mainFrame = false;
            action.source = said != announced.end() ? said->source : unnamedSource(*native);
        } else if (action.redirect) {
            // The main frame's navigation shows its redirect's address before the redirect is
            // decided; a frame's does not.
            const char* shown = webkit_web_view_get_uri(web);
            action.mainFrame = shown && url == shown;
            action.source = action.mainFrame ? native->mainSource : FrameInfo{false, ""};
        } else if (auto load = std::find(own.begin(), own.end(), url); load != own.end()) {
            own.erase(own.begin(), load + 1);  // (a load asked for before it was replaced)
            action.source = FrameInfo{true, urlOrigin(url)};
        } else if (said != announced.end()) {
            action.mainFrame = said->mainFrame;
            action.source = said->source;
            announced.erase(said);
        } else {
            // No frame named it: which frame it is for shows later (see Native).
            native->allowedMainSource.reset();
            if (isAppAddress(url)) {
                native->unnamedApps.push_back({url, g_get_monotonic_time()});
                while (native->unnamedApps.size() > 16) native->unnamedApps.pop_front();
                if (!native->unnamedTimer)
                    native->unnamedTimer = g_timeout_add(250, unnamedAppsExpire, native);
            } else {
                native->unnamedPages.push_back(url);
                while (native->unnamedPages.size() > 16) native->unnamedPages.pop_front();
            }
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        g_object_ref(decision);
        const bool mainNavigation = action.mainFrame && !action.redirect;
        FrameInfo source = action.source;
        askPolicy(view, std::move(action),
                  [native, alive = std::weak_ptr<WebView>(view), decision, mainNavigation,
                   source](NavigationActionPolicy policy) {
                      if (policy == NavigationActionPolicy::Allow) {
                          if (mainNavigation && !alive.expired())
                              native->allowedMainSource = source;
                          webkit_policy_decision_use(decision);
                      } else {
                          webkit_policy_decision_ignore(decision);
                      }
                      g_object_unref(decision);
                  });
        return TRUE;
    }

    static void loadChanged(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
        auto* native = static_cast<Native*>(data);
        auto view = native->view.lock();
        if (!view) return;
        const char* uri = webkit_web_view_get_uri(web);
        if (uri) view->setCurrentURL(uri);
        Navigation navigation{++native->navigations, view->URL()};
        auto delegate = view->navigationDelegate();
        switch (event) {
            case WEBKIT_LOAD_STARTED:
                native->finishedBeforeStart = native->finished;
                native->committed = native->failed = native->finished = false;
                native->quietFinish = false;
                native->mainSource = native->allowedMainSource.value_or(unnamedSource(*native));
                native->allowedMainSource.reset();
                if (delegate) delegate->didStartProvisionalNavigation(*view, navigation);
                break;
            case WEBKIT_LOAD_REDIRECTED:
                if (delegate)
                    delegate->didReceiveServerRedirectForProvisionalNavigation(*view, navigation);
                break;
            case WEBKIT_LOAD_COMMITTED:
                native->committed = true;
                // A new document: what the old one's frames announced or were touched is over.
                native->documentOrigin = urlOrigin(uri ? uri : "");
                native->announced.clear();
                native->unnamedPages.clear();
                native->touched.reset();
                if (delegate) delegate->didCommitNavigation(*view, navigation);
                break;
            case WEBKIT_LOAD_FINISHED:
                if (std::exchange(native->quietFinish, false)) break;
                if (native->failed) break;
                native->finished = true;
                if (delegate) delegate->didFinishNavigation(*view, navigation);
                break;
        }
    }

    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                               gpointer data) {
        auto* native = static_cast<Native*>(data);
        auto view = native->view.lock();
        if (!view) return TRUE;
        const std::string failing = uri ? uri : "";
        // The main frame could not show an app's address no frame named: the navigation was
        // the main frame's, and the policy hears it now. When it cancels, or when the SDK
        // cancelled a page once its answer came, the SDK is not told of a failure.
        auto& apps = native->unnamedApps;
        auto app = std::find_if(apps.begin(), apps.end(),
                                [&](const Native::UnnamedApp& a) { return a.url == failing; });
        bool quiet = !failing.empty() && std::exchange(native->quietFailure, "") == failing;
        if (app != apps.end()) {
            apps.erase(app);
            NavigationAction action;
            action.request.url = failing;
            action.source = native->mainSource;
            // (An answer that does not come at once is taken as a cancel: the failure is now.)
            auto allowed = std::make_shared<bool>(false);
            askPolicy(view, std::move(action), [allowed](NavigationActionPolicy policy) {
                *allowed = policy == NavigationActionPolicy::Allow;
            });
            quiet = !*allowed;
        }
        if (quiet) {
            // The page stays as it was, finished if it was.
            native->committed = true;
            native->finished = native->finishedBeforeStart;
            native->quietFinish = true;
            return TRUE;
        }
        native->failed = true;
        Error failure{error ? g_quark_to_string(error->domain) : "WebKitNetworkError",
                      error ? error->code : 0, error ? error->message : "The load failed"};
        Navigation navigation{++native->navigations, uri ? uri : view->URL()};
        if (auto delegate = view->navigationDelegate()) {
            if (native->committed)
                delegate->didFailNavigation(*view, navigation, failure);
            else
                delegate->didFailProvisionalNavigation(*view, navigation, failure);
        }
        return TRUE;  // no engine error page: the view stays as the page left it
    }

    static void processTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                  gpointer data) {
        auto* native = static_cast<Native*>(data);
        native->committed = native->finished = false;
        native->documentOrigin.clear();
        if (auto view = native->view.lock()) view->webContentProcessDidTerminate();
    }

    // Alert and confirm panels hold the page's script until the SDK answers. An answer
    // given at once is the handler's own; a later one closes the dialog it kept.
    static gboolean scriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
        auto* native = static_cast<Native*>(data);
        auto view = native->view.lock();
        auto delegate = view ? view->UIDelegate() : nullptr;
        const auto type = webkit_script_dialog_get_dialog_type(dialog);
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        if (!delegate ||
            (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM))
            return TRUE;  // prompts and leave-page questions: no text, the page stays
        struct Pending {
            WebKitScriptDialog* dialog;
            bool inHandler = true;
            bool answered = false;
            bool kept = false;
        };
        auto pending = std::make_shared<Pending>(Pending{dialog});
        auto answer = [pending](bool confirmed) {
            if (pending->answered) return;
            pending->answered = true;
            if (webkit_script_dialog_get_dialog_type(pending->dialog) ==
                WEBKIT_SCRIPT_DIALOG_CONFIRM)
                webkit_script_dialog_confirm_set_confirmed(pending->dialog, confirmed);
            if (pending->inHandler || !pending->kept) return;
            webkit_script_dialog_close(pending->dialog);
            webkit_script_dialog_unref(pending->dialog);
        };
        const std::string message = webkit_script_dialog_get_message(dialog);
        if (type == WEBKIT_SCRIPT_DIALOG_ALERT)
            delegate->runJavaScriptAlertPanelWithMessage(*view, message,
                                                         [answer] { answer(true); });
        else
            delegate->runJavaScriptConfirmPanelWithMessage(*view, message, answer);
        pending->inHandler = false;
        if (!pending->answered) {
            pending->kept = true;
            webkit_script_dialog_ref(dialog);
        }
        return TRUE;
    }
};

WebKitWebEngine::WebKitWebEngine(const std::string& dataDirectory)
    : context_(newEngineContext(dataDirectory)) {}

WebKitWebEngine::~WebKitWebEngine() {
    if (sweepTimer_) g_source_remove(sweepTimer_);
    if (warmTimer_) g_source_remove(warmTimer_);
    if (warmBound_) g_source_remove(warmBound_);
    for (auto& native : natives_) native->view.reset();
    sweep();
    if (warm_) {
        g_signal_handlers_disconnect_by_data(warm_, this);
        webkit_web_view_try_close(warm_);
        gtk_widget_destroy(warmWindow_);
        g_object_unref(warm_);
    }
    g_object_unref(context_);  // its processes end with it
}

void WebKitWebEngine::prepare(const std::string& origin) {
    if (!origin.empty()) warmOrigin_ = origin;
    if (!warm_) {
        WebKitSettings* settings = leanSettings();
        warm_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings, nullptr)));
        g_object_unref(settings);
        // Shown in an offscreen window of its own, one point square: the engine's drawing
        // machinery is set up now, not when the first page is shown (that made the game's
        // sdkLogin call take about 5 ms on the main thread instead of 2).
        warmWindow_ = gtk_offscreen_window_new();
        gtk_window_set_default_size(GTK_WINDOW(warmWindow_), 1, 1);
        gtk_container_add(GTK_CONTAINER(warmWindow_), GTK_WIDGET(warm_));
        gtk_widget_show_all(warmWindow_);
        // The pages' process is this view's: when it ends, a new one is started for the next
        // page a second later (a process that keeps ending is not started again at once).
        g_signal_connect(
            warm_, "web-process-terminated",
            G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                auto* engine = static_cast<WebKitWebEngine*>(data);
                if (engine->warmTimer_) return;
                engine->warmTimer_ = g_timeout_add_seconds(
                    1,
                    +[](gpointer data) -> gboolean {
                        auto* engine = static_cast<WebKitWebEngine*>(data);
                        engine->warmTimer_ = 0;
                        engine->warmUp();
                        return G_SOURCE_REMOVE;
                    },
                    engine);
            }),
            this);
        g_signal_connect(warm_, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED)
                                 static_cast<WebKitWebEngine*>(data)->warmSettled();
                         }),
                         this);
    }
    warmUp();
}

// A page that shares the warm view's process starts its first load only once the warm
// view's own load has finished (or after kWarmWaitMs): a related view whose load begins while
// that first navigation of the shared process is still under way can be left waiting for a
// request the engine never sends (a page that never loads; seen about once in 150 starts on
// a loaded machine, never with this wait in 600).
void WebKitWebEngine::warmSettled() {
    if (warmBound_) g_source_remove(warmBound_);
    warmBound_ = 0;
    for (const auto& native : natives_)
        if (WebKitURIRequest* request = std::exchange(native->waitingRequest, nullptr)) {
            webkit_web_view_load_request(native->web, request);
            g_object_unref(request);
        }
}

void WebKitWebEngine::warmUp() {
    // An empty document of the backend's origin: the web process is started (and is the
    // backend's site, so the pages keep it), and the network process resolves the host and
    // opens a connection to it before the first page asks.
    const std::string base = warmOrigin_.empty() ? "about:blank" : warmOrigin_ + "/";
    const std::string html =
        warmOrigin_.empty() ? "" : "<link rel=\"preconnect\" href=\"" + warmOrigin_ + "\">";
    if (GUri* uri = warmOrigin_.empty()
                        ? nullptr
                        : g_uri_parse(warmOrigin_.c_str(), G_URI_FLAGS_NONE, nullptr)) {
        if (const char* host = g_uri_get_host(uri)) webkit_web_context_prefetch_dns(context_, host);
        g_uri_unref(uri);
    }
    if (!warmBound_)
        warmBound_ = g_timeout_add(
            kWarmWaitMs,
            +[](gpointer data) -> gboolean {
                auto* engine = static_cast<WebKitWebEngine*>(data);
                engine->warmBound_ = 0;
                engine->warmSettled();
                return G_SOURCE_REMOVE;
            },
            this);
    webkit_web_view_load_html(warm_, html.c_str(), base.c_str());
}

void WebKitWebEngine::sweep() {
    auto dead =
        std::stable_partition(natives_.begin(), natives_.end(),
                              [](const std::unique_ptr<Native>& n) { return !n->view.expired(); });
    for (auto it = dead; it != natives_.end(); ++it) {
        Native& native = **it;
        g_signal_handlers_disconnect_by_data(native.web, &native);
        g_signal_handlers_disconnect_by_data(native.contents, &native);
        if (native.unnamedTimer) g_source_remove(native.unnamedTimer);
        gtk_widget_destroy(native.window);
        g_object_unref(native.contents);
        if (native.waitingRequest) g_object_unref(native.waitingRequest);
    }
    natives_.erase(dead, natives_.end());
    // A page the SDK let go of is closed within a second, not when the next page is made:
    // its document, and the memory the web process holds for it, go with it.
    if (!natives_.empty() && !sweepTimer_) {
        sweepTimer_ = g_timeout_add_seconds(
            1,
            +[](gpointer data) -> gboolean {
                auto* engine = static_cast<WebKitWebEngine*>(data);
                engine->sweep();
                if (!engine->natives_.empty()) return G_SOURCE_CONTINUE;
                engine->sweepTimer_ = 0;
                return G_SOURCE_REMOVE;
            },
            this);
    }
}

WebKitWebEngine::Native* WebKitWebEngine::nativeOf(const WebView& webView) const {
    for (const auto& native : natives_)
        if (native->view.lock().get() == &webView) return native.get();
    return nullptr;
}

void WebKitWebEngine::webViewCreated(WebView& webView) {
    sweep();
    auto native = std::make_unique<Native>();
    native->engine = this;
    native->view = std::static_pointer_cast<WebView>(webView.shared_from_this());
    native->contents = webkit_user_content_manager_new();
    // Handlers are connected before their names are registered, so no message is missed.
    // They live in the host's world only: no page's script can post to them itself.
    g_signal_connect(native->contents, "script-message-received::lomvexBridge",
                     G_CALLBACK(NativeAccess::bridgeMessage), native.get());
    g_signal_connect(native->contents, "script-message-received::lomvexFrame",
                     G_CALLBACK(NativeAccess::frameMessage), native.get());
    g_signal_connect(native->contents, "script-message-received::lomvexConsole",
                     G_CALLBACK(NativeAccess::consoleMessage), native.get());
    const bool bridge = webView.configuration().userContentController->hasHandlerNamed("ios");
    for (const char* name : {"lomvexBridge", "lomvexFrame", "lomvexConsole"})
        if (bridge || std::string_view(name) != "lomvexBridge")
            webkit_user_content_manager_register_script_message_handler_in_world(native->contents,
                                                                                 name, kHostWorld);
    const std::string page = pageScript(bridge);
    WebKitUserScript* scripts[] = {
        webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
        webkit_user_script_new_for_world(
            hostScript().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kHostWorld, nullptr, nullptr),
    };
    for (WebKitUserScript* script : scripts) {
        webkit_user_content_manager_add_script(native->contents, script);
        webkit_user_script_unref(script);
    }

    // Every page shares the warm view's web process (a related view), each with its own
    // scripts, handlers and settings.
    if (!warm_) prepare("");
    WebKitSettings* settings = leanSettings();
    native->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", warm_,
                                               "user-content-manager", native->contents, "settings",
                                               settings, nullptr));
    g_object_unref(settings);  // the view holds it
    webkit_settings_set_enable_javascript(settings, webView.configuration().javaScriptEnabled);
    webkit_settings_set_media_playback_requires_user_gesture(
        settings, webView.configuration().mediaTypesRequiringUserActionForPlayback !=
                      WKAudiovisualMediaTypeNone);
    webkit_settings_set_media_playback_allows_inline(
        settings, webView.configuration().allowsInlineMediaPlayback);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(native->web, "decide-policy", G_CALLBACK(NativeAccess::decidePolicy),
                     native.get());
    g_signal_connect(native->web, "load-changed", G_CALLBACK(NativeAccess::loadChanged),
                     native.get());
    g_signal_connect(native->web, "load-failed", G_CALLBACK(NativeAccess::loadFailed),
                     native.get());
    g_signal_connect(native->web, "web-process-terminated",
                     G_CALLBACK(NativeAccess::processTerminated), native.get());
    g_signal_connect(native->web, "script-dialog", G_CALLBACK(NativeAccess::scriptDialog),
                     native.get());

    native->window = gtk_offscreen_window_new();
    const Rect frame = webView.frame();
    gtk_window_set_default_size(GTK_WINDOW(native->window), std::max(1, int(frame.size.width)),
                                std::max(1, int(frame.size.height)));
    gtk_container_add(GTK_CONTAINER(native->window), GTK_WIDGET(native->web));
    gtk_widget_show_all(native->window);
    natives_.push_back(std::move(native));
}

void WebKitWebEngine::load(WebView& webView, const URLRequest& request) {
    Native* native = nativeOf(webView);
    if (!native) return;
    // What the view's settings say of its background, as the page will be drawn.
    if (!webView.isOpaque() || webView.clearBackground()) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(native->web, &clear);
    }
    // The engine has no scroll switch of its own: a view that must not scroll gets a
    // user style sheet that hides the page's overflow. (Bounce and inset adjustment are
    // touch-screen settings this engine does not have.)
    if (!webView.scrollView().scrollEnabled && !native->scrollingOff) {
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
            "html, body { overflow: hidden !important; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(native->contents, sheet);
        webkit_user_style_sheet_unref(sheet);
        native->scrollingOff = true;
    }
    const Rect frame = webView.frame();
    gtk_window_resize(GTK_WINDOW(native->window), std::max(1, int(frame.size.width)),
                      std::max(1, int(frame.size.height)));
    WebKitURIRequest* uriRequest = webkit_uri_request_new(request.url.c_str());
    // The engine loads pages with GET; the SDK asks for nothing else.
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(uriRequest))
        for (const auto& [name, value] : request.headers)
            soup_message_headers_replace(headers, name.c_str(), value.c_str());
    webView.setCurrentURL(request.url);
    // The policy hears this load as the SDK's own (under the address as the engine writes it).
    if (const char* own = webkit_uri_request_get_uri(uriRequest)) {
        native->ownLoads.push_back(own);
        while (native->ownLoads.size() > 4) native->ownLoads.pop_front();
    }
    native->finished = native->failed = false;
    if (warmBound_) {
        if (native->waitingRequest) g_object_unref(native->waitingRequest);
        native->waitingRequest = uriRequest;
        return;
    }
    webkit_web_view_load_request(native->web, uriRequest);
    g_object_unref(uriRequest);
}

namespace {

struct Evaluation {
    EvaluationCompletion completion;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) {
        Conversion conversion = convert(value);
        g_object_unref(value);
        if (!evaluation->completion) return;
        if (conversion.value)
            evaluation->completion(*conversion.value, std::nullopt);
        else
            evaluation->completion(
                nullptr, Error{"WKErrorDomain", 5,
                               "JavaScript execution returned a result the host does not take: " +
                                   conversion.why});
        return;
    }
    const std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    if (evaluation->completion)
        evaluation->completion(
            nullptr, Error{"WKErrorDomain", 4, "A JavaScript exception occurred: " + message});
}

}  // namespace

void WebKitWebEngine::evaluate(WebView& webView, const std::string& script,
                               EvaluationCompletion completion) {
    Native* native = nativeOf(webView);
    if (!native) {
        if (completion) completion(nullptr, Error{"WKErrorDomain", 1, "The web view has no page"});
        return;
    }
    const std::string wrapped = evaluationOf(script);
    webkit_web_view_evaluate_javascript(native->web, wrapped.data(), gssize(wrapped.size()),
                                        nullptr, nullptr, nullptr, evaluated,
                                        new Evaluation{std::move(completion)});
}

std::vector<std::shared_ptr<WebView>> WebKitWebEngine::webViews() const {
    std::vector<std::shared_ptr<WebView>> alive;
    for (const auto& native : natives_)
        if (auto view = native->view.lock()) alive.push_back(view);
    return alive;
}

WebKitWebView* WebKitWebEngine::nativeView(const WebView& webView) const {
    Native* native = nativeOf(webView);
    return native ? native->web : nullptr;
}

cairo_surface_t* WebKitWebEngine::contentSurface(const WebView& webView) const {
    Native* native = nativeOf(webView);
    return native ? gtk_offscreen_window_get_surface(GTK_OFFSCREEN_WINDOW(native->window))
                  : nullptr;
}

void WebKitWebEngine::snapshot(const WebView& webView, std::function<void(cairo_surface_t*)> done) {
    Native* native = nativeOf(webView);
    if (!native) return done(nullptr);
    using Done = std::function<void(cairo_surface_t*)>;
    webkit_web_view_get_snapshot(
        native->web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> callback(static_cast<Done*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error) g_error_free(error);
            (*callback)(surface);
        },
        new Done(std::move(done)));
}

void WebKitWebEngine::sendPointer(const WebView& webView, Pointer kind, double x, double y) {
    Native* native = nativeOf(webView);
    if (!native) return;
    GtkWidget* widget = GTK_WIDGET(native->web);
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!window) return;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    const GdkEventType type = kind == Pointer::Press     ? GDK_BUTTON_PRESS
                              : kind == Pointer::Release ? GDK_BUTTON_RELEASE
                                                         : GDK_MOTION_NOTIFY;
    GdkEvent* event = gdk_event_new(type);
    if (kind == Pointer::Move) {
        event->motion.window = GDK_WINDOW(g_object_ref(window));
        event->motion.x = x;
        event->motion.y = y;
        event->motion.time = GDK_CURRENT_TIME;
        event->motion.state = GDK_BUTTON1_MASK;
    } else {
        event->button.window = GDK_WINDOW(g_object_ref(window));
        event->button.x = x;
        event->button.y = y;
        event->button.button = 1;
        event->button.time = GDK_CURRENT_TIME;
        event->button.state = kind == Pointer::Release ? GDK_BUTTON1_MASK : 0;
    }
    if (pointer) gdk_event_set_device(event, pointer);
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

bool WebKitWebEngine::hasFinishedLoad(const WebView& webView) const {
    Native* native = nativeOf(webView);
    return native && native->finished;
}

void WebKitWebEngine::postFromPage(WebView& webView, const std::string& body) {
    // A script's strings are Unicode: bytes that are not UTF-8 reach the page as U+FFFD.
    if (!isValidUTF8(body))
        log("DesktopHost: the text posted to the page is not UTF-8; its bad bytes are replaced");
    const std::string script = "window.webkit.messageHandlers.ios.postMessage(" +
                               Json(body).dump(-1, ' ', true, Json::error_handler_t::replace) + ")";
    evaluate(webView, script, nullptr);
}

void WebKitWebEngine::reload(WebView& webView) {
    Native* native = nativeOf(webView);
    if (!native) return;
    // The page the engine last showed, as it does after a crash; a page that never showed
    // is asked for again.
    if (webkit_back_forward_list_get_current_item(
            webkit_web_view_get_back_forward_list(native->web))) {
        native->finished = native->failed = false;
        if (const char* own = webkit_web_view_get_uri(native->web)) {
            native->ownLoads.push_back(own);
            while (native->ownLoads.size() > 4) native->ownLoads.pop_front();
        }
        webkit_web_view_reload(native->web);
    } else {
        load(webView, webView.lastRequest());
    }
}

std::vector<std::string> WebKitWebEngine::postedBodies() const {
    return {posted_.texts.begin(), posted_.texts.end()};
}
std::vector<std::string> WebKitWebEngine::consoleLines() const {
    return {console_.texts.begin(), console_.texts.end()};
}
void WebKitWebEngine::setConsoleHandler(std::function<void(const std::string&)> handler) {
    consoleHandler_ = std::move(handler);
}

WebKitWebEngine::HelperMemory WebKitWebEngine::helperProcessMemory() {
    // The engine's processes are this process's children named WebKit...
    HelperMemory total;
    const std::string self = std::to_string(getpid());
    DIR* proc = opendir("/proc");
    if (!proc) return total;
    while (dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        std::ifstream status("/proc/" + pid + "/status");
        std::string line, name, parent;
        size_t statusResidentKiB = 0;
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string key;
            fields >> key;
            if (key == "Name:") fields >> name;
            if (key == "PPid:") fields >> parent;
            if (key == "VmRSS:") fields >> statusResidentKiB;
        }
        if (parent != self || name.rfind("WebKit", 0) != 0) continue;
        // The page summary (a kernel without it, or a process it may not look into: only the
        // resident figure is known then).
        std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
        bool summarised = false;
        while (std::getline(rollup, line)) {
            std::istringstream fields(line);
            std::string key;
            size_t kiB = 0;
            fields >> key >> kiB;
            if (key == "Rss:") total.resident += kiB * 1024, summarised = true;
            if (key == "Pss:") total.proportional += kiB * 1024;
            if (key == "Private_Clean:" || key == "Private_Dirty:") total.unshared += kiB * 1024;
        }
        if (!summarised) {
            total.resident += statusResidentKiB * 1024;
            static std::once_flag told;
            std::call_once(told, [&] {
                log("WebKitWebEngine: /proc/" + pid +
                    "/smaps_rollup cannot be read; only resident memory is counted");
            });
        }
    }
    closedir(proc);
    return total;
}

}  // namespace lomvex
