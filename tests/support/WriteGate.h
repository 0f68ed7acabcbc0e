// Parks atomic writes of one file on their way to storage (after the new content is written,
// before it replaces the old) until the test lets them go: storage as slow as the test wants,
// with no sleeping. Installed for its lifetime; it lets every write go when it is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"

namespace lomvex::test {

class WriteGate {
public:
    // Parks writes of `path` while closed (it starts closed).
    explicit WriteGate(std::string path) : state_(std::make_shared<State>()) {
        state_->path = std::move(path);
        // The hook holds the state, so a writer still on its way out when the gate goes
        // touches nothing freed.
        previous_ = setAtomicWriteHook([state = state_](const std::string& written) {
            if (written != state->path) return;
            std::unique_lock lock(state->mutex);
            ++state->parked;
            state->changed.notify_all();
            // Bounded, so that a writer that should not be parked (the main thread) is told,
            // not held for ever.
            if (!state->changed.wait_for(lock, std::chrono::seconds(30),
                                         [&] { return state->open || state->released > 0; }))
                state->timedOut = true;
            else if (!state->open)
                --state->released;
            --state->parked;
            ++state->passed;
            state->changed.notify_all();
        });
    }
    ~WriteGate() {
        open();
        setAtomicWriteHook(std::move(previous_));
    }
    WriteGate(const WriteGate&) = delete;
    WriteGate& operator=(const WriteGate&) = delete;

    // Whether a write is parked now.
    bool parked() {
        std::lock_guard lock(state_->mutex);
        return state_->parked > 0;
    }
    // Writes let through (each then replaces the file).
    int passed() {
        std::lock_guard lock(state_->mutex);
        return state_->passed;
    }
    // Whether a write was parked longer than the gate waits (nobody let it go).
    bool timedOut() {
        std::lock_guard lock(state_->mutex);
        return state_->timedOut;
    }
    // Lets the parked write go; the next one parks again.
    void releaseOne() {
        std::lock_guard lock(state_->mutex);
        ++state_->released;
        state_->changed.notify_all();
    }
    // Lets every write go from now on.
    void open() {
        std::lock_guard lock(state_->mutex);
        state_->open = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::string path;
        std::mutex mutex;
        std::condition_variable changed;
        int parked = 0, released = 0, passed = 0;
        bool open = false, timedOut = false;
    };
    std::shared_ptr<State> state_;
    AtomicWriteHook previous_;
};

// The values in a defaults file, as the next process would read them (empty without one).
inline Json storedValues(const std::string& path) {
    auto bytes = readFile(path);
    auto values = bytes ? parsePropertyList(*bytes) : std::nullopt;
    return values && values->is_object() ? *values : Json::object();
}

}  // namespace lomvex::test
