// User defaults: the app's persistent key-value store, a property-list file in the app's
// data directory.
//
// Every change rewrites the file by a durable atomic replace (written, flushed, renamed,
// the directory flushed), so neither a concurrent writer, a crash nor a power loss leaves a
// torn file; synchronize() only retries a write that failed. Changes are
// serialized: update() is one read-modify-write of a key that no other writer interleaves.
// Safe from any thread.
#pragma once

#include "platform/HostApi.h"

#include <functional>
#include <mutex>
#include <string>

#include "lomvex/Json.h"

namespace lomvex {

class LOMVEX_HOST_API UserDefaults {
public:
    // Loads `path` if it exists. A file that cannot be read whole is renamed to
    // "<path>.unreadable.<n>" (logged), and the store starts with what could be read.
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
    // Changes several keys in one serialized step (`values` is the whole store, an object;
    // a key set to null is removed), and persists the store. The same rules as for mutate.
    void mutateValues(const std::function<void(Json& values)>& change);
    // Flushes the file to storage. Returns whether the store is on disk.
    bool synchronize();

    const std::string& path() const { return path_; }

private:
    bool persistLocked();
    bool flushedLocked_ = true;  // the last write reached storage
    std::string path_;
    mutable std::mutex mutex_;
    Json values_ = Json::object();
    std::string bytes_;  // the file's bytes, rebuilt in place at each write
};

}  // namespace lomvex
