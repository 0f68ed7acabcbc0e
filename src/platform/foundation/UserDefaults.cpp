#include "platform/foundation/UserDefaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lomvex/Log.h"
#include "platform/foundation/BinaryPropertyList.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"

namespace lomvex {

namespace {

std::string parentDirectory(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Gives the store's file a second name, the first free "<path>.unreadable.<n>" (or the one
// it already has from an earlier start), while it stays under its own name: a hard link, or
// a durable copy where the file system has none. The original is replaced only afterwards,
// by the recovered store's atomic write, so that a process killed at any moment of the
// recovery leaves the original where the next start reads it.
std::optional<std::string> keepAside(const std::string& path, std::string_view bytes) {
    struct stat original {};
    if (stat(path.c_str(), &original) != 0) return std::nullopt;
    for (int n = 1; n < 1000; ++n) {
        const std::string candidate = path + ".unreadable." + std::to_string(n);
        struct stat existing {};
        if (lstat(candidate.c_str(), &existing) == 0) {
            if (existing.st_dev == original.st_dev && existing.st_ino == original.st_ino)
                return candidate;
            continue;
        }
        if (link(path.c_str(), candidate.c_str()) == 0) {
            syncDirectory(parentDirectory(path));
            return candidate;
        }
        if (errno == EEXIST) continue;
        if (writeFileAtomically(candidate, bytes, true)) return std::nullopt;
        return candidate;
    }
    return std::nullopt;
}

}  // namespace

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
    if (size_t removed = removeStaleTemporaryFiles(path_))
        log("UserDefaults: removed " + std::to_string(removed) +
            " temporary files that interrupted writes left beside " + path_);
    Error error;
    auto bytes = readFile(path_, &error);
    if (!bytes) return;
    bool complete = true;
    auto plist = parsePropertyList(*bytes, &complete);
    if (plist && plist->is_object() && complete) {
        values_ = std::move(*plist);
        return;
    }
    // A store that cannot be read whole is never replaced in silence: it is kept under
    // another name for whoever can read more of it, and what could be read goes on.
    const bool someRead = plist && plist->is_object();
    std::optional<std::string> aside;
    if (someRead) {
        aside = keepAside(path_, *bytes);
    } else {
        // Nothing in it can be read again: it simply moves aside.
        for (int n = 1; n < 1000 && !aside; ++n) {
            const std::string candidate = path_ + ".unreadable." + std::to_string(n);
            struct stat existing {};
            if (lstat(candidate.c_str(), &existing) == 0) continue;
            if (std::rename(path_.c_str(), candidate.c_str()) != 0) break;
            syncDirectory(parentDirectory(path_));
            aside = candidate;
        }
    }
    log("UserDefaults: the store " + path_ + " cannot be read whole" +
        (aside ? "; kept as " + *aside : "; it could not be kept aside") +
        (someRead ? "; " + std::to_string(plist->size()) + " keys recovered"
                  : "; nothing recovered"));
    if (someRead) {
        values_ = std::move(*plist);
        persistLocked();
    }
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
    persistLocked();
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
    persistLocked();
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
    persistLocked();
}

void UserDefaults::mutateValues(const std::function<void(Json& values)>& change) {
    std::lock_guard lock(mutex_);
    change(values_);
    if (!values_.is_object()) values_ = Json::object();
    for (auto it = values_.begin(); it != values_.end();) {
        if (it->is_null())
            it = values_.erase(it);
        else
            ++it;
    }
    persistLocked();
}

bool UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    // Every change was written durably; only a write that failed is tried again.
    return flushedLocked_ || persistLocked();
}

bool UserDefaults::persistLocked() {
    auto slash = path_.find_last_of('/');
    if (slash != std::string::npos) createDirectories(path_.substr(0, slash));
    // Every write is durable (flushed before the rename, the directory after it): a receipt
    // in the store survives a power loss as well as a crash.
    // What the reader would refuse is not written: the rest of the store stays readable.
    const bool whole = serializeBinaryPropertyList(values_, bytes_);
    if (!whole)
        log("UserDefaults: values nested deeper than " + std::to_string(kBinaryPlistMaxNesting) +
            " levels are left out of " + path_);
    auto error = writeFileAtomically(path_, bytes_, true);
    if (error) log("UserDefaults: cannot write " + path_ + ": " + error->description);
    flushedLocked_ = !error && whole;
    return flushedLocked_;
}

}  // namespace lomvex
