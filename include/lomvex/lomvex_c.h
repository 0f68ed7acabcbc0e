/* lomvex's C interface, for game engines that bind native SDKs through C.
 *
 * Valid C99 and C++. Handles are opaque. Strings are NUL-terminated UTF-8; a string the
 * SDK passes to a callback lives until the callback returns (copy it to keep it); a
 * string the SDK returns to the caller is the caller's, freed with lomvex_free. JSON
 * payloads are passed as text. Every call that can fail returns a lomvex_result; a null
 * handle or a call in the wrong state is an error result, never a crash.
 *
 * Threads: as in C++, call the SDK on the main thread (the thread that drives the
 * device's run loop). Callbacks arrive where the callback delivery mode says
 * (lomvex_sdk_set_callback_delivery); with LOMVEX_CALLBACKS_GAME_QUEUE they arrive only
 * inside lomvex_sdk_run_callbacks, on the thread that calls it.
 *
 * Lifetimes: one device at a time per process. lomvex_device_destroy may be called from
 * anywhere, a callback included (a page handler, an async task, a delegate callback, a
 * run_until condition, a lomvex_post_json completion): the device then ends as soon as no
 * call into it is running, on the main thread (when the outermost call returns, or at
 * the main thread's next call on the handle or next lomvex_device_create), and every call
 * on the handle or its SDK handle from the moment of destroying returns
 * LOMVEX_ERROR_DESTROYED (NULL or 0 for the calls that return a pointer or a flag); so
 * does the call during which a callback destroyed the device. The calls that other
 * threads may make, lomvex_device_async and lomvex_post_json, only hand work over: one
 * that races the destroying either is refused (LOMVEX_ERROR_DESTROYED) or returns before
 * the device ends, which waits for it. When the device ends, every lomvex_post_json it
 * accepted and has not answered hears a cancellation (see there). The handle itself stays
 * allocated (a few bytes) for the rest of the process, so that a destroyed handle, and
 * its SDK handle, are a defined error: a second destroy is ignored. Pointers that never
 * came from lomvex_device_create are not detected.
 *
 * A process that exits without destroying its device (main returns, exit is called) stops
 * the device's background threads first, before the libraries' and the game's static
 * objects are torn down.
 */
#ifndef LOMVEX_C_H
#define LOMVEX_C_H

#include <stddef.h>

#include "lomvex/lomvex_version.h"

#if defined(LOMVEX_BUILDING)
#define LOMVEX_C_API __attribute__((visibility("default")))
#else
#define LOMVEX_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** The outcome of a call. */
typedef enum lomvex_result {
    LOMVEX_OK = 0,
    LOMVEX_ERROR_NULL_ARGUMENT = 1,   /**< a required handle or pointer was NULL */
    LOMVEX_ERROR_NO_DEVICE = 2,       /**< no device (process context) exists yet */
    LOMVEX_ERROR_NOT_INITIALISED = 3, /**< the SDK has not been initialised (sdk_init) */
    LOMVEX_ERROR_INVALID_JSON = 4,    /**< a JSON argument is not valid JSON of the right shape */
    LOMVEX_ERROR_NOT_FOUND = 5,       /**< no such page, view or alert */
    LOMVEX_ERROR_TIMEOUT = 6,         /**< the awaited event did not happen in time */
    LOMVEX_ERROR_FAILED = 7,          /**< the operation failed; see lomvex_last_error */
    LOMVEX_ERROR_DESTROYED = 8,       /**< the device was destroyed (before or during the call) */
    LOMVEX_ERROR_ALREADY_INITIALISED =
        9, /**< lomvex_sdk_init was called already and the SDK keeps that call's delegate */
    LOMVEX_ERROR_NOT_LOGGED_IN = 10, /**< the call needs a logged-in player */
    LOMVEX_ERROR_WRONG_STATE = 11,   /**< not now: for example a delivery change after init */
    LOMVEX_ERROR_WRONG_THREAD = 12   /**< a main-thread call from another thread */
} lomvex_result;

/** A short English text for `result`. The text is static. */
LOMVEX_C_API const char* lomvex_result_text(lomvex_result result);
/** What the last failed call on this thread said, or "" (valid until the next call). */
LOMVEX_C_API const char* lomvex_last_error(void);
/** Frees a string the SDK returned. NULL is ignored. */
LOMVEX_C_API void lomvex_free(char* text);
/** The version of the lomvex library the game loaded, "MAJOR.MINOR.PATCH" (the headers it
 *  was compiled against say LOMVEX_VERSION_STRING). The text is static; the call may be
 *  made at any time, from any thread, with or without a device. */
LOMVEX_C_API const char* lomvex_version(void);

/* ---- The headless device: the phone's stand-in on a desktop machine ---- */

/** The headless device (screen, run loop, app store, pages). */
typedef struct lomvex_device lomvex_device;

/** Makes the device over an app bundle (with Info.plist) and a data directory (made if
 *  missing). With `virtual_clock` non-zero, time moves only through
 *  lomvex_device_advance. NULL (and lomvex_last_error) on failure: a directory NULL or
 *  empty, a data directory that cannot be made, or a device that already exists in this
 *  process (destroy it first). Destroy it with lomvex_device_destroy. */
LOMVEX_C_API lomvex_device* lomvex_device_create(const char* bundle_directory,
                                                 const char* data_directory, int virtual_clock);
/** Destroys the device, now or, from inside a callback or on another thread, once no call
 *  into it is running (see the top of this file). NULL and a handle already destroyed are
 *  ignored. When the device ends, the lomvex_post_json requests it has not answered hear
 *  their cancellation, on the thread that ends it. */
LOMVEX_C_API void lomvex_device_destroy(lomvex_device* device);
/** Runs the main-queue work that is due; `ran` (may be NULL) gets how much. */
LOMVEX_C_API lomvex_result lomvex_device_run_pending(lomvex_device* device, size_t* ran);
/** Runs the main run loop for `seconds` of real time (real HTTP round trips go on); 0 or
 *  less runs what is due once, INFINITY runs until the device is destroyed from a
 *  callback, NaN is LOMVEX_ERROR_FAILED. */
LOMVEX_C_API lomvex_result lomvex_device_run_for(lomvex_device* device, double seconds);
/** Runs the main run loop until `done(user_data)` returns non-zero or `timeout_seconds`
 *  pass: LOMVEX_OK or LOMVEX_ERROR_TIMEOUT. A limit of 0 or less asks `done` once;
 *  INFINITY sets no limit; NaN is LOMVEX_ERROR_FAILED. */
LOMVEX_C_API lomvex_result lomvex_device_run_until(lomvex_device* device,
                                                   int (*done)(void* user_data), void* user_data,
                                                   double timeout_seconds);
/** Virtual clock: moves time forward, running what falls due (0 or less moves nothing; a
 *  value that is not finite is LOMVEX_ERROR_FAILED). */
LOMVEX_C_API lomvex_result lomvex_device_advance(lomvex_device* device, double seconds);
/** Posts `task(user_data)` to the main thread; any thread may call it. A call racing
 *  lomvex_device_destroy is LOMVEX_ERROR_DESTROYED, or posts a task that never runs. */
LOMVEX_C_API lomvex_result lomvex_device_async(lomvex_device* device, void (*task)(void* user_data),
                                               void* user_data);

/** The page side of the headless engine: told of each page load (the load is finished
 *  first) and of each page function the SDK calls, with its `argument_count` arguments as
 *  strings (escapes undone; an argument holding a NUL is cut there), on the main thread.
 *  Any member may be NULL. */
typedef struct lomvex_page_handler {
    void* user_data;                                       /**< passed back to each function */
    void (*page_loaded)(void* user_data, const char* url); /**< a page loaded `url` */
    void (*page_called)(void* user_data, const char* url, const char* function_name,
                        const char* const* arguments,
                        size_t argument_count); /**< a page function was called */
} lomvex_page_handler;

/** Installs the page handler (copied); NULL removes it. */
LOMVEX_C_API lomvex_result lomvex_device_set_page_handler(lomvex_device* device,
                                                          const lomvex_page_handler* handler);
/** The page whose address begins with `url_prefix` posts `body` to the "ios" handler,
 *  as its script would. LOMVEX_ERROR_NOT_FOUND when no such page is loaded. */
LOMVEX_C_API lomvex_result lomvex_device_post_to_page(lomvex_device* device, const char* url_prefix,
                                                      const char* body);
/** Taps the first visible button in the first visible view of class `class_name`. */
LOMVEX_C_API lomvex_result lomvex_device_tap(lomvex_device* device, const char* class_name);
/** Chooses the action titled `title` in the newest alert. */
LOMVEX_C_API lomvex_result lomvex_device_choose_alert_action(lomvex_device* device,
                                                             const char* title);
/** Whether the SDK ended the device's process (the exit prompt confirmed): the device keeps
 *  the status instead of ending the process. `status` gets it, or -1 when not ended. */
LOMVEX_C_API lomvex_result lomvex_device_exit_status(lomvex_device* device, int* status);
/** Makes URLs of `scheme` openable, as an installed app would. */
LOMVEX_C_API lomvex_result lomvex_device_install_app(lomvex_device* device, const char* scheme);
/** With `ahead` non-zero, the login page is ready at the first login: once initialisation has
 *  succeeded it is loaded in a hidden view, and lomvex_sdk_login shows it already loaded (the
 *  backend sees it asked for before the login). Off by default; set it before initialising. */
LOMVEX_C_API lomvex_result lomvex_device_set_login_page_ahead(lomvex_device* device, int ahead);
/** Every URL the SDK opened, as a JSON array of strings (free with lomvex_free). */
LOMVEX_C_API char* lomvex_device_opened_urls(lomvex_device* device);
/** The view tree, one view per line (free with lomvex_free). */
LOMVEX_C_API char* lomvex_device_describe_views(lomvex_device* device);

/* ---- The headless device's sandbox App Store, controlled as a store test session is ---- */

/** The outcome of an App Store payment in the device's sandbox store. */
typedef enum lomvex_payment_outcome {
    LOMVEX_PAYMENT_PURCHASED = 0, /**< the player pays */
    LOMVEX_PAYMENT_FAILED = 1,    /**< the store fails the payment */
    LOMVEX_PAYMENT_CANCELLED = 2, /**< the player cancels the payment sheet */
    LOMVEX_PAYMENT_DEFERRED = 3   /**< the payment waits for someone's approval */
} lomvex_payment_outcome;

/** The outcome of the next payment (later ones are purchased); `failure_description` (may
 *  be NULL for the store's usual text) is the store's error text for LOMVEX_PAYMENT_FAILED. */
LOMVEX_C_API lomvex_result lomvex_device_set_next_payment_outcome(lomvex_device* device,
                                                                  lomvex_payment_outcome outcome,
                                                                  const char* failure_description);
/** Every deferred payment is approved (becomes a purchase); the game hears of it now. */
LOMVEX_C_API lomvex_result lomvex_device_approve_deferred_payments(lomvex_device* device);
/** Every deferred payment is declined (fails) with `description` (may be NULL for the
 *  store's usual text); the game hears of it now. */
LOMVEX_C_API lomvex_result lomvex_device_decline_deferred_payments(lomvex_device* device,
                                                                   const char* description);
/** The store's transactions that the app has not finished, oldest first, as a JSON array of
 *  objects with "identifier", "productIdentifier", "state" (0 purchasing, 1 purchased,
 *  2 failed, 3 restored, 4 deferred) and "applicationUsername" (free with lomvex_free). */
LOMVEX_C_API char* lomvex_device_unfinished_transactions(lomvex_device* device);

/* ---- The SDK ---- */

/** The SDK manager of the current device's process. */
typedef struct lomvex_sdk lomvex_sdk;

/** The game delegate: the seven callbacks, each with `user_data`. JSON payloads are text;
 *  `error_json` is NULL when there was no transport error, otherwise an object with
 *  "domain", "code" and "description". Any member may be NULL. */
typedef struct lomvex_delegate {
    void* user_data;                          /**< passed back to each callback */
    void (*on_init_success)(void* user_data); /**< OnInitSuccess */
    void (*on_init_failed)(void* user_data, const char* reply_json,
                           const char* error_json);                      /**< OnInitFailed:Error: */
    void (*on_login_success)(void* user_data, const char* message_json); /**< OnLoginSuccess: */
    void (*on_login_failed)(void* user_data, const char* message_json);  /**< OnLoginFailed: */
    void (*on_pay_success)(void* user_data, const char* result_json);    /**< OnPaySuccess: */
    void (*on_logout_success)(void* user_data);                          /**< OnLogoutSuccess */
    void (*on_change_account)(void* user_data);                          /**< OnChangeAccount */
} lomvex_delegate;

/** How a payment ended, or where it stands (lomvex_payment_result). */
typedef enum lomvex_payment_result_outcome {
    LOMVEX_OUTCOME_PAID = 0,       /**< paid while the player waited (after on_pay_success) */
    LOMVEX_OUTCOME_PAID_LATER = 1, /**< paid later: sent again, or a purchase of an earlier run */
    LOMVEX_OUTCOME_CANCELLED = 2,  /**< cancelled by the player, or the recharge page closed */
    LOMVEX_OUTCOME_FAILED = 3,     /**< failed; `message` says why */
    LOMVEX_OUTCOME_DECLINED = 4,   /**< the approval it waited for was declined */
    LOMVEX_OUTCOME_WAITING = 5,    /**< not terminal: waits for someone's approval */
    LOMVEX_OUTCOME_REFUSED = 6     /**< not terminal: the backend refused the receipt; it is
                                        kept and sent again, and PAID_LATER may follow */
} lomvex_payment_result_outcome;

/** Which way the player paid. */
typedef enum lomvex_payment_route {
    LOMVEX_ROUTE_APP_STORE = 0,  /**< an in-app purchase */
    LOMVEX_ROUTE_WEB_CASHIER = 1 /**< the operator's recharge page */
} lomvex_payment_route;

/** A payment result record: every text is UTF-8, never NULL ("" when not known), valid
 *  during the callback only. */
typedef struct lomvex_payment_result {
    const char* cp_order_id;               /**< the game's own order id */
    const char* order_id;                  /**< the operator's order id */
    const char* product;                   /**< the App Store product identifier */
    const char* amount;                    /**< the amount, where known */
    lomvex_payment_route route;            /**< which way the player paid */
    lomvex_payment_result_outcome outcome; /**< how it ended, or where it stands */
    const char* message; /**< the text the player was shown, or the page's message */
} lomvex_payment_result;

/** Where callbacks arrive. */
typedef enum lomvex_callback_delivery {
    LOMVEX_CALLBACKS_AS_SPECIFIED = 0, /**< init results on the backend client's completion
                                          queue, the rest on main */
    LOMVEX_CALLBACKS_GAME_QUEUE =
        1, /**< only inside lomvex_sdk_run_callbacks, on its caller's thread */
    LOMVEX_CALLBACKS_MAIN_RUN_LOOP = 2 /**< all on the main thread */
} lomvex_callback_delivery;

/** The application's life-cycle events, forwarded by the game. */
typedef enum lomvex_app_event {
    LOMVEX_APP_WILL_RESIGN_ACTIVE = 0,
    LOMVEX_APP_DID_ENTER_BACKGROUND = 1,
    LOMVEX_APP_WILL_ENTER_FOREGROUND = 2,
    LOMVEX_APP_DID_BECOME_ACTIVE = 3,
    LOMVEX_APP_WILL_TERMINATE = 4
} lomvex_app_event;

/** The SDK of `device`'s process (the same handle for the device's life); NULL when
 *  `device` is NULL or destroyed. */
LOMVEX_C_API lomvex_sdk* lomvex_sdk_shared(lomvex_device* device);
/** Forwards application:didFinishLaunchingWithOptions: (`options_json` may be NULL). */
LOMVEX_C_API lomvex_result lomvex_sdk_did_finish_launching(lomvex_sdk* sdk,
                                                           const char* options_json);
/** Forwards a life-cycle event. */
LOMVEX_C_API lomvex_result lomvex_sdk_application_event(lomvex_sdk* sdk, lomvex_app_event event);
/** Forwards a URL the app was asked to open; `handled` (may be NULL) gets whether the SDK took it.
 */
LOMVEX_C_API lomvex_result lomvex_sdk_handle_open_url(lomvex_sdk* sdk, const char* url,
                                                      int* handled);
/** Sets where callbacks arrive; before lomvex_sdk_init: once an initialisation is under way
 *  or has succeeded it changes nothing and returns LOMVEX_ERROR_WRONG_STATE.
 *  The lomvex_sdk_* calls that act (life-cycle, delivery, retry, init, delegate, login,
 *  logout, account change, hide, role, recharge) belong on the main thread, the one that
 *  runs the device: from another they do nothing and return LOMVEX_ERROR_WRONG_THREAD. */
LOMVEX_C_API lomvex_result lomvex_sdk_set_callback_delivery(lomvex_sdk* sdk,
                                                            lomvex_callback_delivery delivery);
/** Runs the queued callbacks on this thread (GAME_QUEUE); `ran` (may be NULL) gets how many. */
LOMVEX_C_API lomvex_result lomvex_sdk_run_callbacks(lomvex_sdk* sdk, size_t* ran);
/** Initialisation retries: `exponential` non-zero for backoff with full jitter between 0
 *  and min(max_delay, base_delay x 2^(failures-1)); `retry_when_network_returns` non-zero
 *  to try at once when the network comes back. The default is every 3 seconds. */
LOMVEX_C_API lomvex_result lomvex_sdk_set_init_retry(lomvex_sdk* sdk, int exponential,
                                                     double base_delay, double max_delay,
                                                     int retry_when_network_returns);
/** sdkInitDelegate: installs `delegate` (copied) and initialises. Once an initialisation is
 *  under way or has succeeded, the SDK keeps the delegate it has: a later call then installs
 *  nothing and returns LOMVEX_ERROR_ALREADY_INITIALISED (lomvex_last_error says why); use
 *  lomvex_sdk_set_delegate to put another delegate in place. A call after a failed attempt
 *  (while the SDK waits to retry) installs `delegate` and tries again at once. */
LOMVEX_C_API lomvex_result lomvex_sdk_init(lomvex_sdk* sdk, const lomvex_delegate* delegate);
/** Puts `delegate` (copied; NULL for none) in place of the one the SDK calls, on purpose:
 *  for a scene reload, where the objects of the old delegate go away. Every callback not
 *  yet delivered, those waiting in the game queue or on the main run loop included, goes
 *  to the new delegate (none: dropped); with LOMVEX_CALLBACKS_AS_SPECIFIED, a callback
 *  already begun on another thread ends with the old one. Does not initialise. */
LOMVEX_C_API lomvex_result lomvex_sdk_set_delegate(lomvex_sdk* sdk,
                                                   const lomvex_delegate* delegate);
/** Installs the optional payment result callback (NULL: none); any time, init or not. It is
 *  called where the delegate's callbacks are (the callback delivery), after on_pay_success
 *  where both come: one terminal outcome per order in a run (a new attempt at an order the
 *  page posts again after a failure has its own), WAITING or REFUSED before it where they
 *  apply. A paid order whose result the game did not get before it was killed is told as
 *  PAID_LATER at the next start: grant goods once per order id. */
LOMVEX_C_API lomvex_result lomvex_sdk_set_payment_result_callback(
    lomvex_sdk* sdk,
    void (*on_payment_result)(void* user_data, const lomvex_payment_result* result),
    void* user_data);
/** Installs the optional exit hook (NULL: none): it runs on the main thread when the player
 *  has confirmed the SDK's exit prompt, just before the process ends with status 0 (right
 *  after the hook returns); the game saves there. The delegate is not told of the exit. */
LOMVEX_C_API lomvex_result lomvex_sdk_set_exit_hook(lomvex_sdk* sdk, void (*hook)(void* user_data),
                                                    void* user_data);
/** Whether initialisation has succeeded (1) or not (0); 0 for NULL. */
LOMVEX_C_API int lomvex_sdk_is_initialised(const lomvex_sdk* sdk);
/** Whether a player is logged in (1) or not (0); 0 for NULL. */
LOMVEX_C_API int lomvex_sdk_is_logged_in(const lomvex_sdk* sdk);
/** sdkLogin, sdkLogout, sdkChangeAccount, sdkHideLogin: LOMVEX_ERROR_NOT_INITIALISED before init
 * succeeded. */
LOMVEX_C_API lomvex_result lomvex_sdk_login(lomvex_sdk* sdk);
LOMVEX_C_API lomvex_result lomvex_sdk_logout(lomvex_sdk* sdk);
LOMVEX_C_API lomvex_result lomvex_sdk_change_account(lomvex_sdk* sdk);
LOMVEX_C_API lomvex_result lomvex_sdk_hide_login(lomvex_sdk* sdk);
/** sdkUploadGameRoleInfo. `role_json`: an object with the role's fields by their names
 *  ("eventName" a signed 64-bit integer; "serverId", "serverName", "roleId", "roleName",
 *  "roleBalance", "roleLevel", "vipLevel", "partyId", "partyName", "roleGender", "rolePower",
 *  "partyRoleId", "partyRoleName", "professionId", "profession", "friendList" strings);
 *  a field left out or null is nil. A field of another type, a number out of its range,
 *  or a string holding a NUL character (\u0000), is LOMVEX_ERROR_INVALID_JSON (never a
 *  wrapped or cut value). */
LOMVEX_C_API lomvex_result lomvex_sdk_upload_role(lomvex_sdk* sdk, const char* role_json);
/* Role report, recharge, logout and account change before a player logged in return
 * LOMVEX_ERROR_NOT_LOGGED_IN; the SDK still does what it does for them then (a log line;
 * for a logout or an account change, the login page comes). */
/** SdkShowRecharge. `order_json`: "goodsID", "goodsName", "cpOrderID", "amount",
 *  "goodsDesc", "extrasParams" strings and "payCount" an integer from 0 to 2147483647;
 *  fields checked as in lomvex_sdk_upload_role. */
LOMVEX_C_API lomvex_result lomvex_sdk_show_recharge(lomvex_sdk* sdk, const char* role_json,
                                                    const char* order_json);

/* ---- Helpers a game's tests and page handlers use ---- */

/** POSTs `body_json` (sent as given) to `url` with the backend client of the device made
 *  by lomvex_device_create; any thread may call it. `done` gets the parsed reply (or the
 *  client's error dictionary) and the transport error (or NULL) on the client's completion
 *  queue. Every accepted post (LOMVEX_OK) hears `done` exactly once: when the device ends
 *  first, from the thread that ends it, with the client's error dictionary {"code": "1000",
 *  "reason": "请求失败"} and the error {"domain": "NSURLErrorDomain", "code": -999,
 *  "description": "cancelled"}. Refused, with nothing sent and `done` never called: a body
 *  that is not JSON (LOMVEX_ERROR_INVALID_JSON), no device (LOMVEX_ERROR_NO_DEVICE), a
 *  device being destroyed (LOMVEX_ERROR_DESTROYED), and a post while 1024 accepted ones
 *  wait for their replies (LOMVEX_ERROR_FAILED: post again once some are answered). */
LOMVEX_C_API lomvex_result lomvex_post_json(const char* url, const char* body_json,
                                            void (*done)(void* user_data, const char* reply_json,
                                                         const char* error_json),
                                            void* user_data);
/** `text` with its percent escapes undone (free with lomvex_free), or NULL when an escape
 *  is invalid. */
LOMVEX_C_API char* lomvex_percent_decode(const char* text);

#ifdef __cplusplus
}
#endif

#endif /* LOMVEX_C_H */
