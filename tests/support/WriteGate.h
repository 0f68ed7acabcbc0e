// Parks atomic writes of one file on their way to storage (after the new content is written,
// before it replaces the old) until the test lets them go: storage as slow as the test wants,
// with no sleeping. Installed for its lifetime; it lets every write go when it is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"

namespace lomvex::test {

class WriteGate {
public:
    // Parks writes of `path` while closed (it starts closed).
    explicit WriteGate(std::string path) : path_(std::move(path)) {
        previous_ = setAtomicWriteHook([this](const std::string& written) {
            if (written != path_) return;
            std::unique_lock lock(mutex_);
            ++parked_;
            changed_.notify_all();
            // Bounded, so that a writer that should not be parked (the main thread) is told,
            // not held for ever.
            if (!changed_.wait_for(lock, std::chrono::seconds(30),
                                   [&] { return open_ || released_ > 0; }))
                timedOut_ = true;
            else if (!open_)
                --released_;
            --parked_;
            ++passed_;
            changed_.notify_all();
        });
    }
    ~WriteGate() {
        open();
        setAtomicWriteHook(std::move(previous_));
        // A writer let go may still be on its way out of the hook.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return parked_ == 0; });
    }
    WriteGate(const WriteGate&) = delete;
    WriteGate& operator=(const WriteGate&) = delete;

    // Whether a write is parked now.
    bool parked() {
        std::lock_guard lock(mutex_);
        return parked_ > 0;
    }
    // Writes let through (each then replaces the file).
    int passed() {
        std::lock_guard lock(mutex_);
        return passed_;
    }
    // Whether a write was parked longer than the gate waits (nobody let it go).
    bool timedOut() {
        std::lock_guard lock(mutex_);
        return timedOut_;
    }
    // Lets the parked write go; the next one parks again.
    void releaseOne() {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    // Lets every write go from now on.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::string path_;
    AtomicWriteHook previous_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int parked_ = 0, released_ = 0, passed_ = 0;
    bool open_ = false, timedOut_ = false;
};

// The values in a defaults file, as the next process would read them (empty without one).
inline Json storedValues(const std::string& path) {
    auto bytes = readFile(path);
    auto values = bytes ? parsePropertyList(*bytes) : std::nullopt;
    return values && values->is_object() ? *values : Json::object();
}

}  // namespace lomvex::test
