// User defaults: the app's persistent key-value store, a property-list file in the app's
// data directory.
//
// Every change rewrites the file by an atomic replace, so neither a concurrent writer nor a
// crash leaves a torn file; synchronize() also flushes it to storage. Changes are
// serialized: update() is one read-modify-write of a key that no other writer interleaves.
// Safe from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "lomvex/Json.h"

namespace lomvex {

class UserDefaults {
public:
    // Loads `path` if it exists; an unreadable file starts an empty store (and is logged).
    explicit UserDefaults(std::string path);

    // The value under `key`, or null.
    Json objectForKey(const std::string& key) const;
    // Stores `value` (null removes the key) and persists the store.
    void setObject(const std::string& key, Json value);
    void removeObjectForKey(const std::string& key) { setObject(key, nullptr); }
    // Replaces the value under `key` by `change(current)` in one serialized step and
    // persists it; returns the new value. `change` must not call back into the store.
    Json update(const std::string& key, const std::function<Json(const Json&)>& change);
    // Changes the value under `key` in place (null when absent; leave it null to remove
    // the key) in one serialized step, and persists the store. `change` runs under the
    // store's lock: it must only change the value, not call out.
    void mutate(const std::string& key, const std::function<void(Json& value)>& change);
    // Flushes the file to storage. Returns whether the store is on disk.
    bool synchronize();

    const std::string& path() const { return path_; }

private:
    bool persistLocked(bool durable);
    bool flushedLocked_ = true;  // the file on disk has been flushed since the last write
    std::string path_;
    mutable std::mutex mutex_;
    Json values_ = Json::object();
};

}  // namespace lomvex
