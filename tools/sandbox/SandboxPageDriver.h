// Plays the sandbox's pages on the headless device: does what each page's script does,
// calling the sandbox over HTTP, and posts the bridge messages the page would post.
//
// As a real page's, its requests do not hold the game's main thread: they go out on the
// driver's own thread, one after the other, and what the page does with each answer (post
// a bridge message to the page's native handler) happens on the main thread once it has
// come back.
#pragma once

#include <httplib.h>
#include <lomvex/headless/Device.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lomvex::sandbox {

class SandboxPageDriver : public headless::PageDriver {
public:
    // Plays the pages of `device`, which must outlive the driver (the device lets go of its
    // driver first when it is destroyed). `baseUrl` is the sandbox's address; the driver
    // logs in as `account`.
    SandboxPageDriver(headless::Device& device, std::string baseUrl, std::string account = "demo",
                      std::string password = "demo123");
    // Waits for the request under way, if any; what is still queued is dropped.
    ~SandboxPageDriver() override;
    SandboxPageDriver(const SandboxPageDriver&) = delete;
    SandboxPageDriver& operator=(const SandboxPageDriver&) = delete;

    void pageDidLoad(headless::WebPage& page, const std::string& url) override;
    void pageDidEvaluate(headless::WebPage& page, const std::string& script) override;

    // Whether every request the pages made has been answered and acted on. Main thread.
    bool settled() const;

    // Told of what the page did, for a host that prints it. On the main thread.
    std::function<void(const std::string& line)> onActivity;

private:
    // A page's request: sent on the driver's thread; `answered` runs on the main thread with
    // the reply's body ("" when none came) and whether one came.
    struct Request {
        std::string path;
        std::string body;
        std::function<void(const std::string& reply, bool answered)> answered;
    };
    void send(Request request);
    void work();
    void say(const std::string& line);

    headless::Device& device_;
    std::string baseUrl_;
    std::string account_;
    std::string password_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> queue_;
    bool stopping_ = false;
    int unsettled_ = 0;  // requests sent or queued whose answer has not been acted on
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // answers posted hold it weakly
    httplib::Client client_;  // the worker's; stopped from the destructor
    std::thread worker_;
};

}  // namespace lomvex::sandbox
