// lomvex-demo: a host game that runs the SDK's flows against the embedded sandbox on the
// headless device, printing every delegate callback and SDK log line as it happens.
#include <lomvex/headless/Device.h>
#include <lomvex/lomvex.h>
#if defined(LOMVEX_DEMO_DESKTOP)
#include <cairo.h>
#include <lomvex/desktop/DesktopHost.h>
#include <lomvex/desktop/Snapshot.h>
#endif

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "SandboxPageDriver.h"

namespace fs = std::filesystem;
using lomvex::Json;
using lomvex::sandbox::Fault;

namespace {

// Held by say() for each whole line, so output from the SDK's log sink, the page driver and the
// demo cannot split a line, whichever thread calls it.
std::mutex printMutex;
// Set in main from sandbox.baseUrl() before any flow runs. runOverlays and the desktop player
// actions build page URLs from it, so it must be set before they run.
std::string gBaseUrl;

// What the player does in the pages. With the headless engine the sandbox's page driver
// plays them and these do nothing; in the real engine the player clicks.
struct Player {
    // Logs in on the login page; `pageShown` runs once the page is there.
    std::function<void(const std::function<void()>& pageShown)> logInOnThePage =
        [](const std::function<void()>& pageShown) { pageShown(); };
    // Does nothing by default, because the headless page driver plays the cashier page. main
    // replaces it for the real engine with a click on the page's Alipay button.
    std::function<void()> pickAlipayOnTheCashier = [] {};
};
// Global so that main can swap in the real engine's actions before runSession and runRecharges
// call them.
Player gPlayer;

// Runs the game's call into the SDK (or the player's touch) on the main loop as a task of
// its own, labelled, so that the loop's timing counts it; returns once it ran.
void onMain(lomvex::headless::Device& device, const char* label,
            const std::function<void()>& call) {
    // Queued with a label instead of called directly, so the call counts in mainLoopTimings as a
    // task of its own. runPending then runs the pending tasks, this one among them.
    device.async(call, label);
    device.runPending();
}

// The flows the demo plays, each with its wall time and the main loop's task time in it
// (with --main-loop-report).
class Flows {
public:
    // Until this is called, next() returns at once and no rows are kept. main calls it only with
    // --main-loop-report.
    void start(lomvex::headless::Device& device) { device_ = &device; }
    // Ends the flow under way and begins `name` (none: only ends).
    void next(const std::string& name) {
        // Without a device there are no timings to take, so flows are not tracked at all.
        if (!device_) return;
        const auto now = std::chrono::steady_clock::now();
        // Wall time and main-loop totals are both read at the same instant, so one flow's row ends
        // exactly where the next one's starts.
        const auto timings = device_->mainLoopTimings();
        // The first call has no flow under way and records nothing. The final next("") closes the
        // last flow.
        if (!current_.empty())
            rows_.push_back(
                {current_, std::chrono::duration<double, std::milli>(now - since_).count(),
                 double((timings.total - total_).count()) / 1e6, timings.count - count_});
        current_ = name;
        since_ = now;
        total_ = timings.total;
        count_ = timings.count;
    }
    // One header line, then one line per finished flow in the order they ended. main splits the
    // text on newlines for say().
    std::string describe() const {
        std::string text = "flow            wall ms   main-loop ms   tasks\n";
        for (const auto& row : rows_) {
            char line[128];
            // Names are left-aligned in 14 columns. A longer name pushes the numbers to the right
            // instead of being cut.
            std::snprintf(line, sizeof line, "%-14s %8.1f %14.2f %7llu\n", row.name.c_str(),
                          row.wall, row.mainLoop, static_cast<unsigned long long>(row.tasks));
            text += line;
        }
        return text;
    }

private:
    // One finished flow: wall is elapsed steady-clock milliseconds, mainLoop is milliseconds of
    // main-loop task time, tasks is the number of tasks run.
    struct Row {
        std::string name;
        double wall, mainLoop;
        uint64_t tasks;
    };
    lomvex::headless::Device* device_ = nullptr;
    std::vector<Row> rows_;
    std::string current_;
    // The baselines taken when the current flow began, which next() subtracts from the new
    // readings.
    std::chrono::steady_clock::time_point since_;
    std::chrono::nanoseconds total_{0};
    uint64_t count_ = 0;
};
// Shared by main, runSession and runRecharges, which mark flow boundaries through next().
Flows gFlows;

#if defined(LOMVEX_DEMO_DESKTOP)
// The demo game's own picture: a night sky over hills, with its title.
void drawGameScene(cairo_t* cr, double width, double height) {
    // A vertical gradient from the top edge (y 0) down to the bottom edge (y height).
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, height);
    cairo_pattern_add_color_stop_rgb(sky, 0, 0.07, 0.09, 0.22);
    cairo_pattern_add_color_stop_rgb(sky, 1, 0.29, 0.20, 0.42);
    cairo_set_source(cr, sky);
    cairo_paint(cr);
    // cairo_set_source holds its own reference, so the pattern can be released right after use.
    cairo_pattern_destroy(sky);
    cairo_set_source_rgb(cr, 0.95, 0.92, 0.75);
    // A moon 78% across and 12% down, radius 26. 6.2832 is about 2π, so the arc is a full circle.
    cairo_arc(cr, width * 0.78, height * 0.12, 26, 0, 6.2832);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.10, 0.28, 0.20);
    cairo_move_to(cr, 0, height * 0.78);
    // The hill's top edge runs from 78% of the height on the left to 74% on the right.
    cairo_curve_to(cr, width * 0.3, height * 0.68, width * 0.6, height * 0.86, width,
                   height * 0.74);
    // Closing the path through both bottom corners makes the fill cover everything below the
    // curve.
    cairo_line_to(cr, width, height);
    cairo_line_to(cr, 0, height);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 26);
    // The title's baseline sits at 90% of the height, over the hills.
    cairo_move_to(cr, 24, height * 0.9);
    cairo_show_text(cr, "Brave Fox");
}
#endif

// Flushes after every line so output shows up at once even when stdout is a pipe, interleaved in
// order with the SDK's log lines.
void say(const std::string& line) {
    std::lock_guard lock(printMutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Only &, < and > are replaced, enough for text inside a <string> element. For example "a&b"
// becomes "a&amp;b". Quotes pass through unchanged.
std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The game's Info.plist with the SDK's "PyxConfig" entry.
void writeInfoPlist(const fs::path& bundle, const std::string& appId, const std::string& clientKey,
                    const std::string& domain) {
    // Truncates any Info.plist already in the bundle.
    std::ofstream out(bundle / "Info.plist");
    // The PyxConfig dictionary carries the sandbox's app id, client key and base URL. pyx_percent
    // is always written as the string "100".
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "  <key>CFBundleIdentifier</key><string>com.example.lomvex-demo</string>\n"
           "  <key>PyxConfig</key>\n  <dict>\n"
        << "    <key>AppId</key><string>" << xmlEscape(appId) << "</string>\n"
        << "    <key>ClientKey</key><string>" << xmlEscape(clientKey) << "</string>\n"
        << "    <key>domain</key><string>" << xmlEscape(domain) << "</string>\n"
        << "    <key>pyx_percent</key><string>100</string>\n"
        << "  </dict>\n</dict>\n</plist>\n";
}

// The game's side of the SDK. Each callback prints a line and bumps an atomic counter that the
// demo's runUntil predicates poll.
class DemoGame : public lomvex::PyxSDKDelegate {
public:
    // The wait in main ends when this is true or when failures reaches the attempt count.
    std::atomic<bool> initialised{false};
    // Counts OnInitFailed calls. With a fault mode, reaching the attempt count ends the run as a
    // shown failure instead of an error.
    std::atomic<int> failures{0};
    std::atomic<int> logins{0};
    std::atomic<int> logouts{0};
    std::atomic<int> payments{0};

    void OnInitSuccess() override {
        say("game  | OnInitSuccess");
        initialised = true;
    }
    void OnInitFailed(const Json& reply, const std::optional<lomvex::Error>& error) override {
        // The replace handler prints invalid UTF-8 as U+FFFD instead of throwing, so an odd
        // failure reply still gets logged.
        say("game  | OnInitFailed:" + reply.dump(-1, ' ', false, Json::error_handler_t::replace) +
            " Error:" +
            (error ? "{" + error->domain + " " + std::to_string(error->code) + " " +
                         error->description + "}"
                   : std::string("(null)")));
        // Bumped after printing, so the line is out before a waiting predicate sees the count.
        ++failures;
    }
    void OnLoginSuccess(const Json& message) override {
        say("game  | OnLoginSuccess:" + message.dump());
        ++logins;
    }
    void OnLoginFailed(const Json& message) override {
        say("game  | OnLoginFailed:" + message.dump());
    }
    void OnPaySuccess(const Json& result) override {
        say("game  | OnPaySuccess:" + result.dump());
        ++payments;
    }
    void OnLogoutSuccess() override {
        say("game  | OnLogoutSuccess");
        ++logouts;
    }
    void OnChangeAccount() override { say("game  | OnChangeAccount"); }
};

// The view's centre as "(x, y)" in %g form, for example "(350, 620)", or "none" when no view of
// that class is present.
std::string centre(const lomvex::headless::Device& device, const std::string& className) {
    auto c = device.centerOf(className);
    if (!c) return "none";
    char text[64];
    std::snprintf(text, sizeof text, "(%g, %g)", c->first, c->second);
    return text;
}

// The login page's overlays: the floating ball, the announcement pop-up, the exit prompt.
bool runOverlays(lomvex::headless::Device& device, lomvex::PyxSDKManager& sdk,
                 const std::function<void(const std::string&)>& showViews) {
    (void)sdk;
    const std::string loginPage = gBaseUrl + "/sdktools/login.aspx";
    // Posts the message as if the login page's script sent it, then runs the device for 0.05 s so
    // the SDK can react before the next line prints.
    auto pagePosts = [&](const Json& message) {
        say("page  | login page posts " + message.dump());
        device.postToPage(loginPage, message.dump());
        // The predicate is never true, so this just runs the device for the full 0.05 s.
        device.runUntil([] { return false; }, 0.05);
    };
    // The params value is the string "true", not a JSON boolean.
    pagePosts({{"methodName", "show_float_view"}, {"params", "true"}});
    say("demo  | the ball rests at " + centre(device, "SuspendView") +
        ", docked on the right edge");
    showViews("show_float_view");

    say("demo  | tap the ball");
    // The tap goes through onMain so it runs as a labelled main-loop task, like a real touch.
    onMain(device, "player: tap the ball", [&] { device.tap("SuspendView"); });
    device.runUntil([] { return false; }, 0.05);
    say("demo  | the ball popped out to " + centre(device, "SuspendView"));
    showViews("the ball popped out");
    // Runs a little past the 3 s that the following message reports, so the ball has docked again
    // before its centre is read.
    device.runUntil([] { return false; }, 3.2);
    say("demo  | 3 s later it docked again at " + centre(device, "SuspendView"));

    say("demo  | drag the ball 300 points left and 120 down");
    onMain(device, "player: drag the ball", [&] { device.drag("SuspendView", -300, 120); });
    say("demo  | it snapped to the left edge at " + centre(device, "SuspendView"));
    showViews("the drag");

    // The schedule goes into params as dumped JSON text, so it is a string inside the message.
    const Json schedule = {
        {"show", true}, {"url", gBaseUrl + "/sdktools/notice.aspx"}, {"seconds", {1, 2}}};
    pagePosts(
        {{"methodName", "show_cp_article"}, {"params", schedule.dump()}, {"callback", "onNotice"}});
    showViews("show_cp_article");
    say("page  | the player closes the notice");
    // This message comes from the notice page's URL, not the login page's.
    device.postToPage(gBaseUrl + "/sdktools/notice.aspx",
                      R"({"methodName":"hide_sdk_loginwindow"})");
    device.runUntil([] { return false; }, 0.05);
    showViews("closing the notice");
    // 1.1 s, just past the schedule's first 1 s mark.
    device.runUntil([] { return false; }, 1.1);
    showViews("the schedule's first repeat (1 s)");

    // The exit request should raise an alert. Its titles are printed before the player chooses.
    pagePosts({{"methodName", "exit_app"}});
    for (const auto& title : device.presentedAlerts()) say("demo  | alert on screen: " + title);
    showViews("the exit prompt");
    say("demo  | the player chooses 取消");
    onMain(device, "player: choose an alert action", [&] { device.chooseAlertAction("取消"); });
    say(std::string("demo  | alerts left: ") + std::to_string(device.presentedAlerts().size()) +
        ", process ended: " + (device.exitStatus() ? "yes" : "no"));
    // The flow fails if choosing 取消 still left an exit status.
    return !device.exitStatus();
}

// Five recharges: one through the App Store, one on the cashier page with an Alipay
// hand-off, one whose receipt the backend refuses (sent again and accepted at the next
// recharge), one that waits for a parent's approval, and one the player cancels.
bool runRecharges(lomvex::headless::Device& device, lomvex::PyxSDKManager& sdk, DemoGame& game,
                  lomvex::sandbox::Sandbox& sandbox,
                  const std::function<void(const std::string&)>& showViews) {
    // Every recharge uses the same role. Only the order differs.
    lomvex::GameRoleData role;
    role.setServerId("s1");
    role.setRoleId("r-42");
    role.setRoleName("Brave Fox");
    // Each order is for one item named "<amount> gems". The sandbox sends goods ids starting with
    // "web." to its cashier page and the rest to the App Store.
    auto order = [](const char* goods, const char* amount, const char* cp) {
        lomvex::OrderInfo info;
        info.setGoodsID(std::string(goods));
        info.setGoodsName(std::string(amount) + " gems");
        info.setCpOrderID(std::string(cp));
        info.setPayCount(1);
        info.setAmount(std::string(amount));
        return info;
    };

    gFlows.next("recharges");
    say("demo  | SdkShowRecharge: 6 gems, paid in the App Store (the backend takes a second)");
    // The sandbox reads this delay when it decides a receipt, so the loading HUD is still up at
    // 0.6 s. Resetting it to 0 affects only receipts decided after that.
    sandbox.setReceiptAnswerDelay(1.0);
    onMain(device, "game: SdkShowRecharge",
           [&] { sdk.SdkShowRecharge(role, order("gift.6", "6", "CP-1001")); });
    device.runUntil([] { return false; }, 0.6);
    showViews("the order (loading HUD)");
    sandbox.setReceiptAnswerDelay(0);
    // Up to 20 s for the first OnPaySuccess. Without it the recharge flow fails.
    if (!device.runUntil([&] { return game.payments >= 1; }, 20)) return false;
    device.runUntil([] { return false; }, 0.1);
    showViews("paid (success HUD)");
    say("demo  | the backend accepted the receipt");

    // Lets the cashier's hand-off open an outside app. The URLs it opened are listed after the
    // cashier page shows.
    device.installApp("alipay");
    say("demo  | SdkShowRecharge: 30 gems, paid on the cashier page");
    onMain(device, "game: SdkShowRecharge",
           [&] { sdk.SdkShowRecharge(role, order("web.gift.30", "30", "CP-1002")); });
    gPlayer.pickAlipayOnTheCashier();
    device.runUntil([] { return false; }, 0.8);
    showViews("the cashier page");
    for (const auto& url : device.openedURLs()) say("demo  | handed to an outside app: " + url);
    say("page  | the cashier page reports the payment");
    // Stands in for the cashier page's script reporting a finished payment. The params are a JSON
    // string, as the page sends them.
    device.postToPage(gBaseUrl + "/pay/cashier.aspx",
                      Json{{"methodName", "sdk_recharge_success"},
                           {"params", Json{{"order", "paid"}}.dump()},
                           {"callback", "onPaid"}}
                          .dump());
    if (!device.runUntil([&] { return game.payments >= 2; }, 5)) return false;

    say("demo  | SdkShowRecharge: 68 gems; this time the backend refuses the receipt");
    // A canned reply on the receipt path skips the sandbox's own decision, so this order stays
    // open in its ledger.
    sandbox.setReply(lomvex::sandbox::Sandbox::kReceiptPath,
                     lomvex::sandbox::RawReply{200, "text/plain", "支付渠道异常"});
    onMain(device, "game: SdkShowRecharge",
           [&] { sdk.SdkShowRecharge(role, order("gift.68", "68", "CP-1003")); });
    device.runUntil([] { return false; }, 1.0);
    showViews("the refused receipt (toast)");
    // Clearing the canned reply brings back normal receipt decisions for the later recharges.
    sandbox.setReply(lomvex::sandbox::Sandbox::kReceiptPath, std::nullopt);

    say("demo  | SdkShowRecharge: 128 gems; the purchase waits for a parent's approval");
    say("demo  | (the stored receipt of the refused order goes to the backend again first)");
    // Applies only to the next purchase. The one after it uses the device's default outcome again.
    device.setNextPaymentOutcome(lomvex::headless::PaymentOutcome::Deferred);
    onMain(device, "game: SdkShowRecharge",
           [&] { sdk.SdkShowRecharge(role, order("gift.128", "128", "CP-1004")); });
    device.runUntil([] { return false; }, 1.0);
    showViews("the deferred purchase (no loading HUD)");
    say("demo  | the parent approves the purchase");
    device.approveDeferredPayments();
    // The deferred purchase must bring the third payment report.
    if (!device.runUntil([&] { return game.payments >= 3; }, 20)) return false;

    say("demo  | SdkShowRecharge: 328 gems; the player cancels the payment sheet");
    device.setNextPaymentOutcome(lomvex::headless::PaymentOutcome::Cancelled);
    onMain(device, "game: SdkShowRecharge",
           [&] { sdk.SdkShowRecharge(role, order("gift.328", "328", "CP-1005")); });
    device.runUntil([] { return false; }, 1.0);
    showViews("the cancelled payment (toast)");
    int paid = 0;
    // Adds one per order that carries the transaction that paid it.
    for (const auto& o : sandbox.orders()) paid += !o.paidBy.empty();
    say("demo  | orders the backend holds as paid: " + std::to_string(paid) + " of " +
        std::to_string(sandbox.orders().size()) + "; unfinished store transactions: " +
        std::to_string(device.unfinishedTransactions().size()));
    say("demo  | payments reported to the game: " + std::to_string(game.payments.load()) +
        "; done");
    // Exactly three reports pass. One more, for instance for the cancelled sheet, fails the run as
    // surely as one fewer.
    return game.payments == 3;
}

// After initialisation: log in, report a role, change account, log in again.
bool runSession(lomvex::headless::Device& device, lomvex::PyxSDKManager& sdk, DemoGame& game,
                const std::function<void(const std::string&)>& showViews) {
    showViews("initialisation");
    gFlows.next("login");
    say("demo  | sdkLogin");
    // sdkLogin runs as a main-loop task. The player's part follows separately.
    onMain(device, "game: sdkLogin", [&] { sdk.sdkLogin(); });
    // Headless, this just runs pageShown at once. With the real engine it first waits up to 20 s
    // for the login page, then types and submits.
    gPlayer.logInOnThePage([&] { showViews("sdkLogin"); });
    if (!device.runUntil([&] { return game.logins >= 1; }, 20)) {
        say("demo  | no login");
        return false;
    }
    showViews("OnLoginSuccess");

    lomvex::GameRoleData role;
    role.setEventName(1);
    role.setServerId("s1");
    role.setServerName("Sandbox 1");
    role.setRoleId("r-42");
    role.setRoleName("Brave Fox");
    role.setRoleLevel("12");
    gFlows.next("role report");
    say("demo  | sdkUploadGameRoleInfo: role r-42 \"Brave Fox\" level 12 on s1");
    onMain(device, "game: sdkUploadGameRoleInfo", [&] { sdk.sdkUploadGameRoleInfo(role); });
    // Gives the role report 0.05 s to go out. The demo does not check any reply to it.
    device.runUntil([] { return false; }, 0.05);

    gFlows.next("change account");
    say("demo  | sdkChangeAccount");
    onMain(device, "game: sdkChangeAccount", [&] { sdk.sdkChangeAccount(); });
    // sdkChangeAccount must produce OnLogoutSuccess within 5 s.
    if (!device.runUntil([&] { return game.logouts >= 1; }, 5)) return false;
    showViews("OnLogoutSuccess");
    say("demo  | the login page comes back 0.5 s after the logout");
    // 0.6 s covers the 0.5 s after which the login page comes back.
    device.runUntil([] { return false; }, 0.6);
    // No snapshot is taken on this second showing, so pageShown does nothing.
    gPlayer.logInOnThePage([] {});
    if (!device.runUntil([&] { return game.logins >= 2; }, 20)) {
        say("demo  | no second login");
        return false;
    }
    showViews("the second OnLoginSuccess");
    say("demo  | logged in again");
    gFlows.next("overlays");
    // The overlays are the session's last flow, and their result is the session's result.
    return runOverlays(device, sdk, showViews);
}

// The %s is filled with the sandbox's fault names, comma-separated.
void usage() {
    std::fprintf(
        stderr,
        "usage: lomvex-demo [--engine headless|webkit] [--fault MODE] [--attempts N] [--views] "
        "[--keep]\n"
        "  --engine E     the pages' engine: headless (scripted pages, default) or webkit (real "
        "pages)\n"
        "  --fault MODE   make the sandbox misbehave: %s\n"
        "  --attempts N   initialisation attempts to show on the failure path (default 3)\n"
        "  --views        print the view tree after each step\n"
        "  --snapshots D  write a PNG of the screen after each step into directory D\n"
        "  --window       play in a desktop window (real pages; needs a display), then leave it to "
        "the player\n"
        "  --keep         keep the temporary app bundle and data directory\n"
        "  --main-loop-report  time the main loop's tasks; at the end print each flow's wall and\n"
        "                 main-loop time and the histogram (count, p50, p99, max, the slowest "
        "tasks)\n"
        "  --slow-storage-ms N  every flush to storage takes N ms more, as on a phone (default "
        "0)\n"
        "  --login-page-ahead  load the login page in a hidden view once initialised, so that\n"
        "                 sdkLogin shows it already loaded\n",
        lomvex::sandbox::faultNames().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Fault fault = Fault::None;
    int attempts = 3;
    bool keep = false;
    bool views = false;
    bool webkit = false;
    std::string snapshots;
    bool window = false;
    bool mainLoopReport = false;
    bool loginPageAhead = false;
    double slowStorageMs = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Accepts both "--engine X" and "--engine=X". The 9 is the length of "--engine=". A bare
        // "--engine" as the last argument falls through to usage.
        if ((arg == "--engine" && i + 1 < argc) || arg.rfind("--engine=", 0) == 0) {
            const std::string engine = arg == "--engine" ? argv[++i] : arg.substr(9);
            if (engine != "webkit" && engine != "headless") {
                usage();
                return 2;
            }
            webkit = engine == "webkit";
        } else if (arg == "--fault" && i + 1 < argc) {
            auto parsed = lomvex::sandbox::parseFault(argv[++i]);
            if (!parsed) {
                usage();
                return 2;
            }
            fault = *parsed;
        } else if (arg == "--attempts" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, so any such value, zero or a negative
            // becomes 1.
            attempts = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--snapshots" && i + 1 < argc) {
            snapshots = argv[++i];
        } else if (arg == "--window") {
            window = true;
            // A window needs the real pages, so it implies the webkit engine.
            webkit = true;
        } else if (arg == "--views") {
            views = true;
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--main-loop-report") {
            mainLoopReport = true;
        } else if (arg == "--login-page-ahead") {
            loginPageAhead = true;
        } else if (arg == "--slow-storage-ms" && i + 1 < argc) {
            char* end = nullptr;
            slowStorageMs = std::strtod(argv[++i], &end);
            // Rejects trailing text ("12ms"), negatives and NaN; NaN fails because !(NaN >= 0) is
            // true. Also rejects anything over 10000. An empty argument leaves end at the
            // terminator and reads as 0.
            if (*end != '\0' || !(slowStorageMs >= 0) || slowStorageMs > 10000) {
                usage();
                return 2;
            }
        } else {
            usage();
            // --help and -h print usage and exit 0. Any other unknown argument exits 2.
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }

    if (!snapshots.empty()) {
        std::error_code error;
        // The error_code form does not throw. A directory that is missing later only shows up as
        // "could not write" lines.
        fs::create_directories(snapshots, error);
    }
    lomvex::sandbox::Sandbox sandbox;
    // start() fails on a bad data file, a failed bind, or an accept loop that never starts.
    if (!sandbox.start()) {
        std::fprintf(stderr, "lomvex-demo: cannot start the sandbox\n");
        return 1;
    }
    // The fault is read per request, so setting it after start applies to the first request.
    sandbox.setFault(fault);
    gBaseUrl = sandbox.baseUrl();
    say("demo  | sandbox at " + sandbox.baseUrl() + ", fault mode " +
        lomvex::sandbox::faultName(fault));

    std::string pattern = (fs::temp_directory_path() / "lomvex-demo.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the directory it created.
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    const fs::path bundle = root / "Demo.app";
    const fs::path data = root / "data";
    fs::create_directories(bundle);
    fs::create_directories(data);
    writeInfoPlist(bundle, sandbox.options().appId, sandbox.options().clientKey, sandbox.baseUrl());
    // An empty file whose name is the channel marker. Only its presence in the bundle matters
    // here.
    std::ofstream(bundle / "pyx_1_20_30").close();
    say("demo  | app bundle " + bundle.string() + " (Info.plist, channel marker pyx_1_20_30)");
    say("demo  | data directory " + data.string());

    // From here on every SDK log line goes through say() with an "sdk" prefix. It is cleared
    // before the sandbox stops.
    lomvex::setLogSink([](const std::string& line) { say("sdk   | " + line); });

    // With the headless engine, the sandbox's page driver plays the pages.
    const auto playPages = [&sandbox](lomvex::headless::Device& device) {
        // The device keeps the shared driver, so it lives as long as the device does.
        auto pages =
            std::make_shared<lomvex::sandbox::SandboxPageDriver>(device, sandbox.baseUrl());
        pages->onActivity = [](const std::string& line) { say("page  | " + line); };
        device.setPageDriver(pages);
    };

    lomvex::headless::DeviceOptions options;
    options.bundleDirectory = bundle.string();
    options.dataDirectory = data.string();
    options.mainLoopTiming = mainLoopReport;
    options.loginPageAhead = loginPageAhead;
    if (loginPageAhead) say("demo  | the login page is loaded ahead, once initialised");
    // The option takes seconds, the flag takes milliseconds.
    options.flushDelay = slowStorageMs / 1000.0;
    if (slowStorageMs > 0)
        say("demo  | slow storage: every flush takes " + std::to_string(slowStorageMs) +
            " ms more");
    // In this mode the sandbox holds each request and then answers 504. A 2 s client timeout makes
    // each attempt give up sooner.
    if (fault == Fault::NoAnswer) {
        // The SDK waits 20 seconds for an answer; the demo shortens that to keep it brisk.
        options.requestTimeout = 2.0;
        say("demo  | request timeout shortened to 2 s for the no-answer mode");
    }
    // The exit code: 0 for success and for a fault run that showed its failures, 1 otherwise.
    int status = 0;
    {
#if defined(LOMVEX_DEMO_DESKTOP)
        // Only one of the two is made. The device reference below picks the engine that exists.
        std::unique_ptr<lomvex::desktop::DesktopHost> host;
        std::unique_ptr<lomvex::headless::Device> headlessDevice;
        if (webkit) {
            std::string why;
            if (!lomvex::desktop::DesktopHost::available(&why)) {
                std::fprintf(stderr, "lomvex-demo: the real engine needs a display: %s\n",
                             why.c_str());
                return 1;
            }
            host = std::make_unique<lomvex::desktop::DesktopHost>(options);
            host->setConsoleHandler(
                [](const std::string& line) { say("page  | console " + line); });
            // The game scene is drawn behind the SDK's views in the window.
            if (window && !host->openWindow(drawGameScene, "lomvex demo")) {
                std::fprintf(stderr, "lomvex-demo: the window cannot be opened\n");
                return 1;
            }
            say("demo  | the pages run in WebKitGTK");
            auto* desktop = host.get();
            const std::string loginPage = gBaseUrl + "/sdktools/login.aspx";
            gPlayer.logInOnThePage = [desktop, loginPage](const std::function<void()>& pageShown) {
                if (!desktop->waitForPage(loginPage, 20))
                    return say("demo  | the login page did not load");
                pageShown();
                say("page  | the player types demo / demo123 and presses Log in");
                desktop->evaluateInPage(loginPage,
                                        "document.getElementById('account').value = 'demo';"
                                        "document.getElementById('password').value = 'demo123';"
                                        "document.getElementById('login-button').click(); true");
            };
            gPlayer.pickAlipayOnTheCashier = [desktop] {
                const std::string cashier = gBaseUrl + "/pay/cashier.aspx";
                if (!desktop->waitForPage(cashier, 20))
                    return say("demo  | the cashier page did not load");
                say("page  | the player presses Pay with Alipay");
                desktop->evaluateInPage(cashier, "document.getElementById('alipay').click(); true");
            };
        } else {
            headlessDevice = std::make_unique<lomvex::headless::Device>(options);
            playPages(*headlessDevice);
        }
        // Both engines expose one headless::Device interface, so the flows below do not depend on
        // which engine runs.
        lomvex::headless::Device& device = webkit ? host->device() : *headlessDevice;
#else
        if (webkit || window) {
            std::fprintf(stderr,
                         "lomvex-demo: built without the desktop host (libwebkit2gtk-4.1-dev)\n");
            return 1;
        }
        lomvex::headless::Device device(options);
        playPages(device);
#endif
        // Shared so that sdkInitDelegate can keep the delegate.
        auto game = std::make_shared<DemoGame>();
        auto sdk = lomvex::PyxSDKManager::sharedInstance();

        // Without the report, gFlows has no device and its next() calls do nothing.
        if (mainLoopReport) gFlows.start(device);
        gFlows.next("init");
        say("demo  | application:didFinishLaunchingWithOptions:");
        onMain(device, "game: didFinishLaunchingWithOptions",
               [&] { sdk->didFinishLaunchingWithOptions(device.application(), Json::object()); });
        say("demo  | sdkInitDelegate:");
        onMain(device, "game: sdkInitDelegate", [&] { sdk->sdkInitDelegate(game); });

        // Room for every attempt plus 10 s. 3 attempts give 3 × 28 + 10 = 94 s.
        const double bound = attempts * (3.0 + 25.0) + 10;
        // The result is not checked here. The three branches below tell success, a shown failure
        // and a timeout apart.
        device.runUntil([&] { return game->initialised || game->failures >= attempts; }, bound);

        int snapshotCount = 0;
        // Each step's name becomes a file name: lower-cased, every other byte a dash. The third
        // shot "the order (loading HUD)" becomes "03-the-order--loading-hud-.png".
        auto showViews = [&](const std::string& step) {
            if (!snapshots.empty()) {
                std::string name;
                for (char c : step)
                    name +=
                        std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : '-';
                char number[16];
                // Two digits keep the files in order up to 99. Beyond that the number grows to
                // three digits.
                std::snprintf(number, sizeof number, "%02d-", ++snapshotCount);
                const std::string path = (fs::path(snapshots) / (number + name + ".png")).string();
#if defined(LOMVEX_DEMO_DESKTOP)
                const bool written =
                    webkit ? host->writeSnapshot(path, 2, drawGameScene)
                           : lomvex::desktop::writeSnapshot(device, path, 2, drawGameScene);
                say(written ? "shot  | " + path : "shot  | could not write " + path);
#else
                say("shot  | snapshots need the desktop host (libwebkit2gtk-4.1-dev)");
#endif
            }
            // Snapshots and the view tree are independent. Either, both or neither may be on.
            if (!views) return;
            std::string tree = device.describeViewTree();
            say("views | after " + step + ":");
            size_t start = 0;
            // Prints the tree one line at a time. A last line without a newline is taken whole
            // through npos, and a trailing newline yields no empty line.
            while (start < tree.size()) {
                size_t end = tree.find('\n', start);
                say("views |   " + tree.substr(start, end - start));
                start = end == std::string::npos ? tree.size() : end + 1;
            }
        };

        if (game->initialised) {
            say("demo  | initialised: engine id " + std::to_string(sdk->engineId()) +
                ", orientation " + sdk->orientation() + ", channel " +
                lomvex::PyxConfig::sharedInstance()->pyxName().value_or("(null)"));
            // runRecharges runs only if runSession succeeded.
            status = runSession(device, *sdk, *game, showViews) &&
                             runRecharges(device, *sdk, *game, sandbox, showViews)
                         ? 0
                         : 1;
#if defined(LOMVEX_DEMO_DESKTOP)
            if (window && host->windowIsOpen()) {
                say("demo  | the flows are done; the window is the player's now (close it to end)");
                // Keeps the device running in hour-long slices until the player closes the window.
                while (host->windowIsOpen())
                    device.runUntil([&] { return !host->windowIsOpen(); }, 3600);
            }
#endif
        } else if (fault != Fault::None && game->failures >= attempts) {
            say("demo  | shown " + std::to_string(attempts) +
                " failed initialisation attempts, each retried 3 s later; stopping here");
        } else {
            say("demo  | initialisation did not finish");
            status = 1;
        }
        // Closes the last flow's row before the report is built.
        gFlows.next("");
        if (mainLoopReport) {
            std::string report = gFlows.describe() + device.mainLoopTimings().describe();
            // Prefixes each line of the flow table and the histogram with "time". A missing final
            // newline is handled by setting end to the size.
            for (size_t start = 0, end; start < report.size(); start = end + 1) {
                end = report.find('\n', start);
                if (end == std::string::npos) end = report.size();
                say("time  | " + report.substr(start, end - start));
            }
        }
    }
    // The device and host are gone by now, having been destroyed at the end of the block above.
    // The sink is cleared before the sandbox stops.
    lomvex::setLogSink(nullptr);
    sandbox.stop();
    // The bundle and data directory survive only with --keep. Otherwise the whole temporary root
    // is removed.
    if (keep)
        say("demo  | kept " + root.string());
    else
        fs::remove_all(root);
    return status;
}
