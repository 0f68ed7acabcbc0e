/* A game written in C99 against lomvex_c.h only: it initialises, reloads its scene (a new
 * delegate), logs a sandbox account in and pays in the App Store, playing the sandbox's
 * login page itself (its page handler calls the sandbox's login and order APIs over HTTP,
 * as the page's script would).
 * Usage: c_game BASE_URL WORK_DIRECTORY */
#include <lomvex/lomvex_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* Shared by the callbacks below, which reach the device and SDK only through these globals, not
   through user_data. */
static lomvex_device* device;
static lomvex_sdk* sdk;
static const char* base;
/* Counters bumped by the delegate callbacks; wait_for polls them to know when a step has finished. */
static int initialised, logins, payments, failures;
/* The scenes whose delegates the SDK called, by the scene number in user_data. */
static int scene_one = 1, scene_two = 2, login_scene, pay_scene;
/* The on_pay_success result, copied with room left for a terminator since the array starts zeroed. */
static char paid[256];

/* Any failed check prints the condition with the library's last error text and ends the process
   with status 1. */
#define CHECK(condition)                                                                \
    do {                                                                                \
        if (!(condition)) {                                                             \
            fprintf(stderr, "c_game: %s:%d: %s (%s)\n", __FILE__, __LINE__, #condition, \
                    lomvex_last_error());                                               \
            exit(1);                                                                    \
        }                                                                               \
    } while (0)

/* `text` as a JSON string literal, into `out` (which has room for `size` bytes). */
static void json_string(const char* text, char* out, size_t size) {
    size_t n = 0;
    out[n++] = '"';
    for (; *text && n + 8 < size; ++text) {
        unsigned char c = (unsigned char)*text;
        if (c == '"' || c == '\\') {
            out[n++] = '\\';
            out[n++] = (char)c;
        } else if (c < 0x20) {
            n += (size_t)sprintf(out + n, "\\u%04x", c);
        } else {
            out[n++] = (char)c;
        }
    }
    out[n++] = '"';
    out[n] = '\0';
}

/* The value of query parameter `key` in `url` (undecoded), into `out`. */
static void query_value(const char* url, const char* key, char* out, size_t size) {
    char pattern[64];
    const char* at;
    size_t n = 0;
    /* The pattern includes the '=', so looking up app_id matches "app_id=" rather than a key that
       only begins with those letters. */
    sprintf(pattern, "%s=", key);
    at = strstr(url, pattern);
    out[0] = '\0';
    if (!at) return;
    /* The value runs to the next '&' or the end of the URL. Example: "?app_id=10001&deviceid=X"
       with key app_id gives 10001; a missing key leaves out empty. */
    for (at += strlen(pattern); *at && *at != '&' && n + 1 < size; ++at) out[n++] = *at;
    out[n] = '\0';
}

/* What the page posts once the backend answered: `method` with the reply as params. */
struct page_post {
    /* Each post carries the bridge method name, the backend's raw reply and the page callback
       name, filled at different times: method and callback when the request is made, reply when it
       answers. */
    char method[64];
    char reply[4096];
    char callback[32];
};

/* Runs on the device's thread through lomvex_device_async; the raw reply is escaped into a JSON
   string, so the page receives params as a string, as the page's own script would send it. */
static void post_to_login_page(void* data) {
    struct page_post* post = (struct page_post*)data;
    char params[8192], body[8400], page[512];
    json_string(post->reply, params, sizeof params);
    sprintf(body, "{\"methodName\":\"%s\",\"params\":%s,\"callback\":\"%s\"}", post->method, params,
            post->callback);
    sprintf(page, "%s/sdktools/login.aspx", base);
    CHECK(lomvex_device_post_to_page(device, page, body) == LOMVEX_OK);
    /* This is the end of a post's life on success; it was allocated in new_post and travels as
       user data through lomvex_post_json and lomvex_device_async. */
    free(post);
}

/* The backend's answer, on the client's thread: the page acts on the main thread. */
static void backend_answered(void* data, const char* reply, const char* error) {
    struct page_post* post = (struct page_post*)data;
    /* An error, or a reply without "status":1, is a refusal; the post is freed here, and nothing
       is sent to the page, so the counter being awaited never moves and wait_for's run ends in an
       error result. */
    if (error || !strstr(reply, "\"status\":1")) {
        fprintf(stderr, "c_game: the backend refused: %s %s\n", reply, error ? error : "");
        free(post);
        return;
    }
    /* The destination was zeroed by calloc and at most size - 1 bytes are copied, so reply stays
       NUL-terminated even when cut. */
    strncpy(post->reply, reply, sizeof post->reply - 1);
    /* Hands the post from the client's thread to the device's thread, where the page is allowed to
       act. */
    lomvex_device_async(device, post_to_login_page, post);
}

/* Zeroed allocation, so reply starts empty and every field is terminated; the caller passes
   ownership on to the request. */
static struct page_post* new_post(const char* method, const char* callback) {
    struct page_post* post = (struct page_post*)calloc(1, sizeof *post);
    strcpy(post->method, method);
    strcpy(post->callback, callback);
    return post;
}

/* Plays the login page's script: on a load of the login page it takes app_id and deviceid from the
   URL and logs the fixed sandbox account in. */
static void page_loaded(void* user_data, const char* url) {
    char app_id[64], device_id[128], body[512], api[512];
    (void)user_data;
    /* Every other page load is ignored. */
    if (!strstr(url, "/sdktools/login.aspx")) return;
    query_value(url, "app_id", app_id, sizeof app_id);
    query_value(url, "deviceid", device_id, sizeof device_id);
    sprintf(body,
            "{\"app_id\":\"%s\",\"deviceid\":\"%s\",\"account\":\"demo\",\"password\":\"demo123\"}",
            app_id, device_id);
    sprintf(api, "%s/sdktools/api/login", base);
    /* A successful answer comes back to the page as sdk_login_success with callback onLoginDone,
       which is what lets the SDK report the login. */
    CHECK(lomvex_post_json(api, body, backend_answered,
                           new_post("sdk_login_success", "onLoginDone")) == LOMVEX_OK);
}

/* Plays the page's recharge script: the SDK's JsShowRecharge call is turned into an order request
   to the sandbox. */
static void page_called(void* user_data, const char* url, const char* function_name,
                        const char* const* arguments, size_t count) {
    char role[2048], recharge[2048], body[8192], api[512];
    char *decoded_role, *decoded_recharge;
    (void)user_data;
    (void)url;
    /* Any other function, or a JsShowRecharge without exactly six arguments, is ignored. */
    if (strcmp(function_name, "JsShowRecharge") != 0 || count != 6) return;
    /* Arguments 4 and 5, the role and the recharge data, arrive percent-encoded; the decoded
       copies are owned by the caller and go back through lomvex_free. */
    decoded_role = lomvex_percent_decode(arguments[4]);
    decoded_recharge = lomvex_percent_decode(arguments[5]);
    CHECK(decoded_role && decoded_recharge);
    /* Escaping them as JSON strings makes gamerole and rechargeData string values in the order
       body, not nested objects. */
    json_string(decoded_role, role, sizeof role);
    json_string(decoded_recharge, recharge, sizeof recharge);
    lomvex_free(decoded_role);
    lomvex_free(decoded_recharge);
    /* The first four arguments go in unescaped as uid, app_id, timestamp and sign, in that order. */
    sprintf(body,
            "{\"uid\":\"%s\",\"app_id\":\"%s\",\"timestamp\":\"%s\",\"sign\":\"%s\",\"gamerole\":%"
            "s,\"rechargeData\":%s}",
            arguments[0], arguments[1], arguments[2], arguments[3], role, recharge);
    sprintf(api, "%s/sdktools/api/order", base);
    /* On success the page receives js_create_order_success_callback with callback onOrder. */
    CHECK(lomvex_post_json(api, body, backend_answered,
                           new_post("js_create_order_success_callback", "onOrder")) == LOMVEX_OK);
}

static void on_init_success(void* user_data) {
    (void)user_data;
    ++initialised;
}
static void on_init_failed(void* user_data, const char* reply, const char* error) {
    (void)user_data;
    fprintf(stderr, "c_game: init failed: %s %s\n", reply, error ? error : "(null)");
    ++failures;
}
static void on_login_success(void* user_data, const char* message) {
    (void)message;
    /* user_data points at the number of the scene whose delegate was installed, so login_scene
       records which delegate the SDK actually called. */
    login_scene = *(int*)user_data;
    ++logins;
}
static void on_pay_success(void* user_data, const char* result) {
    /* Like login_scene, this shows whether the reloaded scene's delegate received the payment. */
    pay_scene = *(int*)user_data;
    strncpy(paid, result, sizeof paid - 1);
    ++payments;
}
/* The payment results, each as "outcome cp_order_id product amount route payments-before". */
static int results;
static char last_result[512];
static void on_payment_result(void* user_data, const lomvex_payment_result* r) {
    /* Confirms the user data given to lomvex_sdk_set_payment_result_callback is handed back
       unchanged. */
    CHECK(user_data == &results);
    /* payments is read at the moment of the record, so the final field shows whether
       on_pay_success had already run. */
    snprintf(last_result, sizeof last_result, "%d %s %s %s %d %d", (int)r->outcome, r->cp_order_id,
             r->product, r->amount, (int)r->route, payments);
    /* Each record must carry a non-empty order_id even though the formatted line leaves it out. */
    CHECK(strlen(r->order_id) > 0);
    ++results;
}

/* Waits, one frame at a time, draining the SDK's callbacks on this (the game's) thread. */
static int frame_until_count;
static int* frame_counter;
/* Game-queue delivery only calls delegates when lomvex_sdk_run_callbacks is called, so every frame
   drains the queue before the counter is read. */
static int frame_done(void* user_data) {
    (void)user_data;
    lomvex_sdk_run_callbacks(sdk, NULL);
    return *frame_counter >= frame_until_count;
}
/* The target goes through globals because frame_done receives NULL as its user data. */
static void wait_for(int* counter, int count) {
    frame_counter = counter;
    frame_until_count = count;
    CHECK(lomvex_device_run_until(device, frame_done, NULL, 20) == LOMVEX_OK);
}

/* Exits 0 after init, a scene reload, login, one paid and one cancelled payment; any failed CHECK
   exits 1, and wrong usage exits 2. */
int main(int argc, char** argv) {
    char bundle[512], data[512], path[600];
    FILE* plist;
    lomvex_delegate delegate, reloaded;
    lomvex_page_handler pages;
    if (argc != 3) {
        fprintf(stderr, "usage: c_game BASE_URL WORK_DIRECTORY\n");
        return 2;
    }
    base = argv[1];

    /* Wrong calls are errors, not crashes. */
    CHECK(lomvex_sdk_shared(NULL) == NULL);
    CHECK(lomvex_sdk_login(NULL) == LOMVEX_ERROR_NULL_ARGUMENT);
    CHECK(lomvex_device_create(NULL, NULL, 0) == NULL);
    CHECK(lomvex_device_run_pending(NULL, NULL) == LOMVEX_ERROR_NULL_ARGUMENT);
    CHECK(strlen(lomvex_result_text(LOMVEX_ERROR_NOT_INITIALISED)) > 0);

    sprintf(bundle, "%s/Game.app", argv[2]);
    sprintf(data, "%s/data", argv[2]);
    /* mkdir results are not checked; a directory left by an earlier run is fine, and fopen below
       is the check that the bundle exists. */
    mkdir(bundle, 0755);
    mkdir(data, 0755);
    sprintf(path, "%s/Info.plist", bundle);
    plist = fopen(path, "w");
    CHECK(plist != NULL);
    /* PyxConfig gives AppId, ClientKey and domain; domain points the SDK at the sandbox given as
       BASE_URL. */
    fprintf(plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
            "version=\"1.0\"><dict><key>PyxConfig</key><dict>"
            "<key>AppId</key><string>10001</string><key>ClientKey</key><string>sandbox-client-key</"
            "string>"
            "<key>domain</key><string>%s</string></dict></dict></plist>\n",
            base);
    fclose(plist);

    device = lomvex_device_create(bundle, data, 0);
    CHECK(device != NULL);
    sdk = lomvex_sdk_shared(device);
    CHECK(sdk != NULL);
    /* Login before init is refused with an error result. */
    CHECK(lomvex_sdk_login(sdk) == LOMVEX_ERROR_NOT_INITIALISED);
    /* Role JSON is checked before init: text that is not JSON and a roleName that is not a string
       are both rejected. */
    CHECK(lomvex_sdk_upload_role(sdk, "not json") == LOMVEX_ERROR_INVALID_JSON);
    CHECK(lomvex_sdk_upload_role(sdk, "{\"roleName\": 7}") == LOMVEX_ERROR_INVALID_JSON);

    /* Zeroing the struct leaves page_loaded and page_called the only callbacks set. */
    memset(&pages, 0, sizeof pages);
    pages.page_loaded = page_loaded;
    pages.page_called = page_called;
    CHECK(lomvex_device_set_page_handler(device, &pages) == LOMVEX_OK);

    memset(&delegate, 0, sizeof delegate);
    delegate.user_data = &scene_one;
    delegate.on_init_success = on_init_success;
    delegate.on_init_failed = on_init_failed;
    delegate.on_login_success = on_login_success;
    delegate.on_pay_success = on_pay_success;
    /* Callbacks are queued for the game, which is why wait_for drains them itself on each frame. */
    CHECK(lomvex_sdk_set_callback_delivery(sdk, LOMVEX_CALLBACKS_GAME_QUEUE) == LOMVEX_OK);
    CHECK(lomvex_sdk_set_payment_result_callback(NULL, on_payment_result, NULL) ==
          LOMVEX_ERROR_NULL_ARGUMENT);
    CHECK(lomvex_sdk_set_payment_result_callback(sdk, on_payment_result, &results) == LOMVEX_OK);
    /* did_finish_launching comes before lomvex_sdk_init here; NULL is passed as its argument. */
    CHECK(lomvex_sdk_did_finish_launching(sdk, NULL) == LOMVEX_OK);
    CHECK(lomvex_sdk_init(sdk, &delegate) == LOMVEX_OK);
    /* Waits until the queued on_init_success has run once. */
    wait_for(&initialised, 1);
    CHECK(lomvex_sdk_is_initialised(sdk));

    /* The scene reloads: init again is refused (the first delegate stays), and
     * lomvex_sdk_set_delegate puts the new scene's delegate in place. */
    reloaded = delegate;
    reloaded.user_data = &scene_two;
    /* The error text names lomvex_sdk_set_delegate, as checked on the next line. */
    CHECK(lomvex_sdk_init(sdk, &reloaded) == LOMVEX_ERROR_ALREADY_INITIALISED);
    CHECK(strstr(lomvex_last_error(), "lomvex_sdk_set_delegate") != NULL);
    CHECK(lomvex_sdk_set_delegate(sdk, &reloaded) == LOMVEX_OK);

    CHECK(lomvex_sdk_login(sdk) == LOMVEX_OK);
    wait_for(&logins, 1);
    CHECK(lomvex_sdk_is_logged_in(sdk));
    /* The login came through the reloaded delegate, not the first one. */
    CHECK(login_scene == scene_two);

    /* The role is uploaded before lomvex_sdk_show_recharge. */
    CHECK(lomvex_sdk_upload_role(
              sdk,
              "{\"eventName\":1,\"serverId\":\"s1\",\"roleId\":\"r-1\",\"roleName\":\"C Fox\"}") ==
          LOMVEX_OK);
    CHECK(lomvex_sdk_show_recharge(
              sdk, "{\"serverId\":\"s1\",\"roleId\":\"r-1\"}",
              "{\"goodsID\":\"gift.6\",\"goodsName\":\"6 gems\",\"cpOrderID\":\"C-1\","
              "\"amount\":\"6\",\"payCount\":1}") == LOMVEX_OK);
    /* The page_called handler turns the recharge into an order, and the default next payment
       outcome lets on_pay_success fire. */
    wait_for(&payments, 1);
    CHECK(strcmp(paid, "\"\xe6\x94\xaf\xe4\xbb\x98\xe6\x88\x90\xe5\x8a\x9f\"") ==
          0); /* "支付成功" */
    CHECK(pay_scene == scene_two);
    CHECK(failures == 0);
    /* Its result record comes after on_pay_success. */
    wait_for(&results, 1);
    /* Fields: outcome 0, cp order C-1, the product identifier the goodsID gift.6 maps to, amount
       6, route 0, and 1 payment already counted before the record. */
    CHECK(strcmp(last_result, "0 C-1 com.fenrow.brassvale.gift.tier6 6 0 1") == 0);

    /* The player cancels the next payment: no on_pay_success, one record that says so. */
    CHECK(lomvex_device_set_next_payment_outcome(device, LOMVEX_PAYMENT_CANCELLED, NULL) ==
          LOMVEX_OK);
    CHECK(lomvex_sdk_show_recharge(
              sdk, "{\"serverId\":\"s1\",\"roleId\":\"r-1\"}",
              "{\"goodsID\":\"gift.6\",\"goodsName\":\"6 gems\",\"cpOrderID\":\"C-2\","
              "\"amount\":\"6\",\"payCount\":1}") == LOMVEX_OK);
    wait_for(&results, 2);
    /* The cancelled record shows outcome 2 with the same product, and payments is still 1 when it
       is written. */
    CHECK(strcmp(last_result, "2 C-2 com.fenrow.brassvale.gift.tier6 6 0 1") == 0);
    CHECK(payments == 1);

    lomvex_device_destroy(device);
    /* The handle outlives the device: a call on it, or a second destroy, is an error result. */
    CHECK(lomvex_device_run_pending(device, NULL) == LOMVEX_ERROR_DESTROYED);
    CHECK(lomvex_sdk_login(sdk) == LOMVEX_ERROR_DESTROYED);
    /* A second destroy on the same handle must be harmless, since the process goes on to print and
       exit 0. */
    lomvex_device_destroy(device);
    printf("c_game: initialised, logged in and paid through %s\n", base);
    return 0;
}
