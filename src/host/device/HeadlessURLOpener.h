// The apps the device has "installed": which URL schemes can be opened, and a record of
// every URL the SDK opened.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/Application.h"

namespace lomvex {

class HeadlessURLOpener : public URLOpener {
public:
    struct Opened {
        std::string url;
        bool succeeded;
    };
    bool canOpenURL(const std::string& url) override;
    void openURL(const std::string& url, const Json& options,
                 std::function<void(bool)> completion) override;

    void installApp(const std::string& scheme);
    std::vector<Opened> opened() const;
    std::vector<std::string> openedURLs() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> schemes_{"http", "https"};
    std::vector<Opened> opened_;
};

}  // namespace lomvex
