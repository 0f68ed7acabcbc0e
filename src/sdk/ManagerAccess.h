// The manager's own views and host view controller, for the SDK's internals and its tests.
#pragma once

#include <memory>

#include "lomvex/PyxSDKManager.h"

namespace lomvex {

class ManagerPurchaseDelegate;

struct PyxSDKManagerAccess {
    static std::shared_ptr<ViewController> getCurrentViewController(const PyxSDKManager& m) {
        return m.getCurrentViewController();
    }
    static std::shared_ptr<ViewController> vc(const PyxSDKManager& m) { return m.vc(); }
    static void setVc(PyxSDKManager& m, std::shared_ptr<ViewController> value) {
        m.setVc(std::move(value));
    }
    static std::shared_ptr<SuspendView> suspendView(PyxSDKManager& m) { return m.suspendView(); }
    static std::shared_ptr<SuspendView> existingSuspendView(const PyxSDKManager& m) {
        return m.existingSuspendView();
    }
    static std::shared_ptr<LoginView> loginView(const PyxSDKManager& m) { return m.loginView(); }
    static std::shared_ptr<TempView> tempView(const PyxSDKManager& m) { return m.tempView(); }
    static std::shared_ptr<RechargeView> rechargeView(const PyxSDKManager& m) {
        return m.rechargeView();
    }
    static void suspendViewButtonClick(PyxSDKManager& m, View* button) {
        m.suspendViewButtonClick(button);
    }
    // The initialisation's retry: scheduled after a failure by the retry policy, reset by
    // a success.
    static void scheduleInitRetry(PyxSDKManager& m) { m.scheduleInitRetry(); }
    static void initSucceeded(PyxSDKManager& m) { m.initSucceeded(); }
    // With the process's loginPageAhead: the login page is loaded ahead in a hidden view
    // for the next sdkLogin to show, unless a login page is up or the player is logged in.
    // Main thread.
    static void loadLoginPageAhead(PyxSDKManager& m);
    // Starts the purchase manager (stored receipts are sent again, the store's unfinished
    // purchases come again) with the manager's screens for its purchases.
    static void startPurchases(PyxSDKManager& m);
    // The manager's receiver of the purchase manager's events, made on first use.
    static std::shared_ptr<ManagerPurchaseDelegate> purchaseDelegate(PyxSDKManager& m);
};

}  // namespace lomvex
