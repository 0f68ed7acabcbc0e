// The URL session: HTTP data tasks carried by libcurl on the session's own transfer thread.
//
// Completions run on the session's serial delivery queue (a background thread of its own),
// in the order transfers finish, and are not moved to the main queue. A completion that
// takes a while holds back the completions after it, never the transfers: they go on
// meanwhile, connections to the same host reused. A request's timeout is an idle limit: it
// fails when nothing was sent or received for that long, not when a slow answer keeps
// arriving. TLS certificates are verified. Transport failures are Error values
// in the domain "NSURLErrorDomain" with the platform's codes (-1001 timed out, -1003 host
// not found, -1004 cannot connect, -1002 unsupported URL, -1005 connection lost, ...).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lomvex/Json.h"

namespace lomvex {

enum URLRequestCachePolicy {
    NSURLRequestUseProtocolCachePolicy = 0,
    NSURLRequestReloadIgnoringLocalCacheData = 1,
};

struct URLRequest {
    std::string url;
    std::string httpMethod = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string httpBody;
    int cachePolicy = NSURLRequestUseProtocolCachePolicy;
    double timeoutInterval = 60;

    void setValueForHTTPHeaderField(std::string value, std::string field);
};

struct HTTPURLResponse {
    std::string url;
    long statusCode = 0;
};

// Data is nullopt when the transfer failed; otherwise the body (possibly empty).
using DataTaskCompletion = std::function<void(std::optional<std::string> data,
                                              std::optional<HTTPURLResponse> response,
                                              std::optional<Error> error)>;

// Transport settings a host (or a test) gives the session.
struct TransportOptions {
    // Replaces every request's timeout, for tests that must not wait 20 seconds.
    std::optional<double> timeoutOverride;
    // Bodies larger than this fail with "resource exceeds maximum size".
    size_t maxResponseBytes = 16 * 1024 * 1024;
};

class URLSession;

class URLSessionDataTask : public std::enable_shared_from_this<URLSessionDataTask> {
public:
    // Starts the transfer. A task runs once; later calls do nothing.
    void resume();
    // Cancels a task that has not completed; its completion gets the cancelled error.
    void cancel();
    const URLRequest& originalRequest() const { return request_; }

private:
    friend class URLSession;
    URLSessionDataTask(URLSession* session, URLRequest request, DataTaskCompletion completion)
        : session_(session), request_(std::move(request)), completion_(std::move(completion)) {}
    URLSession* session_;
    URLRequest request_;
    DataTaskCompletion completion_;
    std::atomic<bool> started_{false};
    std::atomic<bool> cancelled_{false};
};

class URLSession {
public:
    explicit URLSession(TransportOptions options = {});
    // Stops the session (see invalidateAndCancel).
    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(URLRequest request,
                                                            DataTaskCompletion completion);
    // A GET of `url` with the default settings.
    std::shared_ptr<URLSessionDataTask> dataTaskWithURL(std::string url,
                                                        DataTaskCompletion completion);
    // Stops the session for good, as its process ends: transfers in flight are abandoned
    // without calling their completions, and the delivery thread is joined.
    void invalidateAndCancel();
    bool isDeliveryThread() const { return std::this_thread::get_id() == delivery_.get_id(); }
    // Tasks started and not yet delivered (their completions not yet returned).
    size_t outstandingTasks() const { return outstanding_.load(); }
    const TransportOptions& options() const { return options_; }

private:
    friend class URLSessionDataTask;
    struct Transfer;
    void enqueue(std::shared_ptr<URLSessionDataTask> task);
    void wake();
    void loop();
    void deliverLoop();
    // Hands a completion to the delivery queue.
    void post(std::function<void()> completion);

    TransportOptions options_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<URLSessionDataTask>> incoming_;
    bool stopping_ = false;
    std::atomic<size_t> outstanding_{0};
    void* multi_ = nullptr;
    std::thread thread_;

    std::mutex deliveryMutex_;
    std::condition_variable deliveryReady_;
    std::deque<std::function<void()>> deliveries_;
    bool deliveryStopping_ = false;
    std::thread delivery_;
};

}  // namespace lomvex
