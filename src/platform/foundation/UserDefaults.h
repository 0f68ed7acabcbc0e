// User defaults: the app's persistent key-value store, a property-list file in the app's
// data directory.
//
// A change is seen by every reader at once; the file is rewritten by the store's own writer
// thread, off the caller's thread, by a durable atomic replace (written, flushed, renamed,
// the directory flushed), so neither a concurrent writer, a crash nor a power loss leaves a
// torn file. Changes that pile up while a write is under way are written together by the
// next one (the latest values win). Each change has a sequence number; what must not go on
// before a change is on storage waits for it as an event (whenDurable), never by blocking.
// A process killed before a change's write ended loses that change; a store destroyed, or
// a process that exits normally, writes what is queued first. Changes are serialized:
// update() is one read-modify-write of a key that no other writer interleaves.
// Safe from any thread.
#pragma once

#include "platform/HostApi.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lomvex/Json.h"

namespace lomvex {

class RunLoop;

class LOMVEX_HOST_API UserDefaults {
public:
    // Told whether the changes it waited for are on storage as they are in memory (false:
    // their write failed, or left values out).
    using Completion = std::function<void(bool durable)>;

    // Loads `path` if it exists. A file that cannot be read whole is renamed to
    // "<path>.unreadable.<n>" (logged), and the store starts with what could be read.
    // Completions run on `completions` (the main run loop), or on the writer thread without.
    explicit UserDefaults(std::string path, RunLoop* completions = nullptr);
    // Writes what is queued, then stops the writer.
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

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
    // Waits until every change made so far is on storage (a write that failed is tried
    // again). Returns whether the store is on disk as it is in memory (false also when
    // values nested too deeply were left out). Blocks: not for the main thread of a running
    // game, nor for a completion.
    bool synchronize();

    // The sequence number of the latest change (0 before the first).
    uint64_t changeSequence() const;
    // Calls `done` once the write holding every change made so far (up to `sequence`) ended,
    // on the completion loop (posted at once when it ended already). With a loop,
    // completions run in the order of the changes they wait for. `durable` tells whether the
    // file was written (a value left out for its nesting is another key's matter, logged);
    // a write that failed is tried again in the background, but the completions that waited
    // for it are told at once, unless a newer write holding their change is already due.
    void whenDurable(Completion done);
    void whenDurable(uint64_t sequence, Completion done);
    // No change waits to be written and every completion was handed over.
    bool idle() const;
    // The changes up to `sequence` had their write (or its attempt) and their completions
    // were handed over.
    bool settledUpTo(uint64_t sequence) const;
    // Some completion waits for a write, or is being handed over.
    bool awaited() const;

    const std::string& path() const { return path_; }

private:
    void changedLocked();
    void writerLoop();
    struct Written {
        bool stored;  // the file was replaced and flushed
        bool whole;   // with every value (none left out for its nesting)
    };
    // Writes bytes_ (the serialized values; `whole` when none was left out).
    Written write(bool whole);
    // Hands completions to their loop, or calls them (outside the lock) without one.
    void deliverLocked(std::unique_lock<std::mutex>& lock,
                       std::vector<std::pair<uint64_t, Completion>> due, bool durable);

    std::string path_;
    RunLoop* completions_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the writer: a change, or the end
    std::condition_variable written_;  // synchronize: a write ended
    Json values_ = Json::object();
    std::string bytes_;       // the file's bytes, rebuilt in place at each write (writer only)
    uint64_t changed_ = 0;    // the latest change
    uint64_t attempted_ = 0;  // the latest change that a write ended for
    uint64_t durable_ = 0;    // the latest change on storage
    bool whole_ = true;       // the latest write stored had every value
    bool retryNow_ = false;   // synchronize: a failed write is tried again at once
    uint64_t heldPast_ = 0;   // waiters up to this change were held past a failed write
    bool writing_ = false;
    bool stopping_ = false;
    size_t delivering_ = 0;  // completions being handed over outside the lock
    std::vector<std::pair<uint64_t, Completion>> waiting_;
    std::thread writer_;
};

}  // namespace lomvex
