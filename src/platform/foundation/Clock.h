// The one clock behind every delay, timer and animation.
#pragma once

#include <atomic>
#include <chrono>

namespace lomvex {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since an arbitrary, fixed origin; never goes backwards.
    virtual double now() const = 0;
    // True when time only moves when a test advances it.
    virtual bool isVirtual() const { return false; }
};

class SteadyClock final : public Clock {
public:
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// Time that moves only through set(); used by the test environment.
class VirtualClock final : public Clock {
public:
    double now() const override { return seconds_.load(); }
    bool isVirtual() const override { return true; }
    void set(double seconds) {
        if (seconds > seconds_.load()) seconds_.store(seconds);
    }

private:
    std::atomic<double> seconds_{1000.0};
};

}  // namespace lomvex
