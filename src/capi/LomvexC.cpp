// The C interface over the C++ API: handles, JSON text, function pointers, error results.
#include "lomvex/lomvex_c.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lomvex/GameRecords.h"
#include "lomvex/PyxNetWork.h"
#include "lomvex/PyxSDKManager.h"
#include "lomvex/headless/Device.h"
#include "platform/ProcessContext.h"
#include "web/JavaScript.h"
#include "web/PercentEncoding.h"

using lomvex::Json;

struct lomvex_sdk {
    std::shared_ptr<lomvex::PyxSDKManager> manager;
};

struct lomvex_device {
    std::unique_ptr<lomvex::headless::Device> device;
    lomvex_sdk sdk;
};

namespace {

thread_local std::string lastError;

lomvex_result fail(lomvex_result result, std::string text) {
    lastError = std::move(text);
    return result;
}

char* copyText(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dumpError(const std::optional<lomvex::Error>& error) {
    if (!error) return {};
    return dumpJson(Json{{"domain", error->domain}, {"code", error->code}, {"description", error->description}});
}

// The game delegate over the C callbacks.
class CDelegate final : public lomvex::PyxSDKDelegate {
public:
    explicit CDelegate(const lomvex_delegate& d) : d_(d) {}
    void OnInitSuccess() override {
        if (d_.on_init_success) d_.on_init_success(d_.user_data);
    }
    void OnInitFailed(const Json& reply, const std::optional<lomvex::Error>& error) override {
        if (!d_.on_init_failed) return;
        const std::string text = dumpJson(reply), failure = dumpError(error);
        d_.on_init_failed(d_.user_data, text.c_str(), error ? failure.c_str() : nullptr);
    }
    void OnLoginSuccess(const Json& message) override { call(d_.on_login_success, message); }
    void OnLoginFailed(const Json& message) override { call(d_.on_login_failed, message); }
    void OnPaySuccess(const Json& result) override { call(d_.on_pay_success, result); }
    void OnLogoutSuccess() override {
        if (d_.on_logout_success) d_.on_logout_success(d_.user_data);
    }
    void OnChangeAccount() override {
        if (d_.on_change_account) d_.on_change_account(d_.user_data);
    }

private:
    void call(void (*callback)(void*, const char*), const Json& value) {
        if (!callback) return;
        const std::string text = dumpJson(value);
        callback(d_.user_data, text.c_str());
    }
    lomvex_delegate d_;
};

// The headless pages as the C page handler sees them.
class CPageDriver final : public lomvex::headless::PageDriver {
public:
    explicit CPageDriver(const lomvex_page_handler& h) : h_(h) {}
    void pageDidLoad(lomvex::headless::WebPage& page, const std::string& url) override {
        page.finishLoad();
        if (h_.page_loaded) h_.page_loaded(h_.user_data, url.c_str());
    }
    void pageDidEvaluate(lomvex::headless::WebPage& page, const std::string& script) override {
        std::string name;
        std::vector<std::string> arguments;
        if (!h_.page_called || !lomvex::parsePageCall(script, name, arguments)) return;
        std::vector<const char*> pointers;
        for (const auto& argument : arguments) pointers.push_back(argument.c_str());
        const std::string url = page.url();
        h_.page_called(h_.user_data, url.c_str(), name.c_str(), pointers.data(), pointers.size());
    }

private:
    lomvex_page_handler h_;
};

// Reads a JSON object argument; nullopt (with the error set) when it is not one.
std::optional<Json> objectArgument(const char* text, const char* what) {
    if (!text) {
        fail(LOMVEX_ERROR_NULL_ARGUMENT, std::string(what) + " is NULL");
        return std::nullopt;
    }
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        fail(LOMVEX_ERROR_INVALID_JSON, std::string(what) + " is not a JSON object");
        return std::nullopt;
    }
    return value;
}

// A record's string field: left out or null is nil, a string is itself, anything else is
// an error.
bool stringField(const Json& object, const char* key, lomvex::OptString& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) {
        lastError = std::string("\"") + key + "\" must be a string";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

// Fills `target` from a JSON object: each text field through its setter (absent or null
// leaves nil), then the one integer field; a field of the wrong type fails with lastError.
template <typename T, size_t N, typename Int>
bool fillFromJson(const Json& object, T& target,
                  const std::pair<const char*, void (T::*)(lomvex::OptString)> (&fields)[N],
                  const char* integerKey, void (T::*setInteger)(Int)) {
    for (const auto& [key, setter] : fields) {
        lomvex::OptString value;
        if (!stringField(object, key, value)) return false;
        (target.*setter)(std::move(value));
    }
    if (auto it = object.find(integerKey); it != object.end() && !it->is_null()) {
        if (!it->is_number_integer()) {
            lastError = std::string("\"") + integerKey + "\" must be an integer";
            return false;
        }
        (target.*setInteger)(it->get<Int>());
    }
    return true;
}

bool roleFromJson(const Json& object, lomvex::GameRoleData& role) {
    using Setter = void (lomvex::GameRoleData::*)(lomvex::OptString);
    const std::pair<const char*, Setter> fields[] = {
        {"serverId", &lomvex::GameRoleData::setServerId},       {"serverName", &lomvex::GameRoleData::setServerName},
        {"roleId", &lomvex::GameRoleData::setRoleId},           {"roleName", &lomvex::GameRoleData::setRoleName},
        {"roleBalance", &lomvex::GameRoleData::setRoleBalance}, {"roleLevel", &lomvex::GameRoleData::setRoleLevel},
        {"vipLevel", &lomvex::GameRoleData::setVipLevel},       {"partyId", &lomvex::GameRoleData::setPartyId},
        {"partyName", &lomvex::GameRoleData::setPartyName},     {"roleGender", &lomvex::GameRoleData::setRoleGender},
        {"rolePower", &lomvex::GameRoleData::setRolePower},     {"partyRoleId", &lomvex::GameRoleData::setPartyRoleId},
        {"partyRoleName", &lomvex::GameRoleData::setPartyRoleName},
        {"professionId", &lomvex::GameRoleData::setProfessionId}, {"profession", &lomvex::GameRoleData::setProfession},
        {"friendList", &lomvex::GameRoleData::setFriendList},
    };
    return fillFromJson(object, role, fields, "eventName", &lomvex::GameRoleData::setEventName);
}

bool orderFromJson(const Json& object, lomvex::OrderInfo& order) {
    using Setter = void (lomvex::OrderInfo::*)(lomvex::OptString);
    const std::pair<const char*, Setter> fields[] = {
        {"goodsID", &lomvex::OrderInfo::setGoodsID},       {"goodsName", &lomvex::OrderInfo::setGoodsName},
        {"cpOrderID", &lomvex::OrderInfo::setCpOrderID},   {"amount", &lomvex::OrderInfo::setAmount},
        {"goodsDesc", &lomvex::OrderInfo::setGoodsDesc},   {"extrasParams", &lomvex::OrderInfo::setExtrasParams},
    };
    return fillFromJson(object, order, fields, "payCount", &lomvex::OrderInfo::setPayCount);
}

lomvex_result needSdk(const lomvex_sdk* sdk) {
    if (!sdk || !sdk->manager) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the SDK handle is NULL");
    if (!lomvex::ProcessContext::hasCurrent()) return fail(LOMVEX_ERROR_NO_DEVICE, "no device exists");
    return LOMVEX_OK;
}

lomvex_result needInitialised(const lomvex_sdk* sdk) {
    if (lomvex_result r = needSdk(sdk); r != LOMVEX_OK) return r;
    if (!sdk->manager->isInitSuccess())
        return fail(LOMVEX_ERROR_NOT_INITIALISED, "the SDK is not initialised; call lomvex_sdk_init first");
    return LOMVEX_OK;
}

}  // namespace

extern "C" {

const char* lomvex_result_text(lomvex_result result) {
    switch (result) {
        case LOMVEX_OK: return "ok";
        case LOMVEX_ERROR_NULL_ARGUMENT: return "a required argument is NULL";
        case LOMVEX_ERROR_NO_DEVICE: return "no device exists";
        case LOMVEX_ERROR_NOT_INITIALISED: return "the SDK is not initialised";
        case LOMVEX_ERROR_INVALID_JSON: return "a JSON argument is not valid";
        case LOMVEX_ERROR_NOT_FOUND: return "not found";
        case LOMVEX_ERROR_TIMEOUT: return "timed out";
        case LOMVEX_ERROR_FAILED: return "failed";
    }
    return "unknown result";
}

const char* lomvex_last_error(void) { return lastError.c_str(); }

void lomvex_free(char* text) { std::free(text); }

lomvex_device* lomvex_device_create(const char* bundle_directory, const char* data_directory, int virtual_clock) {
    if (!bundle_directory || !data_directory) {
        fail(LOMVEX_ERROR_NULL_ARGUMENT, "the bundle and data directories are required");
        return nullptr;
    }
    lomvex::headless::DeviceOptions options;
    options.bundleDirectory = bundle_directory;
    options.dataDirectory = data_directory;
    options.virtualClock = virtual_clock != 0;
    auto* handle = new lomvex_device;
    handle->device = std::make_unique<lomvex::headless::Device>(options);
    handle->sdk.manager = lomvex::PyxSDKManager::sharedInstance();
    return handle;
}

void lomvex_device_destroy(lomvex_device* device) {
    if (!device) return;
    device->sdk.manager.reset();
    delete device;
}

#define LOMVEX_NEED_DEVICE(d) \
    if (!(d) || !(d)->device) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the device handle is NULL")

lomvex_result lomvex_device_run_pending(lomvex_device* device, size_t* ran) {
    LOMVEX_NEED_DEVICE(device);
    const size_t count = device->device->runPending();
    if (ran) *ran = count;
    return LOMVEX_OK;
}

lomvex_result lomvex_device_run_for(lomvex_device* device, double seconds) {
    LOMVEX_NEED_DEVICE(device);
    device->device->runUntil([] { return false; }, seconds > 0 ? seconds : 0);
    return LOMVEX_OK;
}

lomvex_result lomvex_device_run_until(lomvex_device* device, int (*done)(void*), void* user_data,
                                      double timeout_seconds) {
    LOMVEX_NEED_DEVICE(device);
    if (!done) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the done function is NULL");
    return device->device->runUntil([&] { return done(user_data) != 0; }, timeout_seconds)
               ? LOMVEX_OK
               : fail(LOMVEX_ERROR_TIMEOUT, "not done within the time given");
}

lomvex_result lomvex_device_advance(lomvex_device* device, double seconds) {
    LOMVEX_NEED_DEVICE(device);
    device->device->advance(seconds);
    return LOMVEX_OK;
}

lomvex_result lomvex_device_async(lomvex_device* device, void (*task)(void*), void* user_data) {
    LOMVEX_NEED_DEVICE(device);
    if (!task) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the task is NULL");
    device->device->async([task, user_data] { task(user_data); });
    return LOMVEX_OK;
}

lomvex_result lomvex_device_set_page_handler(lomvex_device* device, const lomvex_page_handler* handler) {
    LOMVEX_NEED_DEVICE(device);
    device->device->setPageDriver(handler ? std::make_shared<CPageDriver>(*handler) : nullptr);
    return LOMVEX_OK;
}

lomvex_result lomvex_device_post_to_page(lomvex_device* device, const char* url_prefix, const char* body) {
    LOMVEX_NEED_DEVICE(device);
    if (!url_prefix || !body) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the page address and the body are required");
    return device->device->postToPage(url_prefix, body)
               ? LOMVEX_OK
               : fail(LOMVEX_ERROR_NOT_FOUND, std::string("no page at ") + url_prefix);
}

lomvex_result lomvex_device_tap(lomvex_device* device, const char* class_name) {
    LOMVEX_NEED_DEVICE(device);
    if (!class_name) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the class name is NULL");
    return device->device->tap(class_name) ? LOMVEX_OK
                                           : fail(LOMVEX_ERROR_NOT_FOUND, std::string("no visible ") + class_name);
}

lomvex_result lomvex_device_choose_alert_action(lomvex_device* device, const char* title) {
    LOMVEX_NEED_DEVICE(device);
    if (!title) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the title is NULL");
    return device->device->chooseAlertAction(title)
               ? LOMVEX_OK
               : fail(LOMVEX_ERROR_NOT_FOUND, std::string("no alert action titled ") + title);
}

lomvex_result lomvex_device_install_app(lomvex_device* device, const char* scheme) {
    LOMVEX_NEED_DEVICE(device);
    if (!scheme) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the scheme is NULL");
    device->device->installApp(scheme);
    return LOMVEX_OK;
}

char* lomvex_device_opened_urls(lomvex_device* device) {
    if (!device || !device->device) return nullptr;
    return copyText(dumpJson(Json(device->device->openedURLs())));
}

char* lomvex_device_describe_views(lomvex_device* device) {
    if (!device || !device->device) return nullptr;
    return copyText(device->device->describeViewTree());
}

lomvex_result lomvex_device_set_next_payment_outcome(lomvex_device* device,
                                                     lomvex_payment_outcome outcome,
                                                     const char* failure_description) {
    LOMVEX_NEED_DEVICE(device);
    lomvex::headless::PaymentOutcome chosen;
    switch (outcome) {
        case LOMVEX_PAYMENT_PURCHASED:
            chosen = lomvex::headless::PaymentOutcome::Purchased;
            break;
        case LOMVEX_PAYMENT_FAILED:
            chosen = lomvex::headless::PaymentOutcome::Failed;
            break;
        case LOMVEX_PAYMENT_CANCELLED:
            chosen = lomvex::headless::PaymentOutcome::Cancelled;
            break;
        case LOMVEX_PAYMENT_DEFERRED:
            chosen = lomvex::headless::PaymentOutcome::Deferred;
            break;
        default:
            return fail(LOMVEX_ERROR_FAILED, "unknown payment outcome");
    }
    if (failure_description)
        device->device->setNextPaymentOutcome(chosen, failure_description);
    else
        device->device->setNextPaymentOutcome(chosen);
    return LOMVEX_OK;
}

lomvex_result lomvex_device_approve_deferred_payments(lomvex_device* device) {
    LOMVEX_NEED_DEVICE(device);
    device->device->approveDeferredPayments();
    return LOMVEX_OK;
}

lomvex_result lomvex_device_decline_deferred_payments(lomvex_device* device,
                                                      const char* description) {
    LOMVEX_NEED_DEVICE(device);
    if (description)
        device->device->declineDeferredPayments(description);
    else
        device->device->declineDeferredPayments();
    return LOMVEX_OK;
}

char* lomvex_device_unfinished_transactions(lomvex_device* device) {
    if (!device || !device->device) return nullptr;
    Json list = Json::array();
    for (const auto& t : device->device->unfinishedTransactions())
        list.push_back({{"identifier", t.identifier},
                        {"productIdentifier", t.productIdentifier},
                        {"state", t.state},
                        {"applicationUsername", t.applicationUsername}});
    return copyText(dumpJson(list));
}

lomvex_sdk* lomvex_sdk_shared(lomvex_device* device) { return device && device->device ? &device->sdk : nullptr; }

lomvex_result lomvex_sdk_did_finish_launching(lomvex_sdk* sdk, const char* options_json) {
    if (lomvex_result r = needSdk(sdk); r != LOMVEX_OK) return r;
    Json options = Json::object();
    if (options_json) {
        options = Json::parse(options_json, nullptr, false);
        if (options.is_discarded()) return fail(LOMVEX_ERROR_INVALID_JSON, "the launch options are not JSON");
    }
    sdk->manager->didFinishLaunchingWithOptions(&lomvex::ProcessContext::current().application(), options);
    return LOMVEX_OK;
}

lomvex_result lomvex_sdk_application_event(lomvex_sdk* sdk, lomvex_app_event event) {
    if (lomvex_result r = needSdk(sdk); r != LOMVEX_OK) return r;
    auto* application = &lomvex::ProcessContext::current().application();
    switch (event) {
        case LOMVEX_APP_WILL_RESIGN_ACTIVE: sdk->manager->applicationWillResignActive(application); break;
        case LOMVEX_APP_DID_ENTER_BACKGROUND: sdk->manager->applicationDidEnterBackground(application); break;
        case LOMVEX_APP_WILL_ENTER_FOREGROUND: sdk->manager->applicationWillEnterForeground(application); break;
        case LOMVEX_APP_DID_BECOME_ACTIVE: sdk->manager->applicationDidBecomeActive(application); break;
        case LOMVEX_APP_WILL_TERMINATE: sdk->manager->applicationWillTerminate(application); break;
        default: return fail(LOMVEX_ERROR_FAILED, "unknown application event");
    }
    return LOMVEX_OK;
}

lomvex_result lomvex_sdk_handle_open_url(lomvex_sdk* sdk, const char* url, int* handled) {
    if (lomvex_result r = needSdk(sdk); r != LOMVEX_OK) return r;
    if (!url) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the URL is NULL");
    const bool took = sdk->manager->handleOpenURL(&lomvex::ProcessContext::current().application(), url);
    if (handled) *handled = took ? 1 : 0;
    return LOMVEX_OK;
}

lomvex_result lomvex_sdk_set_callback_delivery(lomvex_sdk* sdk, lomvex_callback_delivery delivery) {
    if (lomvex_result r = needSdk(sdk); r != LOMVEX_OK) return r;
    switch (delivery) {
        case LOMVEX_CALLBACKS_AS_SPECIFIED: sdk->manager->setCallbackDelivery(lomvex::CallbackDelivery::AsSpecified); break;
        case LOMVEX_CALLBACKS_GAME_QUEUE: sdk->manager->setCallbackDelivery(lomvex::CallbackDelivery::GameQueue); break;
        case LOMVEX_CALLBACKS_MAIN_RUN_LOOP: sdk->manager->setCallbackDelivery(lomvex::CallbackDelivery::MainRunLoop); break;
        default: return fail(LOMVEX_ERROR_FAILED, "unknown callback delivery");
    }
    return LOMVEX_OK;
}

lomvex_result lomvex_sdk_run_callbacks(lomvex_sdk* sdk, size_t* ran) {
    if (lomvex_result r = needSdk(sdk); r != LOMVEX_OK) return r;
    const size_t count = sdk->manager->runCallbacks();
    if (ran) *ran = count;
    return LOMVEX_OK;
}

lomvex_result lomvex_sdk_set_init_retry(lomvex_sdk* sdk, int exponential, double base_delay, double max_delay,
                                        int retry_when_network_returns) {
    if (lomvex_result r = needSdk(sdk); r != LOMVEX_OK) return r;
    if (!(base_delay >= 0) || !(max_delay >= 0)) return fail(LOMVEX_ERROR_FAILED, "delays must be 0 or more");
    lomvex::InitRetryPolicy policy;
    policy.kind = exponential ? lomvex::InitRetryPolicy::Kind::ExponentialBackoff : lomvex::InitRetryPolicy::Kind::Fixed;
    policy.baseDelay = base_delay;
    policy.maxDelay = max_delay;
    policy.retryWhenNetworkReturns = retry_when_network_returns != 0;
    sdk->manager->setInitRetryPolicy(policy);
    return LOMVEX_OK;
}

lomvex_result lomvex_sdk_init(lomvex_sdk* sdk, const lomvex_delegate* delegate) {
    if (lomvex_result r = needSdk(sdk); r != LOMVEX_OK) return r;
    if (!delegate) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the delegate is NULL");
    sdk->manager->sdkInitDelegate(std::make_shared<CDelegate>(*delegate));
    return LOMVEX_OK;
}

int lomvex_sdk_is_initialised(const lomvex_sdk* sdk) { return sdk && sdk->manager && sdk->manager->isInitSuccess(); }
int lomvex_sdk_is_logged_in(const lomvex_sdk* sdk) { return sdk && sdk->manager && sdk->manager->isLoginSuccess(); }

lomvex_result lomvex_sdk_login(lomvex_sdk* sdk) {
    if (lomvex_result r = needInitialised(sdk); r != LOMVEX_OK) return r;
    sdk->manager->sdkLogin();
    return LOMVEX_OK;
}

lomvex_result lomvex_sdk_logout(lomvex_sdk* sdk) {
    if (lomvex_result r = needInitialised(sdk); r != LOMVEX_OK) return r;
    sdk->manager->sdkLogout();
    return LOMVEX_OK;
}

lomvex_result lomvex_sdk_change_account(lomvex_sdk* sdk) {
    if (lomvex_result r = needInitialised(sdk); r != LOMVEX_OK) return r;
    sdk->manager->sdkChangeAccount();
    return LOMVEX_OK;
}

lomvex_result lomvex_sdk_hide_login(lomvex_sdk* sdk) {
    if (lomvex_result r = needInitialised(sdk); r != LOMVEX_OK) return r;
    sdk->manager->sdkHideLogin();
    return LOMVEX_OK;
}

lomvex_result lomvex_sdk_upload_role(lomvex_sdk* sdk, const char* role_json) {
    if (lomvex_result r = needSdk(sdk); r != LOMVEX_OK) return r;
    auto object = objectArgument(role_json, "the role");
    if (!object) return role_json ? LOMVEX_ERROR_INVALID_JSON : LOMVEX_ERROR_NULL_ARGUMENT;
    lomvex::GameRoleData role;
    if (!roleFromJson(*object, role)) return LOMVEX_ERROR_INVALID_JSON;
    if (lomvex_result r = needInitialised(sdk); r != LOMVEX_OK) return r;
    sdk->manager->sdkUploadGameRoleInfo(role);
    return LOMVEX_OK;
}

lomvex_result lomvex_sdk_show_recharge(lomvex_sdk* sdk, const char* role_json, const char* order_json) {
    if (lomvex_result r = needSdk(sdk); r != LOMVEX_OK) return r;
    auto roleObject = objectArgument(role_json, "the role");
    if (!roleObject) return role_json ? LOMVEX_ERROR_INVALID_JSON : LOMVEX_ERROR_NULL_ARGUMENT;
    auto orderObject = objectArgument(order_json, "the order");
    if (!orderObject) return order_json ? LOMVEX_ERROR_INVALID_JSON : LOMVEX_ERROR_NULL_ARGUMENT;
    lomvex::GameRoleData role;
    lomvex::OrderInfo order;
    if (!roleFromJson(*roleObject, role) || !orderFromJson(*orderObject, order)) return LOMVEX_ERROR_INVALID_JSON;
    if (lomvex_result r = needInitialised(sdk); r != LOMVEX_OK) return r;
    sdk->manager->SdkShowRecharge(role, order);
    return LOMVEX_OK;
}

lomvex_result lomvex_post_json(const char* url, const char* body_json, void (*done)(void*, const char*, const char*),
                               void* user_data) {
    if (!url || !body_json || !done) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the URL, body and done function are required");
    if (!lomvex::ProcessContext::hasCurrent()) return fail(LOMVEX_ERROR_NO_DEVICE, "no device exists");
    lomvex::PyxNetWork::postWithUrlString(url, body_json, "application/json",
                                          [done, user_data](const Json& reply, const std::optional<lomvex::Error>& error) {
                                              const std::string text = dumpJson(reply), failure = dumpError(error);
                                              done(user_data, text.c_str(), error ? failure.c_str() : nullptr);
                                          });
    return LOMVEX_OK;
}

char* lomvex_percent_decode(const char* text) {
    if (!text) return nullptr;
    auto decoded = lomvex::percentDecode(text);
    return decoded ? copyText(*decoded) : nullptr;
}

}  // extern "C"
