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
    // Kept apart from the calls: tests of the seven callbacks see them as before.
    void OnPaymentResult(const PaymentResult& result) override {
        std::lock_guard lock(mutex_);
        results_.push_back(result);
        // Where it falls among the other callbacks.
        resultsAfter_.push_back(calls_.size());
    }
    std::vector<PaymentResult> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }
    // The outcomes told for one order, in order: "waiting, paid later".
    std::string outcomes(const std::string& orderId) const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& r : results_)
            if (r.orderId == orderId)
                text += (text.empty() ? "" : ", ") + std::string(paymentOutcomeName(r.outcome));
        return text;
    }
    // How many of the seven callbacks had come when the n-th result came.
    size_t callsBeforeResult(size_t n) const {
        std::lock_guard lock(mutex_);
        return n < resultsAfter_.size() ? resultsAfter_[n] : 0;
    }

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
    std::vector<PaymentResult> results_;
    std::vector<size_t> resultsAfter_;
};

}  // namespace lomvex::test
