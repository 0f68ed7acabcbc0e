// The parts of PyxSDKManager that the public header keeps private.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "ball/SuspendView.h"
#include "iap/IAPManager.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/View.h"
#include "sdk/PurchaseScreens.h"
#include "web/LoginView.h"
#include "web/PageEvents.h"
#include "web/RechargeView.h"
#include "web/TempView.h"

namespace lomvex {

// Where the login page shows over the game: the middle three fifths of the screen's width
// (16 points from the top and bottom) for "hor", else the middle 80 % by 70 %.
Rect loginPageFrame(const std::string& orientation);

// Receives the floating ball's delegate calls for the manager.
class ManagerBallDelegate final : public SuspendViewDelegate {
public:
    explicit ManagerBallDelegate(PyxSDKManager* manager) : manager_(manager) {}
    void suspendViewButtonClick(View* button) override;
    void showHideAlertView() override;

private:
    PyxSDKManager* manager_;
};

// Receives the purchase manager's events for the manager. The screens show from the
// initialisation on (a failure the store delivers again at start-up shows its toast); the
// results reach the manager from the first App Store purchase on.
class ManagerPurchaseDelegate final : public IAPManagerDelegate {
public:
    explicit ManagerPurchaseDelegate(PyxSDKManager* manager) : manager_(manager) {}
    void reportResults() { reportResults_.store(true); }
    void payISuccess(const std::string& amount) override {
        if (reportResults_.load()) manager_->payISuccess(amount);
    }
    void payIFail(const std::string& message) override {
        if (reportResults_.load()) manager_->payIFail(message);
    }
    void purchaseWaiting() override { screens_->showLoading(); }
    void purchaseWaitEnded() override { screens_->hideLoading(); }
    void purchaseFailed(const std::string& message) override { screens_->showToast(message); }
    // Every result record reaches the game, those of an earlier life's orders at the start
    // included.
    void paymentResult(const PaymentResult& result) override {
        manager_->tellGame([result](PyxSDKDelegate& game) { game.OnPaymentResult(result); });
    }

private:
    PyxSDKManager* manager_;
    std::atomic<bool> reportResults_{false};
    std::shared_ptr<PurchaseScreens> screens_ = std::make_shared<PurchaseScreens>();
};

// Hears what the pages ask of the SDK for the manager: records the account of a page's
// login and calls the manager's bridge handlers.
class ManagerPageEvents final : public PageEvents {
public:
    explicit ManagerPageEvents(PyxSDKManager* manager) : manager_(manager) {}
    void accountReported(const PageAccount& account) override;
    void loginSucceeded(const std::optional<PageAccount>& account, const Json& message) override;
    void loginFailed(const Json& message) override;
    void orderCreated(const Json& order) override;
    void exitRequested() override;
    void floatViewRequested(const Json& flag) override;
    void loginPageSizeRequested() override;
    void loginPageHideRequested() override;
    void reloginRequested() override;
    void popUpScheduled(const Json& schedule) override;
    void rechargePageClosed() override;
    void rechargeSucceeded(const Json& message) override;
    void rechargeFailed() override;
    void accountChangeRequested() override;

private:
    PyxSDKManager* manager_;
};

// The game's delegate, shared with the callbacks waiting on the main run loop: they hear
// the delegate of the moment they run, so that one the game set in place of another
// (setDelegate) hears every callback not yet delivered.
struct DelegateSlot {
    std::shared_ptr<PyxSDKDelegate> get() const {
        std::lock_guard lock(mutex);
        return delegate;
    }
    void set(std::shared_ptr<PyxSDKDelegate> value) {
        std::lock_guard lock(mutex);
        delegate = std::move(value);
    }

private:
    mutable std::mutex mutex;
    std::shared_ptr<PyxSDKDelegate> delegate;
};

struct PyxSDKManager::State {
    const std::shared_ptr<DelegateSlot> game = std::make_shared<DelegateSlot>();
    mutable std::mutex mutex;  // guards the fields below
    std::shared_ptr<PyxConfig> initconfig;
    std::string orientation;
    OptString pyxGoodsID;
    OptString pyxGoodsName;
    std::shared_ptr<ManagerPurchaseDelegate> purchaseDelegate;  // made on first use
    // The game's own order id of the latest recharge: the order the page creates next is
    // its order.
    std::string rechargeCpOrderID, rechargeAmount;
    // The web cashier's order under way, until its terminal result is told.
    struct WebOrder {
        std::string cpOrderID, orderId, amount;
    };
    std::optional<WebOrder> webOrder;

    // Main thread only.
    std::shared_ptr<LoginView> loginView;
    std::shared_ptr<TempView> tempView;
    std::shared_ptr<RechargeView> rechargeView;
    std::shared_ptr<ViewController> storedVc;
    std::shared_ptr<SuspendView> suspendView;
    std::shared_ptr<ManagerBallDelegate> ballDelegate;

    // Callback delivery and initialisation retries (guarded by `mutex`).
    CallbackDelivery delivery = CallbackDelivery::AsSpecified;
    std::deque<std::function<void(PyxSDKDelegate&)>> queuedCallbacks;
    InitRetryPolicy retryPolicy;
    uint64_t failedAttempts = 0;
    std::shared_ptr<Timer> pendingRetry;
    std::mt19937_64 jitter{std::random_device{}()};
    bool networkObserverAdded = false;
    std::function<void()> exitHook;  // guarded by `mutex`
};

}  // namespace lomvex
