// The headless device: a stand-in for the phone, for games and tests that run the SDK on
// a desktop machine without a screen.
//
// Creating a Device installs a fresh process context (bundle, data directory, screen,
// main run loop, network session) and gives the game a key window with a root view
// controller, as a game's own start-up would. Destroying it stops the SDK's background
// work and restores whatever was installed before. One Device at a time per process.
//
// The thread that drives the run loop (run, runPending, runUntil) is the main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lomvex/Export.h"
#include "lomvex/MainLoopTimings.h"
#include "lomvex/NetworkReachability.h"

namespace lomvex {
class Application;
class DeviceBackend;
}  // namespace lomvex

namespace lomvex::headless {

// A page as its script sees it, for a page driver that plays the operator's pages.
class WebPage {
public:
    virtual ~WebPage() = default;
    // The address last loaded: the page shows its document.
    virtual std::string url() const = 0;
    // Posts `body` to the native handler `handler`, as the page's script does. Delivered on
    // the main thread's next turn. The SDK hears it only while the page shows a document of
    // an origin it trusts: the origin of the address the SDK loaded, the backend's (the
    // configuration's domain) or one the configuration lists ("BridgeOrigins").
    virtual void postMessage(const std::string& handler, const std::string& body) = 0;
    // The same from a frame inside the page showing `frameURL`: heard only when that frame's
    // origin is one the SDK trusts.
    virtual void postMessageFromFrame(const std::string& frameURL, const std::string& handler,
                                      const std::string& body) = 0;
    // The page navigates its main frame (its own script or link); native code decides
    // whether the navigation happens. When it does, the page shows the new address.
    virtual void navigate(const std::string& url) = 0;
    // Ends the current load (the navigation callbacks run).
    virtual void finishLoad() = 0;
    // A frame inside the page, showing `frameURL`, navigates itself to `url`: native code
    // decides (an address of an outside app's scheme never leaves from a frame).
    virtual void navigateFrame(const std::string& frameURL, const std::string& url) = 0;
};

// Plays the pages of the headless device's web views: told when a page loads and when
// native code evaluates a script in it. Called on the main thread. The WebPage handed to
// a call is valid only during that call; a driver that acts later (after a network round
// trip) calls its methods before returning, or keeps the address it needs instead.
class PageDriver {
public:
    virtual ~PageDriver() = default;
    // A page began to load `url` (the driver finishes the load when it wants).
    virtual void pageDidLoad(WebPage& page, const std::string& url) { (void)page, (void)url; }
    // Native code evaluated `script` in the page.
    virtual void pageDidEvaluate(WebPage& page, const std::string& script) {
        (void)page, (void)script;
    }
};

// Reads a page-function call as the SDK evaluates it, Name('a','b',...): its name and its
// string arguments with the JavaScript escapes undone. False when `script` is not such a
// call. For page drivers.
LOMVEX_EXPORT bool parsePageCall(const std::string& script, std::string& name,
                                 std::vector<std::string>& arguments);

// The outcome of an App Store payment in the headless device's sandbox store.
enum class PaymentOutcome {
    Purchased,  // the player paid
    Failed,     // the store failed the payment (with a description)
    Cancelled,  // the player cancelled the payment sheet
    Deferred,   // waiting for someone's approval; approved or declined later
};

// A transaction in the sandbox store's payment queue.
struct StoreTransaction {
    std::string identifier;  // the store's own id of the payment (the app sees it once purchased)
    std::string productIdentifier;  // the product bought
    int state = 0;                  // 0 purchasing, 1 purchased, 2 failed, 3 restored, 4 deferred
    std::string
        applicationUsername;  // the payment's application field (the order it was added for)
};

// What a transaction that the store delivers again after a restart keeps of its payment's
// fields (applicationUsername): the real store does not promise to keep them.
enum class RedeliveredPaymentFields {
    Kept,    // always kept
    Lost,    // always lost
    Random,  // lost or kept at random, transaction by transaction
};

// When the store's decision on a deferred payment reaches the game.
enum class StoreDelivery {
    Now,         // at once, as while the game runs
    NextLaunch,  // the game is not running: delivered when it next starts
};

// What the device is made with.
struct DeviceOptions {
    // The app bundle: Info.plist, the channel marker file and resources.
    std::string bundleDirectory;
    // The app's data container: Documents and Library/Preferences live here (and, with the
    // desktop host, the pages' data and cache in Library/WebKit and Library/Caches/WebKit).
    std::string dataDirectory;
    // The main screen in points, and its scale.
    // @{
    double screenWidth = 390;
    double screenHeight = 844;
    double screenScale = 3;
    // @}
    // Status-bar orientation: 1 portrait, 2 upside down, 3 landscape right, 4 landscape left.
    int statusBarOrientation = 1;
    // Time moves only through advance(): for tests.
    bool virtualClock = false;
    // Replaces every network request's timeout, in seconds.
    std::optional<double> requestTimeout;
    // The network's reachability: the machine's own state (its default routes, heard over
    // netlink), or flags the game's tests set with setNetworkFlags.
    bool scriptedNetwork = false;
    // The first window's safe-area insets in points: top, left, bottom, right.
    // @{
    double safeAreaTop = 0, safeAreaLeft = 0, safeAreaBottom = 0, safeAreaRight = 0;
    // @}
    // The main run loop times its tasks from the start (see mainLoopTimings); the
    // environment variable LOMVEX_MAIN_LOOP_TIMING=1 does the same.
    bool mainLoopTiming = false;
    // Slow storage, as a phone's: every flush of a file or directory to storage takes this
    // many seconds more (0: none), on whichever thread flushes. Without it, the environment
    // variable LOMVEX_SLOW_FLUSH_MS sets it in milliseconds. For the whole process while the
    // device lives.
    double flushDelay = 0;
    // The login page ready at the game's first sdkLogin: once initialisation has succeeded,
    // the login page is loaded in a hidden web view, and sdkLogin shows that page, already
    // loaded, instead of starting its load (what the page posted meanwhile reaches the SDK
    // then, in order). The backend sees the login page asked for before sdkLogin, and also
    // when the game never logs in. Off by default; setLoginPageAhead changes it before
    // initialisation.
    bool loginPageAhead = false;
};

// The phone's stand-in (see the top of this file).
class LOMVEX_EXPORT Device {
public:
    // Installs a fresh process context with the pages in the headless engine.
    explicit Device(DeviceOptions options);
    // A device whose pages run in another host's engine (the desktop host makes these).
    Device(DeviceOptions options, std::shared_ptr<DeviceBackend> backend);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The application object, to pass to the SDK's life-cycle methods.
    Application* application();

    // The main run loop: run until stop(), run what is due now (once per frame; returns
    // how much ran), or run until `done` holds or `timeoutSeconds` of real time pass.
    // @{
    void run();
    void stop();
    size_t runPending();
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
    // @}
    // Posts work to the main thread from any thread, now or `seconds` later.
    // @{
    void async(std::function<void()> task);
    void asyncAfter(double seconds, std::function<void()> task);
    // @}
    // The same, with the label that the main loop's timing gives as the task's origin (a
    // string that lives as long as the program, a literal).
    void async(std::function<void()> task, const char* origin);

    // Switches the main run loop's timing of its tasks on (a fresh report) or off (the
    // report stays), and reads the report. Any thread.
    // @{
    void setMainLoopTiming(bool on);
    MainLoopTimings mainLoopTimings() const;
    // @}

    // DeviceOptions::loginPageAhead, from now on (it acts when initialisation succeeds).
    void setLoginPageAhead(bool ahead);

    // Virtual clock only: move time on, run everything due (and what the defaults' writes
    // it queued call back when they end), count what is waiting, and the seconds until the
    // next task is due.
    // @{
    void advance(double seconds);
    size_t runUntilIdle();
    size_t pendingCount() const;
    std::optional<double> nextDelay() const;
    // @}

    // Turns the device as a rotation does: the status bar and device orientations change,
    // the screen's width and height exchange between portrait and landscape, and the
    // orientation-change notification is posted. Main thread.
    void setStatusBarOrientation(int orientation);
    // Gives the screen a new size in points, as a resized desktop window does: the windows
    // follow it, wider than tall is landscape (right), and a change of orientation is
    // posted as a rotation's is. Main thread.
    void setScreenSize(double width, double height);
    // The first window's safe-area insets in points (a notch, a home indicator).
    void setSafeAreaInsets(double top, double left, double bottom, double right);
    // With DeviceOptions::scriptedNetwork: the network's flags from now on (nullopt: they
    // cannot be read); every probe notifier and monitor that watches hears the change.
    void setNetworkFlags(std::optional<ReachabilityFlags> flags);

    // The sandbox App Store, controlled as a store test session is. The store is strict as
    // the real one: a product cannot be bought again while a purchase of it is unfinished,
    // and unfinished transactions come again at every start until the app finishes them.
    // The outcome of the next payment (later ones are purchased); `failureDescription` is
    // the store's error text for Failed.
    void setNextPaymentOutcome(PaymentOutcome outcome, const std::string& failureDescription =
                                                           "Cannot connect to iTunes Store");
    // Whether the player may make payments (parental controls off).
    void setPaymentsAllowed(bool allowed);
    // Products requests fail (the store cannot be reached) until set back.
    void setProductsRequestFails(bool fails);
    // Adds a product to the store's catalogue (gift tiers of 6 to 648 are there, with and
    // without ".repeat"); one with the same identifier is replaced.
    void addProduct(const std::string& productIdentifier, const std::string& price,
                    const std::string& title);
    // Every deferred payment is approved (becomes a purchase) or declined (fails), and the
    // game hears it now or, as when it was not running, at its next start.
    // @{
    void approveDeferredPayments();
    void declineDeferredPayments(const std::string& description = "The purchase was declined");
    void approveDeferredPayments(StoreDelivery delivery);
    void declineDeferredPayments(const std::string& description, StoreDelivery delivery);
    // @}
    // Whether transactions delivered again after a restart keep their payment's fields
    // (Kept by default).
    void setRedeliveredPaymentFields(RedeliveredPaymentFields fields);
    // The transactions in the payment queue that the app has not finished, oldest first.
    std::vector<StoreTransaction> unfinishedTransactions() const;
    // Forgets the unfinished transactions, as clearing a test session's queue does.
    void clearUnfinishedTransactions();
    // Delivers the unfinished purchased and failed transactions again, as after a restart.
    void redeliverUnfinishedTransactions();

    // The driver that plays the headless engine's pages (none: pages stay blank). The device
    // lets go of it first when it is destroyed, so a driver that posts to the device from a
    // thread of its own can stop there.
    void setPageDriver(std::shared_ptr<PageDriver> driver);
    // Makes URLs of `scheme` openable, as an installed app would (http and https always are).
    void installApp(const std::string& scheme);
    // Every URL the SDK opened or tried to open, in order.
    std::vector<std::string> openedURLs() const;

    // Posts `body` to the "ios" handler of the page whose address begins with `urlPrefix`
    // (the newest such page, when an older one is still open), as that page's script would.
    // False when no such page is loaded.
    bool postToPage(const std::string& urlPrefix, const std::string& body);
    // Taps the first visible button inside the first visible view of class `className`.
    bool tap(const std::string& className);
    // Drags the first visible view of class `className` by (dx, dy) in `steps` moves, then
    // lifts the finger.
    bool drag(const std::string& className, double dx, double dy, int steps = 10);
    // The titles of the alerts presented and not yet closed, oldest first.
    std::vector<std::string> presentedAlerts() const;
    // Chooses the action titled `title` in the newest alert.
    bool chooseAlertAction(const std::string& title);
    // The status the SDK ended the process with: the headless device records it instead of
    // ending the program.
    std::optional<int> exitStatus() const;
    // The centre of the first view of class `className`, if there is one.
    std::optional<std::pair<double, double>> centerOf(const std::string& className) const;

    // The windows and their views, one per line, indented by depth; web views show the
    // address they loaded.
    std::string describeViewTree() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lomvex::headless
