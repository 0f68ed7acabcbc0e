// The parts of PyxSDKManager that the public header keeps private.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "ball/SuspendView.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/View.h"
#include "web/LoginView.h"
#include "web/TempView.h"
#include "web/RechargeView.h"
#include "iap/IAPManager.h"

namespace lomvex {

// Receives the floating ball's delegate calls for the manager.
class ManagerBallDelegate final : public SuspendViewDelegate {
public:
    explicit ManagerBallDelegate(PyxSDKManager* manager) : manager_(manager) {}
    void suspendViewButtonClick(View* button) override;
    void showHideAlertView() override;

private:
    PyxSDKManager* manager_;
};

// Receives the purchase manager's results for the manager.
class ManagerPurchaseDelegate final : public IAPManagerDelegate {
public:
    explicit ManagerPurchaseDelegate(PyxSDKManager* manager) : manager_(manager) {}
    void payISuccess(const std::string& amount) override { manager_->payISuccess(amount); }
    void payIFail(const std::string& message) override { manager_->payIFail(message); }

private:
    PyxSDKManager* manager_;
};

struct PyxSDKManager::State {
    mutable std::mutex mutex;  // guards the fields below
    std::shared_ptr<PyxSDKDelegate> delegate;
    std::shared_ptr<PyxConfig> initconfig;
    std::string orientation;
    OptString pyxGoodsID;
    OptString pyxGoodsName;

    // Main thread only.
    std::shared_ptr<LoginView> loginView;
    std::shared_ptr<TempView> tempView;
    std::shared_ptr<RechargeView> rechargeView;
    std::shared_ptr<class ManagerPurchaseDelegate> purchaseDelegate;
    std::shared_ptr<ViewController> storedVc;
    std::shared_ptr<SuspendView> suspendView;
    std::shared_ptr<ManagerBallDelegate> ballDelegate;
    bool observersRegistered = false;

    // Callback delivery and initialisation retries (guarded by `mutex`).
    CallbackDelivery delivery = CallbackDelivery::AsSpecified;
    std::deque<std::function<void()>> queuedCallbacks;
    InitRetryPolicy retryPolicy;
    uint64_t failedAttempts = 0;
    std::shared_ptr<Timer> pendingRetry;
    std::mt19937_64 jitter{std::random_device{}()};
    bool networkObserverAdded = false;
};

}  // namespace lomvex
