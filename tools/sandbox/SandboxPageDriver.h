// Plays the sandbox's pages on the headless device: does what each page's script does,
// calling the sandbox over HTTP, and posts the bridge messages the page would post.
#pragma once

#include <lomvex/headless/Device.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace lomvex::sandbox {

class SandboxPageDriver : public headless::PageDriver {
public:
    // `baseUrl` is the sandbox's address; the driver logs in as `account`.
    explicit SandboxPageDriver(std::string baseUrl, std::string account = "demo",
                               std::string password = "demo123");

    void pageDidLoad(headless::WebPage& page, const std::string& url) override;
    void pageDidEvaluate(headless::WebPage& page, const std::string& script) override;

    // Told of what the page did, for a host that prints it.
    std::function<void(const std::string& line)> onActivity;

private:
    void say(const std::string& line);
    std::string baseUrl_;
    std::string account_;
    std::string password_;
};

}  // namespace lomvex::sandbox
