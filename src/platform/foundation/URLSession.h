// The URL session: HTTP data tasks carried by libcurl on the session's own two threads.
//
// Completions run on the session's serial delivery queue, in the order transfers finish,
// one at a time, and are not moved to the main queue. The thread that finishes a transfer
// runs its completion itself when the queue is idle (no hand-off to wait for) and leaves
// the transfers to the session's other thread, so a completion that takes a while holds
// back the completions after it, never the transfers: they go on meanwhile, connections
// to the same host reused. A request's timeout is an idle limit: it fails when nothing was
// sent or received for that long, not when a slow answer keeps arriving. TLS certificates
// are verified. Transport failures are Error values in the domain "NSURLErrorDomain" with
// the platform's codes (-1001 timed out, -1003 host not found, -1004 cannot connect, -1002
// unsupported URL, -1005 connection lost, ...).
#pragma once

#include <atomic>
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
using DataTaskCompletion =
    std::function<void(std::optional<std::string> data, std::optional<HTTPURLResponse> response,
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
    // without calling their completions, and the session's threads are joined (a call from
    // inside a completion leaves that thread to end when the completion returns).
    void invalidateAndCancel();
    // Whether the calling thread is running one of this session's completions.
    bool isDeliveryThread() const;
    // Tasks started and not yet delivered (their completions not yet returned).
    size_t outstandingTasks() const;
    // Completions finished and waiting for the one running now.
    size_t queuedCompletions() const;
    const TransportOptions& options() const { return options_; }

private:
    friend class URLSessionDataTask;
    struct Transfer;
    // The state the session's threads share; it outlives the session while a thread that
    // destroyed the session from a completion is still returning from it.
    struct Core;
    void enqueue(std::shared_ptr<URLSessionDataTask> task);
    void wake();

    TransportOptions options_;
    std::shared_ptr<Core> core_;
    std::vector<std::thread> workers_;
};

}  // namespace lomvex
