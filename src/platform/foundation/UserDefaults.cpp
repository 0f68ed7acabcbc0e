#include "platform/foundation/UserDefaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "lomvex/Log.h"
#include "platform/foundation/BinaryPropertyList.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"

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
        // A copy in place whose directory could not be flushed is still kept aside.
        if (writeFileAtomically(candidate, bytes, true) && readFile(candidate) != bytes)
            return std::nullopt;
        return candidate;
    }
    return std::nullopt;
}

// The stores alive in this process: a process that exits normally writes what they queued.
std::mutex& liveMutex() {
    static auto* mutex = new std::mutex;  // immortal: the exit handler runs after statics die
    return *mutex;
}
std::set<UserDefaults*>& liveStores() {
    static auto* stores = new std::set<UserDefaults*>;
    return *stores;
}
void writeLiveStores() {
    std::lock_guard lock(liveMutex());
    for (auto* store : liveStores()) store->synchronize();
}

}  // namespace

UserDefaults::UserDefaults(std::string path, RunLoop* completions)
    : path_(std::move(path)), completions_(completions) {
    {
        static std::once_flag registered;
        std::call_once(registered, [] { std::atexit(writeLiveStores); });
        std::lock_guard lock(liveMutex());
        liveStores().insert(this);
    }
    if (size_t removed = removeStaleTemporaryFiles(path_))
        log("UserDefaults: removed " + std::to_string(removed) +
            " temporary files that interrupted writes left beside " + path_);
    // The store is only ever replaced by a rename: a link in its place is none of its own.
    auto bytes = readFile(path_, nullptr, ReadOptions{false});
    // Nothing there: a new store. Something there that cannot be read (not a regular file,
    // a link, beyond the bound, not permitted) is kept aside as a store that is not whole.
    struct stat there {};
    if (!bytes && lstat(path_.c_str(), &there) != 0) return;
    bool complete = true;
    auto plist = bytes ? parsePropertyList(*bytes, &complete) : std::nullopt;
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
        std::lock_guard lock(mutex_);
        changedLocked();
    }
}

UserDefaults::~UserDefaults() {
    {
        std::lock_guard lock(liveMutex());
        liveStores().erase(this);
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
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
    changedLocked();
}

Json UserDefaults::update(const std::string& key, const std::function<Json(const Json&)>& change) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    Json next = change(it == values_.end() ? Json(nullptr) : *it);
    if (next.is_null())
        values_.erase(key);
    else
        values_[key] = next;
    changedLocked();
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
    changedLocked();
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
    changedLocked();
}

bool UserDefaults::synchronize() {
    std::unique_lock lock(mutex_);
    if (writer_.joinable() && std::this_thread::get_id() == writer_.get_id())
        return durable_ == changed_ &&
               whole_;  // a completion on the writer thread cannot wait for it
    // A write under way (perhaps a retry) ends first; then a write that failed, with nothing
    // newer to write, is tried again at once.
    written_.wait(lock, [&] { return !writing_; });
    if (durable_ < changed_) {
        retryNow_ = true;
        if (attempted_ == changed_) changedLocked();
        wake_.notify_one();
    }
    const uint64_t target = changed_;
    written_.wait(lock, [&] { return attempted_ >= target; });
    return durable_ >= target && whole_;
}

uint64_t UserDefaults::changeSequence() const {
    std::lock_guard lock(mutex_);
    return changed_;
}

void UserDefaults::whenDurable(Completion done) {
    std::unique_lock lock(mutex_);
    const uint64_t sequence = changed_;
    lock.unlock();
    whenDurable(sequence, std::move(done));
}

void UserDefaults::whenDurable(uint64_t sequence, Completion done) {
    std::unique_lock lock(mutex_);
    // Waits for the write that holds the change, unless it ended already and no newer write
    // (which would hold it too) is to come.
    if (durable_ < sequence && (writing_ || !(attempted_ >= sequence && changed_ == attempted_))) {
        waiting_.emplace_back(sequence, std::move(done));
        return;
    }
    std::vector<std::pair<uint64_t, Completion>> due;
    due.emplace_back(sequence, std::move(done));
    deliverLocked(lock, std::move(due), durable_ >= sequence);
}

bool UserDefaults::idle() const {
    std::lock_guard lock(mutex_);
    return !writing_ && attempted_ == changed_ && waiting_.empty() && delivering_ == 0;
}

bool UserDefaults::awaited() const {
    std::lock_guard lock(mutex_);
    return !waiting_.empty() || delivering_ > 0;
}

bool UserDefaults::settledUpTo(uint64_t sequence) const {
    std::lock_guard lock(mutex_);
    return attempted_ >= sequence && delivering_ == 0 &&
           std::none_of(waiting_.begin(), waiting_.end(),
                        [&](const auto& entry) { return entry.first <= sequence; });
}

void UserDefaults::changedLocked() {
    ++changed_;
    if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
    wake_.notify_one();
}

void UserDefaults::writerLoop() {
    constexpr std::chrono::milliseconds kFirstRetry{100}, kLastRetry{5000};
    auto retry = kFirstRetry;
    std::unique_lock lock(mutex_);
    for (;;) {
        // A write that failed is tried again after a pause that doubles up to five seconds
        // (a full disk, a directory in the way); changes made meanwhile wait for it, unless
        // synchronize asks for it at once.
        const bool failed = durable_ < attempted_;
        if (failed && !stopping_ && !retryNow_) {
            wake_.wait_for(lock, retry, [&] { return stopping_ || retryNow_; });
            retry = std::min(retry * 2, kLastRetry);
        } else if (!failed) {
            wake_.wait(lock, [&] { return stopping_ || changed_ > attempted_; });
        }
        retryNow_ = false;
        if (changed_ == attempted_ && stopping_) return;  // everything is written, or tried
        // Every change made until now goes into this write; those made while it is under
        // way go into the next one. The file's bytes are made from the values in place,
        // under the lock: as long as a copy of them would take, without the copy's
        // allocations or its freeing before the completions go out.
        const uint64_t sequence = changed_;
        const bool whole = serializeBinaryPropertyList(values_, bytes_);
        writing_ = true;
        lock.unlock();
        const Written written = write(whole);
        lock.lock();
        writing_ = false;
        attempted_ = sequence;
        if (written.stored) {
            durable_ = sequence;
            whole_ = written.whole;
            retry = kFirstRetry;
        }
        // Completions wait for the write that holds their change. One that failed hands
        // them `false`, unless a newer write, which holds their change too, is to come; they
        // wait past one failed write at most.
        std::vector<std::pair<uint64_t, Completion>> succeeded, failedNow, still;
        const bool newer = changed_ > attempted_;
        for (auto& entry : waiting_) {
            if (entry.first <= attempted_ && durable_ >= entry.first)
                succeeded.push_back(std::move(entry));
            else if (entry.first <= attempted_ && (!newer || entry.first <= heldPast_))
                failedNow.push_back(std::move(entry));
            else
                still.push_back(std::move(entry));
        }
        waiting_ = std::move(still);
        heldPast_ = durable_ >= attempted_ ? 0 : attempted_;
        deliverLocked(lock, std::move(succeeded), true);
        deliverLocked(lock, std::move(failedNow), false);
        written_.notify_all();
    }
}

void UserDefaults::deliverLocked(std::unique_lock<std::mutex>& lock,
                                 std::vector<std::pair<uint64_t, Completion>> due, bool durable) {
    if (due.empty()) return;
    if (completions_) {
        // Posted under the lock: completions reach the loop in the order of their changes.
        for (auto& entry : due)
            completions_->async([done = std::move(entry.second), durable] { done(durable); });
        return;
    }
    ++delivering_;
    lock.unlock();
    for (auto& entry : due) entry.second(durable);
    due.clear();
    lock.lock();
    --delivering_;
}

UserDefaults::Written UserDefaults::write(bool whole) {
    auto slash = path_.find_last_of('/');
    if (slash != std::string::npos) createDirectories(path_.substr(0, slash));
    // Every write is durable (flushed before the rename, the directory after it): a receipt
    // in the store survives a power loss as well as a crash.
    // What the reader would refuse was not serialized: the rest of the store stays readable.
    if (!whole)
        log("UserDefaults: values nested deeper than " + std::to_string(kBinaryPlistMaxNesting) +
            " levels are left out of " + path_);
    auto error = writeFileAtomically(path_, bytes_, true);
    if (error) log("UserDefaults: cannot write " + path_ + ": " + error->description);
    return {!error, whole};
}

}  // namespace lomvex
