/*
 * Finds resource files in a bundle directory and reads its Info.plist. The last parse is kept with
 * a string built from the file's stat fields, so an unchanged file is not read again. The mutex
 * guards only that string and the cached value; reading and parsing happen outside it.
 */
#include "platform/foundation/Bundle.h"

#include <sys/stat.h>

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"

namespace lomvex {

OptString Bundle::pathForResource(const std::string& name, const std::string& type) const {
    // A slash is refused so that lookups stay at the bundle's top level; with type "png", "icon"
    // becomes "icon.png".
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    std::string file = type.empty() ? name : name + "." + type;
    std::string path = appendPathComponent(bundlePath_, file);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
}

Json Bundle::infoDictionary() const {
    const std::string path = appendPathComponent(bundlePath_, "Info.plist");
    // Anything but a regular file there is refused by the read, with a log line (once, while
    // it stays as it is).
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return nullptr;
    // Device, inode, size and times together: a replaced or edited file gives a different string,
    // and then the file is parsed again.
    const std::string identity =
        std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
        std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
        std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_nsec);
    {
        std::lock_guard lock(cacheMutex_);
        if (identity == cacheIdentity_) return cache_;
    }
    auto bytes = readFile(path);
    // A failed read returns null without caching it, while an unparsable file caches null under
    // its identity.
    if (!bytes) return nullptr;
    auto plist = parsePropertyList(*bytes);
    Json value = plist ? *plist : Json(nullptr);
    std::lock_guard lock(cacheMutex_);
    cacheIdentity_ = identity;
    cache_ = value;
    return value;
}

}  // namespace lomvex
