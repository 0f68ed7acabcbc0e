// A game delegate that records every call, with the thread it arrived on.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lomvex/PyxSDKDelegate.h"

namespace lomvex::test {

struct DelegateCall {
    std::string method;
    Json argument;
    std::optional<Error> error;
    std::thread::id thread;
};

class RecordingDelegate : public PyxSDKDelegate {
public:
    void OnInitSuccess() override { add("OnInitSuccess"); }
    void OnInitFailed(const Json& reply, const std::optional<Error>& error) override {
        add("OnInitFailed", reply, error);
    }
    void OnLoginSuccess(const Json& message) override { add("OnLoginSuccess", message); }
    void OnLoginFailed(const Json& message) override { add("OnLoginFailed", message); }
    void OnPaySuccess(const Json& result) override { add("OnPaySuccess", result); }
    void OnLogoutSuccess() override { add("OnLogoutSuccess"); }
    void OnChangeAccount() override { add("OnChangeAccount"); }

    std::vector<DelegateCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> methods() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& call : calls_) names.push_back(call.method);
        return names;
    }
    size_t count(const std::string& method) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& call : calls_) n += call.method == method;
        return n;
    }

private:
    void add(std::string method, Json argument = nullptr,
             std::optional<Error> error = std::nullopt) {
        std::lock_guard lock(mutex_);
        calls_.push_back(
            {std::move(method), std::move(argument), std::move(error), std::this_thread::get_id()});
    }
    mutable std::mutex mutex_;
    std::vector<DelegateCall> calls_;
};

}  // namespace lomvex::test
