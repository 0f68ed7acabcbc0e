/*
 * Carries HTTP requests through libcurl's multi interface on two worker threads that trade roles.
 * A resumed task lands in Core::incoming; the worker holding the driver role turns it into a
 * Transfer (an easy handle with its buffers and callbacks) in the multi handle, polls, and turns
 * each finished, failed or cancelled transfer into a completion closure. Closures queue in
 * Core::deliveries and run one at a time; the driver that produced them hands driving to the other
 * worker and runs them itself. Core is held by shared pointer by the session and both workers, so
 * it outlives a session destroyed inside a completion.
 */
#include "platform/foundation/URLSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>

#include "lomvex/Log.h"
#include "platform/foundation/Text.h"

namespace lomvex {
namespace {

// Every Error this file builds carries this domain.
constexpr const char* kDomain = "NSURLErrorDomain";

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// A function-local static is initialised once, even with concurrent callers, so curl_global_init
// runs before the first handle is made.
void ensureCurl() {
    static CurlGlobal global;
}

// A non-empty detail is appended in parentheses: (-1001, "The request timed out.", "x") gives "The
// request timed out. (x)".
Error urlError(long code, const std::string& description, const std::string& detail = {}) {
    return Error{kDomain, code, detail.empty() ? description : description + " (" + detail + ")"};
}

Error errorForCurl(CURLcode code, const char* detail) {
    // curl's error buffer text is preferred; when it is null or empty, curl_easy_strerror's
    // generic text for the code is used.
    const std::string text = detail && *detail ? detail : curl_easy_strerror(code);
    // Each listed curl code maps to the platform code shown; every other code becomes -1 "unknown
    // error".
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return urlError(-1001, "The request timed out.", text);
        case CURLE_UNSUPPORTED_PROTOCOL:
            return urlError(-1002, "unsupported URL", text);
        case CURLE_URL_MALFORMAT:
            return urlError(-1000, "bad URL", text);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return urlError(-1003, "A server with the specified hostname could not be found.",
                            text);
        case CURLE_COULDNT_CONNECT:
            return urlError(-1004, "Could not connect to the server.", text);
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return urlError(-1005, "The network connection was lost.", text);
        case CURLE_TOO_MANY_REDIRECTS:
            return urlError(-1007, "too many HTTP redirects", text);
        case CURLE_PEER_FAILED_VERIFICATION:
            return urlError(-1202, "The certificate for this server is invalid.", text);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return urlError(
                -1200,
                "An SSL error has occurred and a secure connection to the server cannot be made.",
                text);
        case CURLE_FILESIZE_EXCEEDED:
        // onData returning 0 past the size limit surfaces as CURLE_WRITE_ERROR.
        case CURLE_WRITE_ERROR:
            return urlError(-1103, "resource exceeds maximum size", text);
        default:
            return urlError(-1, "unknown error", text);
    }
}

}  // namespace

// Field names are compared case-insensitively and must have equal length; the first match keeps
// its spelling and takes the new value, else the pair is appended, so setting "content-type" after
// "Content-Type" replaces the value.
void URLRequest::setValueForHTTPHeaderField(std::string value, std::string field) {
    auto same = [&](const auto& h) {
        return std::equal(h.first.begin(), h.first.end(), field.begin(), field.end(),
                          [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    };
    auto it = std::find_if(headers.begin(), headers.end(), same);
    if (it != headers.end())
        it->second = std::move(value);
    else
        headers.emplace_back(std::move(field), std::move(value));
}

// One request in flight. The curl callbacks get a raw pointer to it, so it must stay at one
// address while its easy handle is in the multi handle; `active` holds it by unique_ptr for that
// reason.
struct URLSession::Transfer {
    std::shared_ptr<URLSessionDataTask> task;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    // Kept here because CURLOPT_POSTFIELDS points at the data rather than copying it.
    std::string body;
    std::string received;
    size_t limit = 0;
    bool overLimit = false;
    // The idle limit: the transfer fails when no byte moved for this long.
    std::chrono::steady_clock::duration idleLimit{};
    std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
    // Starts at -1 so the first progress callback always counts as progress and sets lastProgress.
    curl_off_t lastBytes = -1;
    bool timedOut = false;
    // curl writes a failure's detail here through CURLOPT_ERRORBUFFER.
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    ~Transfer() {
        if (headers) curl_slist_free_all(headers);
        if (easy) curl_easy_cleanup(easy);
    }

    static size_t onData(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        size_t bytes = size * count;
        // A chunk that would push the body past the limit is refused whole, so `received` never
        // exceeds `limit`.
        if (self->received.size() + bytes > self->limit) {
            self->overLimit = true;
            return 0;  // aborts the transfer with a write error
        }
        self->received.append(data, bytes);
        return bytes;
    }

    static int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t,
                          curl_off_t sent) {
        auto* self = static_cast<Transfer*>(user);
        const auto now = std::chrono::steady_clock::now();
        // Any change in the bytes moved restarts the idle clock; with an idle limit of 20 s, only
        // 20 s without a change in the total ends the transfer.
        if (received + sent != self->lastBytes) {
            self->lastBytes = received + sent;
            self->lastProgress = now;
            return 0;
        }
        if (self->idleLimit.count() > 0 && now - self->lastProgress >= self->idleLimit) {
            // The flag lets finish report -1001 rather than the curl code the abort produces.
            self->timedOut = true;
            return 1;  // aborts the transfer
        }
        return 0;
    }
};

void URLSessionDataTask::resume() {
    // exchange lets only the first call enqueue, even when calls race.
    if (started_.exchange(true)) return;
    session_->enqueue(shared_from_this());
}

void URLSessionDataTask::cancel() {
    // The wake makes a driver blocked in curl_multi_poll run its loop again and see the flag; a
    // task not yet started is failed in start instead.
    cancelled_.store(true);
    session_->wake();
}

// Two threads share the work. One at a time drives the transfers (the only thread that
// touches the curl handles); the other waits. When the driver finishes transfers and no
// completion is running, it hands the driving to the other thread and runs the completions
// itself, so a completion starts without waiting for another thread to wake, and the
// transfers go on while it runs. Completions run one at a time, in the order they came.
struct URLSession::Core {
    // Creates the multi handle the driver uses for every transfer.
    explicit Core(TransportOptions options)
        : options(std::move(options)), multi(curl_multi_init()) {}
    ~Core() {
        // Each easy handle leaves the multi handle before active.clear frees the Transfers, and
        // only then is the multi handle destroyed.
        for (auto& [easy, transfer] : active) curl_multi_remove_handle(multi, easy);
        active.clear();
        curl_multi_cleanup(multi);
    }

    const TransportOptions options;
    std::mutex mutex;
    std::condition_variable roles;
    // Tasks resumed and not yet taken by the driver; guarded by `mutex`.
    std::vector<std::shared_ptr<URLSessionDataTask>> incoming;
    // Completion closures waiting to run, in the order pushed; guarded by `mutex`.
    std::deque<std::function<void()>> deliveries;
    bool stopping = false;
    // True while no thread drives; drive sets it when handing off, and work clears it in the
    // thread that takes over.
    bool driverFree = true;
    // A waiting thread was told to take the free driving.
    bool driverCalled = false;
    // Claimed by the one thread running deliveries, so closures never run concurrently.
    bool delivering = false;
    // The driver was woken and has not yet looked at the new tasks.
    std::atomic<bool> wakePending{false};
    // Raised for each enqueued task and lowered after its closure returns; tasks abandoned at stop
    // keep their count.
    std::atomic<size_t> outstanding{0};
    CURLM* const multi;
    // The driver's own: the transfers in flight.
    std::map<CURL*, std::unique_ptr<Transfer>> active;

    void work();
    // Drives the transfers until there are completions to run (true) or the session stops.
    bool drive();
    // Runs queued completions until none is left; called with `delivering` claimed.
    void deliverQueued(std::unique_lock<std::mutex>& lock);
    void start(const std::shared_ptr<URLSessionDataTask>& task,
               std::vector<std::function<void()>>& done);
    void finish(std::unique_ptr<Transfer> transfer, CURLcode code,
                std::vector<std::function<void()>>& done);
    std::function<void()> completion(const std::shared_ptr<URLSessionDataTask>& task,
                                     std::optional<std::string> data,
                                     std::optional<HTTPURLResponse> response,
                                     std::optional<Error> error);
};

namespace {

// The session whose completion the calling thread is running, if any.
thread_local const void* runningCompletionOf = nullptr;

}  // namespace

URLSession::URLSession(TransportOptions options)
    : options_(std::move(options)), core_((ensureCurl(), std::make_shared<Core>(options_))) {
    // Each worker holds its own copy of core_, keeping Core alive until that thread returns.
    for (int i = 0; i < 2; ++i) workers_.emplace_back([core = core_] { core->work(); });
}

URLSession::~URLSession() {
    invalidateAndCancel();
}

void URLSession::invalidateAndCancel() {
    {
        std::lock_guard lock(core_->mutex);
        // Both exit paths check `stopping` under the mutex: work returns, drive returns false,
        // deliverQueued stops.
        core_->stopping = true;
    }
    // Both signals are needed: the wake reaches a driver blocked in curl_multi_poll, the notify a
    // worker waiting on `roles`.
    wake();
    core_->roles.notify_all();
    for (auto& worker : workers_) {
        if (!worker.joinable()) continue;
        // Called from a completion: that thread ends when the completion returns.
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else
            worker.join();
    }
}

bool URLSession::isDeliveryThread() const {
    // runningCompletionOf is set only around a closure's call in deliverQueued, and compared
    // against this session's Core.
    return runningCompletionOf == core_.get();
}

size_t URLSession::outstandingTasks() const {
    return core_->outstanding.load();
}

size_t URLSession::queuedCompletions() const {
    std::lock_guard lock(core_->mutex);
    return core_->deliveries.size();
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(URLRequest request,
                                                                    DataTaskCompletion completion) {
    // The task's constructor is private to the friend URLSession, so the task is made with new
    // rather than make_shared; it keeps a raw pointer to this session.
    return std::shared_ptr<URLSessionDataTask>(
        new URLSessionDataTask(this, std::move(request), std::move(completion)));
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(std::string url,
                                                                DataTaskCompletion completion) {
    URLRequest request;
    request.url = std::move(url);
    return dataTaskWithRequest(std::move(request), std::move(completion));
}

void URLSession::wake() {
    // curl_multi_wakeup makes a blocked curl_multi_poll return early and may be called from any
    // thread.
    curl_multi_wakeup(core_->multi);
}

void URLSession::enqueue(std::shared_ptr<URLSessionDataTask> task) {
    bool rejected = false;
    bool callDriver = false;
    bool driverComing = false;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->stopping) {
            rejected = true;
        } else {
            core_->incoming.push_back(std::move(task));
            core_->outstanding.fetch_add(1);
            // Nobody drives (nothing was in flight): a waiting thread takes it, once, and
            // finds every task started until then.
            driverComing = core_->driverFree && core_->driverCalled;
            // When nobody drives, the first start calls one waiting thread and later starts rely
            // on that call; when a driver is busy, the start wakes its poll instead.
            callDriver = core_->driverFree && !core_->driverCalled;
            if (callDriver) core_->driverCalled = true;
        }
    }
    if (rejected) {
        log("URLSession: a task was started on an invalidated session; dropped");
        return;
    }
    // Waking a thread is what a start costs the caller most: one wake until the driver
    // looks, however many tasks start meanwhile.
    if (callDriver)
        core_->roles.notify_one();
    else if (!driverComing && !core_->wakePending.exchange(true))
        wake();
}

void URLSession::Core::work() {
    std::unique_lock lock(mutex);
    // Each pass prefers running queued completions, then taking a free driver role, and otherwise
    // waits; `stopping` ends the thread.
    for (;;) {
        if (stopping) return;
        if (!deliveries.empty() && !delivering) {
            delivering = true;
            deliverQueued(lock);
            continue;
        }
        if (driverFree) {
            driverFree = false;
            // Clearing driverCalled lets a later start call a driver again once this one hands
            // off.
            driverCalled = false;
            lock.unlock();
            // drive runs without the lock so starts and completions can proceed meanwhile.
            const bool deliver = drive();
            lock.lock();
            // The driving was handed on and the completions claimed under the lock.
            if (deliver) deliverQueued(lock);
            continue;
        }
        // Woken by notify_one from enqueue or drive, or notify_all at stop; a spurious wake just
        // runs the checks again.
        roles.wait(lock);
    }
}

void URLSession::Core::deliverQueued(std::unique_lock<std::mutex>& lock) {
    // The session is going away with its process: nothing more is delivered.
    while (!deliveries.empty() && !stopping) {
        auto next = std::move(deliveries.front());
        deliveries.pop_front();
        // The lock is released around each call so starts and the driver are not held up, and so a
        // completion may start tasks or destroy the session.
        lock.unlock();
        runningCompletionOf = this;
        next();
        runningCompletionOf = nullptr;
        // Lowered only after the closure returns, so outstandingTasks counts a task until its
        // completion is done.
        outstanding.fetch_sub(1);
        lock.lock();
    }
    delivering = false;
}

std::function<void()> URLSession::Core::completion(const std::shared_ptr<URLSessionDataTask>& task,
                                                   std::optional<std::string> data,
                                                   std::optional<HTTPURLResponse> response,
                                                   std::optional<Error> error) {
    // The captured task keeps it alive until the closure runs; `mutable` lets the values move into
    // the callback.
    return [task, data = std::move(data), response = std::move(response),
            error = std::move(error)]() mutable {
        if (!task->completion_) return;
        // Exceptions are logged and swallowed so a throwing completion does not end the worker
        // thread.
        try {
            task->completion_(std::move(data), std::move(response), std::move(error));
        } catch (const std::exception& e) {
            log(std::string("URLSession: a completion threw: ") + e.what());
        } catch (...) {
            log("URLSession: a completion threw");
        }
    };
}

void URLSession::Core::finish(std::unique_ptr<Transfer> transfer, CURLcode code,
                              std::vector<std::function<void()>>& done) {
    // The task is copied out before `transfer` is freed.
    auto task = transfer->task;
    if (code == CURLE_OK) {
        HTTPURLResponse response;
        response.url = task->request_.url;
        // Any HTTP status counts as success here: a 404 delivers its body with no error, and after
        // redirects the code is that of the last response.
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &response.statusCode);
        std::string body = std::move(transfer->received);
        // The easy handle was already removed from the multi handle by drive, so freeing it here
        // is in order.
        transfer.reset();
        done.push_back(completion(task, std::move(body), response, std::nullopt));
        return;
    }
    // overLimit and timedOut are checked before the curl code, because the aborts they cause
    // arrive as a write error or a callback abort.
    Error error =
        transfer->overLimit  ? urlError(-1103, "resource exceeds maximum size", task->request_.url)
        : transfer->timedOut ? urlError(-1001, "The request timed out.", task->request_.url)
                             : errorForCurl(code, transfer->errorBuffer);
    transfer.reset();
    done.push_back(completion(task, std::nullopt, std::nullopt, error));
}

void URLSession::Core::start(const std::shared_ptr<URLSessionDataTask>& task,
                             std::vector<std::function<void()>>& done) {
    const URLRequest& request = task->request_;
    // A task cancelled before the driver saw it fails with -999 without touching curl.
    if (task->cancelled_.load()) {
        done.push_back(completion(task, std::nullopt, std::nullopt, urlError(-999, "cancelled")));
        return;
    }
    // Non-http(s) or host-less URLs fail with -1002 before any handle is made.
    if (!isHttpURL(request.url)) {
        done.push_back(completion(task, std::nullopt, std::nullopt,
                                  urlError(-1002, "unsupported URL", request.url)));
        return;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->task = task;
    transfer->body = request.httpBody;
    transfer->limit = options.maxResponseBytes;
    CURL* easy = curl_easy_init();
    transfer->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Both the first request and any redirect target are limited to http and https.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    // E.g. timeoutOverride 0.5 gives a 500 ms idle limit; a timeout of 0 or less sets no idle
    // limit and no progress callback.
    const double timeout = options.timeoutOverride.value_or(request.timeoutInterval);
    if (timeout > 0) {
        // An idle limit: nothing sent or received for this long (connecting included).
        transfer->idleLimit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(timeout));
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
    }
    // GET sends no body; POST always sends httpBody; any other method is sent as a custom verb,
    // with the body only when non-empty.
    if (request.httpMethod == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(transfer->body.size()));
    } else if (request.httpMethod != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.httpMethod.c_str());
        if (!transfer->body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(transfer->body.size()));
        }
    }
    // curl adds "Expect: 100-continue" to larger POSTs; the platform never does.
    transfer->headers = curl_slist_append(transfer->headers, "Expect:");
    for (const auto& [field, value] : request.headers) {
        std::string line = field + ": " + value;
        transfer->headers = curl_slist_append(transfer->headers, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
    curl_multi_add_handle(multi, easy);
    // From here `active` owns the Transfer, keyed by its easy handle.
    active.emplace(easy, std::move(transfer));
}

bool URLSession::Core::drive() {
    std::vector<std::function<void()>> done;
    for (;;) {
        std::vector<std::shared_ptr<URLSessionDataTask>> started;
        // Cleared before `incoming` is taken, so a task enqueued afterwards sets it again and
        // wakes the poll, while one enqueued before is in this swap.
        wakePending.store(false);
        {
            std::lock_guard lock(mutex);
            // The session is going away with its process: transfers are abandoned and
            // nothing more is delivered.
            if (stopping) return false;
            started.swap(incoming);
        }
        for (const auto& task : started) start(task, done);

        // A cancelled transfer leaves the multi handle before erase frees its easy handle, and its
        // completion gets -999.
        for (auto it = active.begin(); it != active.end();) {
            if (it->second->task->cancelled_.load()) {
                curl_multi_remove_handle(multi, it->first);
                auto task = it->second->task;
                it = active.erase(it);
                done.push_back(
                    completion(task, std::nullopt, std::nullopt, urlError(-999, "cancelled")));
            } else {
                ++it;
            }
        }

        int running = 0;
        // One non-blocking step of every transfer; finished ones are then read as CURLMSG_DONE
        // messages.
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            CURLcode code = message->data.result;
            curl_multi_remove_handle(multi, easy);
            auto it = active.find(easy);
            // A handle not in `active` has no Transfer to finish and is skipped.
            if (it == active.end()) continue;
            auto transfer = std::move(it->second);
            active.erase(it);
            finish(std::move(transfer), code, done);
        }

        if (!done.empty()) {
            std::lock_guard lock(mutex);
            if (stopping) return false;
            for (auto& d : done) deliveries.push_back(std::move(d));
            done.clear();
            // When another thread is delivering, these closures queue behind its ones and this
            // thread keeps driving.
            if (!delivering) {
                // This thread runs them; the other one drives meanwhile, woken now when
                // transfers are in flight, or by the next task to start when none is.
                delivering = true;
                driverFree = true;
                // With nothing in flight or waiting, nobody is called; driverFree stays true so
                // the next start calls a driver.
                if (!active.empty() || !incoming.empty()) {
                    driverCalled = true;
                    roles.notify_one();
                }
                return true;
            }
            // The completions running now take these after them.
        }

        // Wake in time to notice the nearest idle limit.
        int waitMs = 1000;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [easy, transfer] : active) {
            if (transfer->idleLimit.count() <= 0) continue;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                transfer->lastProgress + transfer->idleLimit - now);
            // E.g. a transfer with a 2000 ms limit and 1500 ms since progress leaves 500, so
            // waitMs becomes 501; an overdue one clamps to 1.
            waitMs = std::clamp(int(left.count()) + 1, 1, waitMs);
        }
        // Returns on socket activity, on the wake from enqueue, cancel or stop, or after waitMs.
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
}

}  // namespace lomvex
