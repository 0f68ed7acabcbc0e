#include "platform/foundation/UserDefaults.h"

#include <fcntl.h>
#include <unistd.h>

#include "lomvex/Log.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"

namespace lomvex {

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
    Error error;
    auto bytes = readFile(path_, &error);
    if (!bytes) return;
    auto plist = parsePropertyList(*bytes);
    if (plist && plist->is_object())
        values_ = std::move(*plist);
    else
        log("UserDefaults: ignoring unreadable store " + path_);
}

Json UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? Json(nullptr) : *it;
}

void UserDefaults::setObject(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    if (value.is_null())
        values_.erase(key);
    else
        values_[key] = std::move(value);
    persistLocked(false);
}

Json UserDefaults::update(const std::string& key,
                          const std::function<Json(const Json&)>& change) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    Json next = change(it == values_.end() ? Json(nullptr) : *it);
    if (next.is_null())
        values_.erase(key);
    else
        values_[key] = next;
    persistLocked(false);
    return next;
}

void UserDefaults::mutate(const std::string& key, const std::function<void(Json& value)>& change) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) {
        Json value;
        change(value);
        if (!value.is_null()) values_[key] = std::move(value);
    } else {
        change(*it);
        if (it->is_null()) values_.erase(it);
    }
    persistLocked(false);
}

bool UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    if (flushedLocked_) return true;
    // The last write replaced the file atomically; what is left is to flush it and the
    // rename to storage.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return persistLocked(true);
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    auto slash = path_.find_last_of('/');
    syncDirectory(slash == std::string::npos ? "." : path_.substr(0, slash));
    flushedLocked_ = ok;
    return ok;
}

bool UserDefaults::persistLocked(bool durable) {
    auto slash = path_.find_last_of('/');
    if (slash != std::string::npos) createDirectories(path_.substr(0, slash));
    auto error = writeFileAtomically(path_, serializePropertyList(values_, PlistFormat::Binary),
                                     durable);
    if (error) log("UserDefaults: cannot write " + path_ + ": " + error->description);
    flushedLocked_ = !error && durable;
    return !error;
}

}  // namespace lomvex
