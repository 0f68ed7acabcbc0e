// What the fuzz targets share: a process context that lives across inputs and is made
// afresh now and then, so that what the SDK records (loads, scripts, timers) does not pile
// up over millions of inputs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lomvex/Log.h"
#include "support/TestEnvironment.h"

namespace lomvex::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Fails the run: libFuzzer saves the input that led here.
[[noreturn]] inline void finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::abort();
}

class Environment {
public:
    explicit Environment(int every = 500, std::function<void(test::TestEnvironment&)> setUp = {})
        : every_(every), setUp_(std::move(setUp)) {}
    test::TestEnvironment& get() {
        if (!env_ || ++uses_ >= every_) {
            env_.reset();
            test::EnvironmentOptions options;
            options.requestTimeout = 0.05;
            env_ = std::make_unique<test::TestEnvironment>(options);
            setLogSink([](const std::string&) {});
            uses_ = 0;
            if (setUp_) setUp_(*env_);
        }
        return *env_;
    }

private:
    int every_;
    int uses_ = 0;
    std::function<void(test::TestEnvironment&)> setUp_;
    std::unique_ptr<test::TestEnvironment> env_;
};

}  // namespace lomvex::fuzz
