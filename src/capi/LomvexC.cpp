// The C interface over the C++ API: handles, JSON text, function pointers, error results.
#include "lomvex/lomvex_c.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "lomvex/GameRecords.h"
#include "lomvex/PyxNetWork.h"
#include "lomvex/PyxSDKManager.h"
#include "lomvex/headless/Device.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/JavaScript.h"
#include "platform/foundation/JsonUtil.h"
#include "platform/foundation/PercentEncoding.h"

using lomvex::Json;

// The game's payment result callback, shared by every delegate the C game installs.
struct PaymentResultSlot {
    std::mutex mutex;
    void (*callback)(void*, const lomvex_payment_result*) = nullptr;
    void* userData = nullptr;
};

struct lomvex_sdk {
    lomvex_device* owner = nullptr;  // the device whose SDK this is
    std::shared_ptr<lomvex::PyxSDKManager> manager;
    std::shared_ptr<PaymentResultSlot> paymentResults = std::make_shared<PaymentResultSlot>();
};

// A lomvex_post_json that was accepted: its `done` is called once, with the reply, or
// with the cancellation when the device ends first.
struct PendingPost {
    void (*done)(void* user_data, const char* reply_json, const char* error_json);
    void* userData;
    std::atomic<bool> answered{false};
    // True for the one caller that gets to call `done`.
    bool claim() { return !answered.exchange(true); }
};

// A device handle outlives its device: destroying ends the device and leaves the handle
// (a few bytes, never freed) marked, so that a call on it afterwards, or a second destroy,
// is an error result and not freed memory. While calls into the device run (a callback
// is on the stack), destroying only marks it; the last of those calls to return on the
// main thread ends it. The calls that only hand work over (posting a task or a request,
// from any thread) never run the game's code: the device's end waits for them instead.
struct lomvex_device {
    std::mutex mutex;                                  // guards the fields below
    std::condition_variable handedOver;                // quickCalls went down to 0
    std::unique_ptr<lomvex::headless::Device> device;  // null once ended
    lomvex::RunLoop* loop = nullptr;                   // the device's main run loop, while it lives
    size_t calls = 0;                                  // calls into the device running now
    size_t quickCalls = 0;                             // calls handing work over, running now
    std::unordered_set<std::shared_ptr<PendingPost>> posts;  // accepted and not yet answered
    std::atomic<bool> destroying{false};                     // lomvex_device_destroy was called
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

std::string dumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dumpError(const std::optional<lomvex::Error>& error) {
    if (!error) return {};
    return dumpJson(Json{
        {"domain", error->domain}, {"code", error->code}, {"description", error->description}});
}

// Every handle made, kept for the life of the process (see lomvex_device).
std::mutex& handlesMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::vector<lomvex_device*>& handles() {
    static auto* all = new std::vector<lomvex_device*>;
    return *all;
}
// The handle of the device made last (lomvex_post_json's), until that device ends.
std::atomic<lomvex_device*> currentHandle{nullptr};

// Posts a device accepts and has not answered, at most: a peer that never answers, or a
// game posting in a loop, holds this many transfers, not an unbounded number.
constexpr size_t kMaxPendingPosts = 1024;

// What `done` gets for a post the device's end cut off: the backend client's answer to a
// transfer cancelled before its reply (the URL session's code for a cancelled task).
void answerCancelled(const PendingPost& post) {
    const std::string reply = dumpJson(lomvex::PyxNetWork::errorDictionary("1000", "请求失败"));
    const std::string error = dumpError(lomvex::Error{"NSURLErrorDomain", -999, "cancelled"});
    post.done(post.userData, reply.c_str(), error.c_str());
}

// Ends a device marked for destruction, on the main thread with no call into it running:
// once the calls handing work over have returned (none starts any more), the SDK handle's
// manager first, then the device, outside the lock so that a completion still running on
// a transfer thread (the device's end waits for it) can make a call meanwhile, which is
// refused. Then the posts that got no answer hear the cancellation, here.
void endDevice(lomvex_device& handle, std::unique_lock<std::mutex>& lock) {
    handle.handedOver.wait(lock, [&] { return handle.quickCalls == 0; });
    auto manager = std::move(handle.sdk.manager);
    auto device = std::move(handle.device);
    handle.loop = nullptr;
    lomvex_device* self = &handle;
    currentHandle.compare_exchange_strong(self, nullptr);
    lock.unlock();
    manager.reset();
    device.reset();
    lock.lock();
    auto unanswered = std::move(handle.posts);
    handle.posts.clear();
    lock.unlock();
    for (const auto& post : unanswered)
        if (post->claim()) answerCancelled(*post);
}

// Whether a marked device can end now, here (its lock held).
bool canEnd(const lomvex_device& handle) {
    return handle.destroying && handle.device && handle.calls == 0 &&
           handle.loop->isCurrentThread();
}

// A call into a device, from entry to return. A device destroyed meanwhile (by a callback
// the call runs, or on another thread) ends when the call returns, if it is the last one
// running and on the main thread; otherwise at the main thread's next call. A call made
// once the device is marked is refused.
class DeviceCall {
public:
    explicit DeviceCall(lomvex_device* handle) : handle_(handle) {
        if (!handle) {
            result_ = fail(LOMVEX_ERROR_NULL_ARGUMENT, "the device handle is NULL");
            return;
        }
        std::unique_lock lock(handle->mutex);
        if (handle->destroying) {
            if (canEnd(*handle)) endDevice(*handle, lock);
            result_ = fail(LOMVEX_ERROR_DESTROYED, "the device was destroyed");
            return;
        }
        ++handle->calls;
        device_ = handle->device.get();
    }
    ~DeviceCall() {
        if (!device_) return;
        std::unique_lock lock(handle_->mutex);
        --handle_->calls;
        if (canEnd(*handle_)) endDevice(*handle_, lock);
    }
    DeviceCall(const DeviceCall&) = delete;
    DeviceCall& operator=(const DeviceCall&) = delete;

    // Whether the call may go on; when not, result() says why.
    explicit operator bool() const { return device_ != nullptr; }
    lomvex_result result() const { return result_; }
    lomvex::headless::Device* operator->() const { return device_; }
    // What the call returns once its work is done: `result`, or LOMVEX_ERROR_DESTROYED
    // when the device was destroyed during it (the handle is then of no further use).
    lomvex_result end(lomvex_result result) const {
        if (handle_->destroying)
            return fail(LOMVEX_ERROR_DESTROYED, "the device was destroyed during the call");
        return result;
    }

private:
    lomvex_device* handle_;
    lomvex::headless::Device* device_ = nullptr;
    lomvex_result result_ = LOMVEX_OK;
};

// A call that only hands work to the device (a task for its main thread, a request for its
// backend client), from any thread. It runs none of the game's code, so a device destroyed
// meanwhile ends once it returns (see endDevice) instead of being put off. A call made once
// the device is marked is refused.
class QuickCall {
public:
    explicit QuickCall(lomvex_device* handle) : handle_(handle) {
        if (!handle) {
            result_ = fail(LOMVEX_ERROR_NULL_ARGUMENT, "the device handle is NULL");
            return;
        }
        std::unique_lock lock(handle->mutex);
        if (handle->destroying) {
            if (canEnd(*handle)) endDevice(*handle, lock);
            result_ = fail(LOMVEX_ERROR_DESTROYED, "the device was destroyed");
            return;
        }
        ++handle->quickCalls;
        device_ = handle->device.get();
    }
    ~QuickCall() {
        if (!device_) return;
        std::lock_guard lock(handle_->mutex);
        if (--handle_->quickCalls == 0) handle_->handedOver.notify_all();
    }
    QuickCall(const QuickCall&) = delete;
    QuickCall& operator=(const QuickCall&) = delete;

    explicit operator bool() const { return device_ != nullptr; }
    lomvex_result result() const { return result_; }
    lomvex::headless::Device* operator->() const { return device_; }

private:
    lomvex_device* handle_;
    lomvex::headless::Device* device_ = nullptr;
    lomvex_result result_ = LOMVEX_OK;
};

// The game delegate over the C callbacks.
class CDelegate final : public lomvex::PyxSDKDelegate {
public:
    CDelegate(const lomvex_delegate& d, std::shared_ptr<PaymentResultSlot> results)
        : d_(d), results_(std::move(results)) {}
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
    void OnPaymentResult(const lomvex::PaymentResult& r) override {
        void (*callback)(void*, const lomvex_payment_result*) = nullptr;
        void* userData = nullptr;
        {
            std::lock_guard lock(results_->mutex);
            callback = results_->callback;
            userData = results_->userData;
        }
        if (!callback) return;
        using Outcome = lomvex::PaymentResult::Outcome;
        lomvex_payment_result_outcome outcome = LOMVEX_OUTCOME_FAILED;
        switch (r.outcome) {
            case Outcome::Paid:
                outcome = LOMVEX_OUTCOME_PAID;
                break;
            case Outcome::PaidLater:
                outcome = LOMVEX_OUTCOME_PAID_LATER;
                break;
            case Outcome::Cancelled:
                outcome = LOMVEX_OUTCOME_CANCELLED;
                break;
            case Outcome::Failed:
                outcome = LOMVEX_OUTCOME_FAILED;
                break;
            case Outcome::Declined:
                outcome = LOMVEX_OUTCOME_DECLINED;
                break;
            case Outcome::Waiting:
                outcome = LOMVEX_OUTCOME_WAITING;
                break;
            case Outcome::Refused:
                outcome = LOMVEX_OUTCOME_REFUSED;
                break;
        }
        // Texts with a NUL inside end there for C; the record is never cut otherwise.
        const lomvex_payment_result result{r.cpOrderID.c_str(),
                                           r.orderId.c_str(),
                                           r.product.c_str(),
                                           r.amount.c_str(),
                                           r.route == lomvex::PaymentResult::Route::WebCashier
                                               ? LOMVEX_ROUTE_WEB_CASHIER
                                               : LOMVEX_ROUTE_APP_STORE,
                                           outcome,
                                           r.message.c_str()};
        callback(userData, &result);
    }

private:
    void call(void (*callback)(void*, const char*), const Json& value) {
        if (!callback) return;
        const std::string text = dumpJson(value);
        callback(d_.user_data, text.c_str());
    }
    lomvex_delegate d_;
    std::shared_ptr<PaymentResultSlot> results_;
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
    Json value = lomvex::parseJsonBounded(text).value_or(Json());
    if (!value.is_object()) {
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
    // A C string ends at a NUL: the SDK would sign and send less than the game gave.
    if (it->get_ref<const std::string&>().find('\0') != std::string::npos) {
        lastError = std::string("\"") + key + "\" holds a NUL character";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

// `value` as an Int from `lowest` to Int's largest; nullopt for a number outside that
// range (never a wrapped value) or a value that is not an integer.
template <typename Int>
std::optional<Int> integerInRange(const Json& value, Int lowest) {
    constexpr auto highest = std::numeric_limits<Int>::max();
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(highest) ||
            (lowest > 0 && number < static_cast<uint64_t>(lowest)))
            return std::nullopt;
        return static_cast<Int>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<int64_t>();
        if (number < static_cast<int64_t>(lowest) || number > static_cast<int64_t>(highest))
            return std::nullopt;
        return static_cast<Int>(number);
    }
    return std::nullopt;
}

// Fills `target` from a JSON object: each text field through its setter (absent or null
// leaves nil), then the one integer field, from `lowest` to its type's largest; a field of
// the wrong type or out of range fails with lastError.
template <typename T, size_t N, typename Int>
bool fillFromJson(const Json& object, T& target,
                  const std::pair<const char*, void (T::*)(lomvex::OptString)> (&fields)[N],
                  const char* integerKey, void (T::*setInteger)(Int), Int lowest) {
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
        const auto number = integerInRange(*it, lowest);
        if (!number) {
            lastError = std::string("\"") + integerKey + "\" must be an integer from " +
                        std::to_string(lowest) + " to " +
                        std::to_string(std::numeric_limits<Int>::max());
            return false;
        }
        (target.*setInteger)(*number);
    }
    return true;
}

bool roleFromJson(const Json& object, lomvex::GameRoleData& role) {
    using Setter = void (lomvex::GameRoleData::*)(lomvex::OptString);
    const std::pair<const char*, Setter> fields[] = {
        {"serverId", &lomvex::GameRoleData::setServerId},
        {"serverName", &lomvex::GameRoleData::setServerName},
        {"roleId", &lomvex::GameRoleData::setRoleId},
        {"roleName", &lomvex::GameRoleData::setRoleName},
        {"roleBalance", &lomvex::GameRoleData::setRoleBalance},
        {"roleLevel", &lomvex::GameRoleData::setRoleLevel},
        {"vipLevel", &lomvex::GameRoleData::setVipLevel},
        {"partyId", &lomvex::GameRoleData::setPartyId},
        {"partyName", &lomvex::GameRoleData::setPartyName},
        {"roleGender", &lomvex::GameRoleData::setRoleGender},
        {"rolePower", &lomvex::GameRoleData::setRolePower},
        {"partyRoleId", &lomvex::GameRoleData::setPartyRoleId},
        {"partyRoleName", &lomvex::GameRoleData::setPartyRoleName},
        {"professionId", &lomvex::GameRoleData::setProfessionId},
        {"profession", &lomvex::GameRoleData::setProfession},
        {"friendList", &lomvex::GameRoleData::setFriendList},
    };
    // The game numbers its role events as it likes: any 64-bit integer.
    return fillFromJson(object, role, fields, "eventName", &lomvex::GameRoleData::setEventName,
                        std::numeric_limits<int64_t>::min());
}

bool orderFromJson(const Json& object, lomvex::OrderInfo& order) {
    using Setter = void (lomvex::OrderInfo::*)(lomvex::OptString);
    const std::pair<const char*, Setter> fields[] = {
        {"goodsID", &lomvex::OrderInfo::setGoodsID},
        {"goodsName", &lomvex::OrderInfo::setGoodsName},
        {"cpOrderID", &lomvex::OrderInfo::setCpOrderID},
        {"amount", &lomvex::OrderInfo::setAmount},
        {"goodsDesc", &lomvex::OrderInfo::setGoodsDesc},
        {"extrasParams", &lomvex::OrderInfo::setExtrasParams},
    };
    // A quantity: never negative.
    return fillFromJson(object, order, fields, "payCount", &lomvex::OrderInfo::setPayCount,
                        int32_t{0});
}

// The checks of a call through the SDK handle (a call into its device).
lomvex_result needSdk(const lomvex_sdk* sdk, const DeviceCall& call) {
    if (!sdk) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the SDK handle is NULL");
    if (!call) return call.result();
    if (!lomvex::ProcessContext::hasCurrent())
        return fail(LOMVEX_ERROR_NO_DEVICE, "no device exists");
    return LOMVEX_OK;
}

// The checks of a call that the SDK takes on its main thread only (the thread that drives
// the device's run loop): from another it would race the SDK's own work.
lomvex_result needMainThread(const lomvex_sdk* sdk, const DeviceCall& call) {
    if (lomvex_result r = needSdk(sdk, call); r != LOMVEX_OK) return r;
    if (!lomvex::ProcessContext::current().mainLoop().isCurrentThread())
        return fail(LOMVEX_ERROR_WRONG_THREAD,
                    "called off the main thread (the thread that runs the device); nothing done");
    return LOMVEX_OK;
}

// A call that needs a logged-in player: the SDK still does what it does for the call
// before a login (its log line; for a logout or an account change, the login page), and
// the game hears it was out of order.
lomvex_result loggedIn(const lomvex_sdk* sdk, const DeviceCall& call) {
    if (sdk->manager->isLoginSuccess()) return call.end(LOMVEX_OK);
    const lomvex_result r = call.end(LOMVEX_ERROR_NOT_LOGGED_IN);
    return r == LOMVEX_ERROR_NOT_LOGGED_IN
               ? fail(r, "no player is logged in; lomvex_sdk_login comes first")
               : r;
}

lomvex_result needInitialised(const lomvex_sdk* sdk, const DeviceCall& call) {
    if (lomvex_result r = needMainThread(sdk, call); r != LOMVEX_OK) return r;
    if (!sdk->manager->isInitSuccess())
        return fail(LOMVEX_ERROR_NOT_INITIALISED,
                    "the SDK is not initialised; call lomvex_sdk_init first");
    return LOMVEX_OK;
}

lomvex_device* ownerOf(const lomvex_sdk* sdk) {
    return sdk ? sdk->owner : nullptr;
}

}  // namespace

extern "C" {

const char* lomvex_result_text(lomvex_result result) {
    switch (result) {
        case LOMVEX_OK:
            return "ok";
        case LOMVEX_ERROR_NULL_ARGUMENT:
            return "a required argument is NULL";
        case LOMVEX_ERROR_NO_DEVICE:
            return "no device exists";
        case LOMVEX_ERROR_NOT_INITIALISED:
            return "the SDK is not initialised";
        case LOMVEX_ERROR_INVALID_JSON:
            return "a JSON argument is not valid";
        case LOMVEX_ERROR_NOT_FOUND:
            return "not found";
        case LOMVEX_ERROR_TIMEOUT:
            return "timed out";
        case LOMVEX_ERROR_FAILED:
            return "failed";
        case LOMVEX_ERROR_DESTROYED:
            return "the device was destroyed";
        case LOMVEX_ERROR_ALREADY_INITIALISED:
            return "the SDK was initialised already";
        case LOMVEX_ERROR_NOT_LOGGED_IN:
            return "no player is logged in";
        case LOMVEX_ERROR_WRONG_STATE:
            return "the call is not allowed in the SDK's present state";
        case LOMVEX_ERROR_WRONG_THREAD:
            return "the call belongs on the main thread";
    }
    return "unknown result";
}

const char* lomvex_last_error(void) {
    return lastError.c_str();
}

void lomvex_free(char* text) {
    std::free(text);
}

lomvex_device* lomvex_device_create(const char* bundle_directory, const char* data_directory,
                                    int virtual_clock) {
    if (!bundle_directory || !data_directory || !*bundle_directory || !*data_directory) {
        fail(LOMVEX_ERROR_NULL_ARGUMENT, "the bundle and data directories are required");
        return nullptr;
    }
    // Devices destroyed from another thread end here if nothing has ended them yet (not
    // under the handles' lock: the posts they cut off hear of it, and may call back).
    std::vector<lomvex_device*> made;
    {
        std::lock_guard handlesLock(handlesMutex());
        made = handles();
    }
    for (lomvex_device* old : made) {
        std::unique_lock lock(old->mutex);
        if (canEnd(*old)) endDevice(*old, lock);
    }
    std::lock_guard handlesLock(handlesMutex());
    // The device is the process (its context): a second one would take the place of the
    // first while the first still runs.
    if (lomvex::ProcessContext::hasCurrent()) {
        fail(LOMVEX_ERROR_FAILED, "a device already exists in this process; destroy it first");
        return nullptr;
    }
    const std::string documents = lomvex::appendPathComponent(data_directory, "Documents");
    if (!lomvex::createDirectories(documents)) {
        fail(LOMVEX_ERROR_FAILED,
             std::string("the data directory cannot be created: ") + data_directory);
        return nullptr;
    }
    lomvex::headless::DeviceOptions options;
    options.bundleDirectory = bundle_directory;
    options.dataDirectory = data_directory;
    options.virtualClock = virtual_clock != 0;
    auto handle = std::make_unique<lomvex_device>();
    handle->device = std::make_unique<lomvex::headless::Device>(options);
    handle->loop = &lomvex::ProcessContext::current().mainLoop();
    handle->sdk.owner = handle.get();
    handle->sdk.manager = lomvex::PyxSDKManager::sharedInstance();
    handles().push_back(handle.get());
    currentHandle.store(handle.get());
    return handle.release();
}

void lomvex_device_destroy(lomvex_device* device) {
    if (!device) return;
    std::unique_lock lock(device->mutex);
    if (device->destroying.exchange(true)) {
        lastError = "the device was already destroyed";
        return;
    }
    // From inside a callback, or on another thread, the device ends later (see DeviceCall).
    if (canEnd(*device)) endDevice(*device, lock);
}

lomvex_result lomvex_device_run_pending(lomvex_device* device, size_t* ran) {
    DeviceCall call(device);
    if (!call) return call.result();
    const size_t count = call->runPending();
    if (ran) *ran = count;
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_device_run_for(lomvex_device* device, double seconds) {
    DeviceCall call(device);
    if (!call) return call.result();
    if (std::isnan(seconds))
        return fail(LOMVEX_ERROR_FAILED, "the time to run for is not a number");
    call->runUntil([device] { return device->destroying.load(); }, seconds > 0 ? seconds : 0);
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_device_run_until(lomvex_device* device, int (*done)(void*), void* user_data,
                                      double timeout_seconds) {
    DeviceCall call(device);
    if (!call) return call.result();
    if (!done) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the done function is NULL");
    if (std::isnan(timeout_seconds))
        return fail(LOMVEX_ERROR_FAILED, "the time limit is not a number");
    // Once the device is destroyed (by `done` or a callback), it is not asked again.
    const bool held =
        call->runUntil([&] { return device->destroying || done(user_data) != 0; }, timeout_seconds);
    return call.end(held ? LOMVEX_OK
                         : fail(LOMVEX_ERROR_TIMEOUT, "not done within the time given"));
}

lomvex_result lomvex_device_advance(lomvex_device* device, double seconds) {
    DeviceCall call(device);
    if (!call) return call.result();
    if (!std::isfinite(seconds))
        return fail(LOMVEX_ERROR_FAILED, "the time to advance is not a finite number");
    call->advance(seconds);
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_device_async(lomvex_device* device, void (*task)(void*), void* user_data) {
    QuickCall call(device);
    if (!call) return call.result();
    if (!task) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the task is NULL");
    call->async([task, user_data] { task(user_data); });
    return LOMVEX_OK;
}

lomvex_result lomvex_device_set_page_handler(lomvex_device* device,
                                             const lomvex_page_handler* handler) {
    DeviceCall call(device);
    if (!call) return call.result();
    call->setPageDriver(handler ? std::make_shared<CPageDriver>(*handler) : nullptr);
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_device_post_to_page(lomvex_device* device, const char* url_prefix,
                                         const char* body) {
    DeviceCall call(device);
    if (!call) return call.result();
    if (!url_prefix || !body)
        return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the page address and the body are required");
    return call.end(call->postToPage(url_prefix, body)
                        ? LOMVEX_OK
                        : fail(LOMVEX_ERROR_NOT_FOUND, std::string("no page at ") + url_prefix));
}

lomvex_result lomvex_device_tap(lomvex_device* device, const char* class_name) {
    DeviceCall call(device);
    if (!call) return call.result();
    if (!class_name) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the class name is NULL");
    return call.end(call->tap(class_name)
                        ? LOMVEX_OK
                        : fail(LOMVEX_ERROR_NOT_FOUND, std::string("no visible ") + class_name));
}

lomvex_result lomvex_device_choose_alert_action(lomvex_device* device, const char* title) {
    DeviceCall call(device);
    if (!call) return call.result();
    if (!title) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the title is NULL");
    return call.end(
        call->chooseAlertAction(title)
            ? LOMVEX_OK
            : fail(LOMVEX_ERROR_NOT_FOUND, std::string("no alert action titled ") + title));
}

lomvex_result lomvex_device_exit_status(lomvex_device* device, int* status) {
    DeviceCall call(device);
    if (!call) return call.result();
    if (!status) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the status pointer is NULL");
    *status = call->exitStatus().value_or(-1);
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_device_install_app(lomvex_device* device, const char* scheme) {
    DeviceCall call(device);
    if (!call) return call.result();
    if (!scheme) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the scheme is NULL");
    call->installApp(scheme);
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_device_set_login_page_ahead(lomvex_device* device, int ahead) {
    DeviceCall call(device);
    if (!call) return call.result();
    call->setLoginPageAhead(ahead != 0);
    return call.end(LOMVEX_OK);
}

char* lomvex_device_opened_urls(lomvex_device* device) {
    DeviceCall call(device);
    return call ? copyText(dumpJson(Json(call->openedURLs()))) : nullptr;
}

char* lomvex_device_describe_views(lomvex_device* device) {
    DeviceCall call(device);
    return call ? copyText(call->describeViewTree()) : nullptr;
}

lomvex_result lomvex_device_set_next_payment_outcome(lomvex_device* device,
                                                     lomvex_payment_outcome outcome,
                                                     const char* failure_description) {
    DeviceCall call(device);
    if (!call) return call.result();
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
        call->setNextPaymentOutcome(chosen, failure_description);
    else
        call->setNextPaymentOutcome(chosen);
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_device_approve_deferred_payments(lomvex_device* device) {
    DeviceCall call(device);
    if (!call) return call.result();
    call->approveDeferredPayments();
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_device_decline_deferred_payments(lomvex_device* device,
                                                      const char* description) {
    DeviceCall call(device);
    if (!call) return call.result();
    if (description)
        call->declineDeferredPayments(description);
    else
        call->declineDeferredPayments();
    return call.end(LOMVEX_OK);
}

char* lomvex_device_unfinished_transactions(lomvex_device* device) {
    DeviceCall call(device);
    if (!call) return nullptr;
    Json list = Json::array();
    for (const auto& t : call->unfinishedTransactions())
        list.push_back({{"identifier", t.identifier},
                        {"productIdentifier", t.productIdentifier},
                        {"state", t.state},
                        {"applicationUsername", t.applicationUsername}});
    return copyText(dumpJson(list));
}

lomvex_sdk* lomvex_sdk_shared(lomvex_device* device) {
    DeviceCall call(device);
    return call ? &device->sdk : nullptr;
}

lomvex_result lomvex_sdk_did_finish_launching(lomvex_sdk* sdk, const char* options_json) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needMainThread(sdk, call); r != LOMVEX_OK) return r;
    Json options = Json::object();
    if (options_json) {
        auto parsed = lomvex::parseJsonBounded(options_json);
        if (!parsed) return fail(LOMVEX_ERROR_INVALID_JSON, "the launch options are not JSON");
        options = std::move(*parsed);
    }
    sdk->manager->didFinishLaunchingWithOptions(&lomvex::ProcessContext::current().application(),
                                                options);
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_sdk_application_event(lomvex_sdk* sdk, lomvex_app_event event) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needMainThread(sdk, call); r != LOMVEX_OK) return r;
    auto* application = &lomvex::ProcessContext::current().application();
    switch (event) {
        case LOMVEX_APP_WILL_RESIGN_ACTIVE:
            sdk->manager->applicationWillResignActive(application);
            break;
        case LOMVEX_APP_DID_ENTER_BACKGROUND:
            sdk->manager->applicationDidEnterBackground(application);
            break;
        case LOMVEX_APP_WILL_ENTER_FOREGROUND:
            sdk->manager->applicationWillEnterForeground(application);
            break;
        case LOMVEX_APP_DID_BECOME_ACTIVE:
            sdk->manager->applicationDidBecomeActive(application);
            break;
        case LOMVEX_APP_WILL_TERMINATE:
            sdk->manager->applicationWillTerminate(application);
            break;
        default:
            return fail(LOMVEX_ERROR_FAILED, "unknown application event");
    }
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_sdk_handle_open_url(lomvex_sdk* sdk, const char* url, int* handled) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needMainThread(sdk, call); r != LOMVEX_OK) return r;
    if (!url) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the URL is NULL");
    const bool took =
        sdk->manager->handleOpenURL(&lomvex::ProcessContext::current().application(), url);
    if (handled) *handled = took ? 1 : 0;
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_sdk_set_callback_delivery(lomvex_sdk* sdk, lomvex_callback_delivery delivery) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needMainThread(sdk, call); r != LOMVEX_OK) return r;
    // Once an initialisation is under way its callbacks are on their way: a change now
    // would send some into a queue the game does not drain.
    if (sdk->manager->isInitIng() || sdk->manager->isInitSuccess())
        return fail(LOMVEX_ERROR_WRONG_STATE,
                    "the callback delivery is set before lomvex_sdk_init; nothing changed");
    switch (delivery) {
        case LOMVEX_CALLBACKS_AS_SPECIFIED:
            sdk->manager->setCallbackDelivery(lomvex::CallbackDelivery::AsSpecified);
            break;
        case LOMVEX_CALLBACKS_GAME_QUEUE:
            sdk->manager->setCallbackDelivery(lomvex::CallbackDelivery::GameQueue);
            break;
        case LOMVEX_CALLBACKS_MAIN_RUN_LOOP:
            sdk->manager->setCallbackDelivery(lomvex::CallbackDelivery::MainRunLoop);
            break;
        default:
            return fail(LOMVEX_ERROR_FAILED, "unknown callback delivery");
    }
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_sdk_run_callbacks(lomvex_sdk* sdk, size_t* ran) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needSdk(sdk, call); r != LOMVEX_OK) return r;
    const size_t count = sdk->manager->runCallbacks();
    if (ran) *ran = count;
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_sdk_set_init_retry(lomvex_sdk* sdk, int exponential, double base_delay,
                                        double max_delay, int retry_when_network_returns) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needMainThread(sdk, call); r != LOMVEX_OK) return r;
    if (!(base_delay >= 0) || !(max_delay >= 0))
        return fail(LOMVEX_ERROR_FAILED, "delays must be 0 or more");
    lomvex::InitRetryPolicy policy;
    policy.kind = exponential ? lomvex::InitRetryPolicy::Kind::ExponentialBackoff
                              : lomvex::InitRetryPolicy::Kind::Fixed;
    policy.baseDelay = base_delay;
    policy.maxDelay = max_delay;
    policy.retryWhenNetworkReturns = retry_when_network_returns != 0;
    sdk->manager->setInitRetryPolicy(policy);
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_sdk_init(lomvex_sdk* sdk, const lomvex_delegate* delegate) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needMainThread(sdk, call); r != LOMVEX_OK) return r;
    if (!delegate) return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the delegate is NULL");
    auto game = std::make_shared<CDelegate>(*delegate, sdk->paymentResults);
    sdk->manager->sdkInitDelegate(game);
    // While an attempt is under way, or after success, the manager keeps the delegate it
    // has: the game must know that this one hears nothing.
    if (sdk->manager->delegate() != game)
        return call.end(fail(LOMVEX_ERROR_ALREADY_INITIALISED,
                             "the SDK keeps the delegate of the first lomvex_sdk_init (an "
                             "initialisation is under way or succeeded); "
                             "lomvex_sdk_set_delegate puts another in its place"));
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_sdk_set_delegate(lomvex_sdk* sdk, const lomvex_delegate* delegate) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needMainThread(sdk, call); r != LOMVEX_OK) return r;
    sdk->manager->setDelegate(delegate ? std::make_shared<CDelegate>(*delegate, sdk->paymentResults)
                                       : nullptr);
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_sdk_set_payment_result_callback(
    lomvex_sdk* sdk, void (*on_payment_result)(void*, const lomvex_payment_result*),
    void* user_data) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needSdk(sdk, call); r != LOMVEX_OK) return r;
    std::lock_guard lock(sdk->paymentResults->mutex);
    sdk->paymentResults->callback = on_payment_result;
    sdk->paymentResults->userData = user_data;
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_sdk_set_exit_hook(lomvex_sdk* sdk, void (*hook)(void*), void* user_data) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needSdk(sdk, call); r != LOMVEX_OK) return r;
    if (hook)
        sdk->manager->setExitHook([hook, user_data] { hook(user_data); });
    else
        sdk->manager->setExitHook(nullptr);
    return call.end(LOMVEX_OK);
}

int lomvex_sdk_is_initialised(const lomvex_sdk* sdk) {
    DeviceCall call(ownerOf(sdk));
    return call && sdk->manager->isInitSuccess();
}

int lomvex_sdk_is_logged_in(const lomvex_sdk* sdk) {
    DeviceCall call(ownerOf(sdk));
    return call && sdk->manager->isLoginSuccess();
}

lomvex_result lomvex_sdk_login(lomvex_sdk* sdk) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needInitialised(sdk, call); r != LOMVEX_OK) return r;
    sdk->manager->sdkLogin();
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_sdk_logout(lomvex_sdk* sdk) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needInitialised(sdk, call); r != LOMVEX_OK) return r;
    const bool was = sdk->manager->isLoginSuccess();
    sdk->manager->sdkLogout();
    return was ? call.end(LOMVEX_OK) : loggedIn(sdk, call);
}

lomvex_result lomvex_sdk_change_account(lomvex_sdk* sdk) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needInitialised(sdk, call); r != LOMVEX_OK) return r;
    const bool was = sdk->manager->isLoginSuccess();
    sdk->manager->sdkChangeAccount();
    return was ? call.end(LOMVEX_OK) : loggedIn(sdk, call);
}

lomvex_result lomvex_sdk_hide_login(lomvex_sdk* sdk) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needInitialised(sdk, call); r != LOMVEX_OK) return r;
    sdk->manager->sdkHideLogin();
    return call.end(LOMVEX_OK);
}

lomvex_result lomvex_sdk_upload_role(lomvex_sdk* sdk, const char* role_json) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needSdk(sdk, call); r != LOMVEX_OK) return r;
    auto object = objectArgument(role_json, "the role");
    if (!object) return role_json ? LOMVEX_ERROR_INVALID_JSON : LOMVEX_ERROR_NULL_ARGUMENT;
    lomvex::GameRoleData role;
    if (!roleFromJson(*object, role)) return LOMVEX_ERROR_INVALID_JSON;
    if (lomvex_result r = needInitialised(sdk, call); r != LOMVEX_OK) return r;
    sdk->manager->sdkUploadGameRoleInfo(role);
    return loggedIn(sdk, call);
}

lomvex_result lomvex_sdk_show_recharge(lomvex_sdk* sdk, const char* role_json,
                                       const char* order_json) {
    DeviceCall call(ownerOf(sdk));
    if (lomvex_result r = needSdk(sdk, call); r != LOMVEX_OK) return r;
    auto roleObject = objectArgument(role_json, "the role");
    if (!roleObject) return role_json ? LOMVEX_ERROR_INVALID_JSON : LOMVEX_ERROR_NULL_ARGUMENT;
    auto orderObject = objectArgument(order_json, "the order");
    if (!orderObject) return order_json ? LOMVEX_ERROR_INVALID_JSON : LOMVEX_ERROR_NULL_ARGUMENT;
    lomvex::GameRoleData role;
    lomvex::OrderInfo order;
    if (!roleFromJson(*roleObject, role) || !orderFromJson(*orderObject, order))
        return LOMVEX_ERROR_INVALID_JSON;
    if (lomvex_result r = needInitialised(sdk, call); r != LOMVEX_OK) return r;
    sdk->manager->SdkShowRecharge(role, order);
    return loggedIn(sdk, call);
}

lomvex_result lomvex_post_json(const char* url, const char* body_json,
                               void (*done)(void*, const char*, const char*), void* user_data) {
    if (!url || !body_json || !done)
        return fail(LOMVEX_ERROR_NULL_ARGUMENT, "the URL, body and done function are required");
    if (!lomvex::parseJsonBounded(body_json))
        return fail(LOMVEX_ERROR_INVALID_JSON, "the body is not JSON");
    lomvex_device* handle = currentHandle.load();
    if (!handle) return fail(LOMVEX_ERROR_NO_DEVICE, "no device exists");
    // The device cannot end while the request is handed to its backend client.
    QuickCall call(handle);
    if (!call) return call.result();
    auto post = std::make_shared<PendingPost>();
    post->done = done;
    post->userData = user_data;
    {
        std::lock_guard lock(handle->mutex);
        if (handle->posts.size() >= kMaxPendingPosts)
            return fail(LOMVEX_ERROR_FAILED, "too many posts wait for their replies (" +
                                                 std::to_string(kMaxPendingPosts) +
                                                 "); post again once some are answered");
        handle->posts.insert(post);
    }
    lomvex::PyxNetWork::postWithUrlString(
        url, body_json, "application/json",
        [handle, post](const Json& reply, const std::optional<lomvex::Error>& error) {
            if (!post->claim()) return;
            {
                std::lock_guard lock(handle->mutex);
                handle->posts.erase(post);
            }
            const std::string text = dumpJson(reply), failure = dumpError(error);
            post->done(post->userData, text.c_str(), error ? failure.c_str() : nullptr);
        });
    return LOMVEX_OK;
}

char* lomvex_percent_decode(const char* text) {
    if (!text) return nullptr;
    auto decoded = lomvex::percentDecode(text);
    return decoded ? copyText(*decoded) : nullptr;
}

}  // extern "C"
