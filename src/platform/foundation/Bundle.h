// The application bundle: a directory holding Info.plist and the app's resources.
#pragma once

#include <mutex>
#include <string>

#include "lomvex/Json.h"
#include "platform/HostApi.h"

namespace lomvex {

class LOMVEX_HOST_API Bundle {
public:
    explicit Bundle(std::string bundlePath) : bundlePath_(std::move(bundlePath)) {}

    const std::string& bundlePath() const { return bundlePath_; }
    // The path of resource `name` with extension `type` in the bundle, or nullopt when no
    // such file exists. An empty type means the name as given.
    OptString pathForResource(const std::string& name, const std::string& type) const;
    // The top level of Info.plist as read now, or null when it is missing or unreadable.
    // The file is parsed again only when it changed (another inode, size or time).
    Json infoDictionary() const;

private:
    std::string bundlePath_;
    mutable std::mutex cacheMutex_;
    mutable std::string cacheIdentity_;
    mutable Json cache_;
};

}  // namespace lomvex
