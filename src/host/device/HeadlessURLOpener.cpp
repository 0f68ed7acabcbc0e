/*
 * Answers whether a URL can be opened by its scheme alone, compared in lower case against a list
 * that starts as http and https and grows through installApp. openURL records every attempt with
 * its result, then calls the completion on the caller's thread.
 */
#include "host/device/HeadlessURLOpener.h"

#include <algorithm>
#include <cctype>

namespace lomvex {

namespace {

std::string schemeOf(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos) return {};
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return scheme;
}

}  // namespace

bool HeadlessURLOpener::canOpenURL(const std::string& url) {
    std::lock_guard lock(mutex_);
    const std::string scheme = schemeOf(url);
    return !scheme.empty() && std::find(schemes_.begin(), schemes_.end(), scheme) != schemes_.end();
}

void HeadlessURLOpener::openURL(const std::string& url, const Json&,
                                std::function<void(bool)> completion) {
    // canOpenURL takes the mutex itself, so it runs before the lock below; std::mutex is not
    // recursive.
    const bool ok = canOpenURL(url);
    {
        std::lock_guard lock(mutex_);
        opened_.push_back({url, ok});
    }
    // The completion runs synchronously, outside the lock.
    if (completion) completion(ok);
}

void HeadlessURLOpener::installApp(const std::string& scheme) {
    std::lock_guard lock(mutex_);
    // The colon lets schemeOf lower the name: "MyApp" is stored as "myapp". A name that already
    // holds a colon keeps only the part before it. Duplicates are kept.
    schemes_.push_back(schemeOf(scheme + ":"));
}

std::vector<HeadlessURLOpener::Opened> HeadlessURLOpener::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<std::string> HeadlessURLOpener::openedURLs() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> urls;
    for (const auto& o : opened_) urls.push_back(o.url);
    return urls;
}

}  // namespace lomvex
