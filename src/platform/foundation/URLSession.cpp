#include "platform/foundation/URLSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <map>

#include "lomvex/Log.h"
#include "platform/foundation/Text.h"

namespace lomvex {
namespace {

constexpr const char* kDomain = "NSURLErrorDomain";

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureCurl() { static CurlGlobal global; }

Error urlError(long code, const std::string& description, const std::string& detail = {}) {
    return Error{kDomain, code, detail.empty() ? description : description + " (" + detail + ")"};
}

Error errorForCurl(CURLcode code, const char* detail) {
    const std::string text = detail && *detail ? detail : curl_easy_strerror(code);
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return urlError(-1001, "The request timed out.", text);
        case CURLE_UNSUPPORTED_PROTOCOL:
            return urlError(-1002, "unsupported URL", text);
        case CURLE_URL_MALFORMAT:
            return urlError(-1000, "bad URL", text);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return urlError(-1003, "A server with the specified hostname could not be found.", text);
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
            return urlError(-1200, "An SSL error has occurred and a secure connection to the server cannot be made.", text);
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_WRITE_ERROR:
            return urlError(-1103, "resource exceeds maximum size", text);
        default:
            return urlError(-1, "unknown error", text);
    }
}

}  // namespace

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

struct URLSession::Transfer {
    std::shared_ptr<URLSessionDataTask> task;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    std::string received;
    size_t limit = 0;
    bool overLimit = false;
    // The idle limit: the transfer fails when no byte moved for this long.
    std::chrono::steady_clock::duration idleLimit{};
    std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
    curl_off_t lastBytes = -1;
    bool timedOut = false;
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    ~Transfer() {
        if (headers) curl_slist_free_all(headers);
        if (easy) curl_easy_cleanup(easy);
    }

    static size_t onData(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        size_t bytes = size * count;
        if (self->received.size() + bytes > self->limit) {
            self->overLimit = true;
            return 0;  // aborts the transfer with a write error
        }
        self->received.append(data, bytes);
        return bytes;
    }

    static int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
        auto* self = static_cast<Transfer*>(user);
        const auto now = std::chrono::steady_clock::now();
        if (received + sent != self->lastBytes) {
            self->lastBytes = received + sent;
            self->lastProgress = now;
            return 0;
        }
        if (self->idleLimit.count() > 0 && now - self->lastProgress >= self->idleLimit) {
            self->timedOut = true;
            return 1;  // aborts the transfer
        }
        return 0;
    }
};

void URLSessionDataTask::resume() {
    if (started_.exchange(true)) return;
    session_->enqueue(shared_from_this());
}

void URLSessionDataTask::cancel() {
    cancelled_.store(true);
    session_->wake();
}

URLSession::URLSession(TransportOptions options) : options_(std::move(options)) {
    ensureCurl();
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { loop(); });
    delivery_ = std::thread([this] { deliverLoop(); });
}

URLSession::~URLSession() {
    invalidateAndCancel();
    if (delivery_.joinable()) delivery_.detach();  // only when destroyed on its own thread
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void URLSession::invalidateAndCancel() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(deliveryMutex_);
        deliveryStopping_ = true;
    }
    deliveryReady_.notify_all();
    if (delivery_.joinable() && !isDeliveryThread()) delivery_.join();
}

void URLSession::post(std::function<void()> completion) {
    {
        std::lock_guard lock(deliveryMutex_);
        if (deliveryStopping_) return;
        deliveries_.push_back(std::move(completion));
    }
    deliveryReady_.notify_one();
}

void URLSession::deliverLoop() {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(deliveryMutex_);
            deliveryReady_.wait(lock, [this] { return deliveryStopping_ || !deliveries_.empty(); });
            // The session is going away with its process: nothing more is delivered.
            if (deliveryStopping_) return;
            next = std::move(deliveries_.front());
            deliveries_.pop_front();
        }
        next();
    }
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(
    URLRequest request, DataTaskCompletion completion) {
    return std::shared_ptr<URLSessionDataTask>(
        new URLSessionDataTask(this, std::move(request), std::move(completion)));
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(std::string url,
                                                                DataTaskCompletion completion) {
    URLRequest request;
    request.url = std::move(url);
    return dataTaskWithRequest(std::move(request), std::move(completion));
}

void URLSession::wake() { curl_multi_wakeup(static_cast<CURLM*>(multi_)); }

void URLSession::enqueue(std::shared_ptr<URLSessionDataTask> task) {
    bool rejected = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            rejected = true;
        } else {
            incoming_.push_back(task);
            outstanding_.fetch_add(1);
        }
    }
    if (rejected) {
        log("URLSession: a task was started on an invalidated session; dropped");
        return;
    }
    wake();
}

namespace {

void deliver(const std::shared_ptr<URLSessionDataTask>& task, const DataTaskCompletion& completion,
             std::optional<std::string> data, std::optional<HTTPURLResponse> response,
             std::optional<Error> error) {
    if (!completion) return;
    try {
        completion(std::move(data), std::move(response), std::move(error));
    } catch (const std::exception& e) {
        log(std::string("URLSession: a completion threw: ") + e.what());
    } catch (...) {
        log("URLSession: a completion threw");
    }
    (void)task;
}

}  // namespace

void URLSession::loop() {
    CURLM* multi = static_cast<CURLM*>(multi_);
    // Completions go to the delivery queue; the transfers go on.
    auto deliver = [this](const std::shared_ptr<URLSessionDataTask>& task, const DataTaskCompletion& completion,
                          std::optional<std::string> data, std::optional<HTTPURLResponse> response,
                          std::optional<Error> error) {
        post([this, task, completion, data = std::move(data), response = std::move(response),
              error = std::move(error)]() mutable {
            lomvex::deliver(task, completion, std::move(data), std::move(response), std::move(error));
            outstanding_.fetch_sub(1);
        });
    };
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    const Error cancelled = urlError(-999, "cancelled");

    auto finish = [&](std::unique_ptr<Transfer> transfer, CURLcode code) {
        auto task = transfer->task;
        if (code == CURLE_OK) {
            HTTPURLResponse response;
            response.url = task->request_.url;
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &response.statusCode);
            std::string body = std::move(transfer->received);
            transfer.reset();
            deliver(task, task->completion_, std::move(body), response, std::nullopt);
            return;
        }
        Error error = transfer->overLimit   ? urlError(-1103, "resource exceeds maximum size", task->request_.url)
                      : transfer->timedOut ? urlError(-1001, "The request timed out.", task->request_.url)
                                           : errorForCurl(code, transfer->errorBuffer);
        transfer.reset();
        deliver(task, task->completion_, std::nullopt, std::nullopt, error);
    };

    for (;;) {
        std::vector<std::shared_ptr<URLSessionDataTask>> incoming;
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            incoming.swap(incoming_);
            stopping = stopping_;
        }
        if (stopping) {
            // The session is going away with its process: transfers are abandoned and
            // nothing more is delivered.
            for (auto& [easy, transfer] : active) curl_multi_remove_handle(multi, easy);
            active.clear();
            return;
        }

        for (auto& task : incoming) {
            const URLRequest& request = task->request_;
            if (task->cancelled_.load()) {
                deliver(task, task->completion_, std::nullopt, std::nullopt, cancelled);
                continue;
            }
            if (!isHttpURL(request.url)) {
                deliver(task, task->completion_, std::nullopt, std::nullopt,
                        urlError(-1002, "unsupported URL", request.url));
                continue;
            }
            auto transfer = std::make_unique<Transfer>();
            transfer->task = task;
            transfer->body = request.httpBody;
            transfer->limit = options_.maxResponseBytes;
            CURL* easy = curl_easy_init();
            transfer->easy = easy;
            curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onData);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
            const double timeout = options_.timeoutOverride.value_or(request.timeoutInterval);
            if (timeout > 0) {
                // An idle limit: nothing sent or received for this long (connecting included).
                transfer->idleLimit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(timeout));
                curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
                curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
                curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
            }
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
            active.emplace(easy, std::move(transfer));
        }

        for (auto it = active.begin(); it != active.end();) {
            if (it->second->task->cancelled_.load()) {
                curl_multi_remove_handle(multi, it->first);
                auto transfer = std::move(it->second);
                it = active.erase(it);
                auto task = transfer->task;
                transfer.reset();
                deliver(task, task->completion_, std::nullopt, std::nullopt, cancelled);
            } else {
                ++it;
            }
        }

        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            CURLcode code = message->data.result;
            curl_multi_remove_handle(multi, easy);
            auto it = active.find(easy);
            if (it == active.end()) continue;
            auto transfer = std::move(it->second);
            active.erase(it);
            finish(std::move(transfer), code);
        }
        // Wake in time to notice the nearest idle limit.
        int waitMs = 1000;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [easy, transfer] : active) {
            if (transfer->idleLimit.count() <= 0) continue;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                transfer->lastProgress + transfer->idleLimit - now);
            waitMs = std::clamp(int(left.count()) + 1, 1, waitMs);
        }
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
}

}  // namespace lomvex
