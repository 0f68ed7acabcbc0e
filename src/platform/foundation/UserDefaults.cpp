#include "platform/foundation/UserDefaults.h"

#include <cstdio>

#include "lomvex/Log.h"
#include "platform/foundation/BinaryPropertyList.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"

namespace lomvex {

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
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
    std::string aside;
    for (int n = 1; n < 1000 && aside.empty(); ++n) {
        const std::string candidate = path_ + ".unreadable." + std::to_string(n);
        if (!readFile(candidate)) aside = candidate;
    }
    const bool kept = !aside.empty() && std::rename(path_.c_str(), aside.c_str()) == 0;
    const bool someRead = plist && plist->is_object();
    log("UserDefaults: the store " + path_ + " cannot be read whole" +
        (kept ? "; kept as " + aside : "; it could not be kept aside") +
        (someRead ? "; " + std::to_string(plist->size()) + " keys recovered" : "; nothing recovered"));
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
