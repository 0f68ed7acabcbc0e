// IAPManager: buys one App Store product for one backend recharge order, observes the
// payment queue, validates receipts with the backend and keeps the table of receipts still
// to be validated ("LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE" in the user defaults), so that a
// purchase is never lost: an entry leaves the table only when the backend accepted it or
// the store reported the payment failed.
//
// Threads: purchases start on the main thread; backend replies are handled on the network
// thread (the delegate hears payISuccess / payIFail there); HUD work always runs on the
// main queue. Every change of the pending table is one serialized read-modify-write.
//
// Money is never lost or counted twice, whatever the player and the network do:
// - only the answer to the products request started last counts (a double tap buys once);
// - a live validation's reply removes and reports the order whose receipt it sent, even
//   when a newer purchase has started meanwhile;
// - a purchase that is not the current order's (a different product, or a second purchase
//   while the current order's receipt is already on its way) is treated as one delivered
//   while no purchase is under way: it goes to the stored orders of its amount that still
//   wait for a receipt, and when none waits, to those whose receipt was refused; when no
//   stored order of its amount is left it is finished, since nothing can use it any more;
// - a failure removes its own order's entry (the current one, or the one a payment of an
//   earlier run was recorded for) only when no purchase was recorded for it;
// - a deferred purchase hides the loading HUD; the order stays current.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hud/ZJProgressHUD.h"
#include "lomvex/Json.h"
#include "platform/storefront/Storefront.h"

namespace lomvex {

inline constexpr const char* kPendingValidationKey = "LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE";
// Which order each transaction belongs to (transaction id → order id): recorded when a
// payment under way is reported (purchasing, deferred), when a purchase is sent for one
// order, so that its end after a restart reaches that order: a purchase delivered again
// after its order was settled is finished, not offered to other orders, and a payment
// declined after a restart ends its own order. Entries leave when the transaction is
// finished.
inline constexpr const char* kTransactionOrdersKey = "LOMVEX_IAPMANAGER_TRANSACTION_ORDERS";
inline constexpr const char* kProductIdentifierPrefix = "com.fenrow.brassvale.gift.tier";

class IAPManagerDelegate {
public:
    virtual ~IAPManagerDelegate() = default;
    virtual void payISuccess(const std::string& amount) = 0;
    virtual void payIFail(const std::string& message) = 0;
};

// The amount in an App Store product identifier: the prefix and ".repeat" removed.
std::string amountFromProductIdentifier(const std::string& identifier);

class IAPManager : public SKPaymentTransactionObserver,
                   public SKProductsRequestDelegate,
                   public std::enable_shared_from_this<IAPManager> {
public:
    // The one manager; made on first use, when it registers as the transaction observer and
    // re-sends the stored entries that hold a receipt.
    static std::shared_ptr<IAPManager> shared();

    void resetParams();
    void fetchProducts(const std::set<std::string>& identifiers);
    void purchaseProduct(const std::string& identifier);
    void productsRequestDidReceiveResponse(SKProductsRequest& request, const std::vector<SKProduct>& products) override;
    void requestDidFailWithError(SKProductsRequest& request, const Error& error) override;

    void updatedTransactions(SKPaymentQueue& queue,
                             const std::vector<std::shared_ptr<SKPaymentTransaction>>& transactions) override;
    // The App Store receipt as one line of Base64, or nullopt without a receipt.
    OptString getReceiptData() const;
    // Re-sends every stored entry that holds a receipt.
    void validateReceipt();
    // Sends one entry; a 200 removes it and finishes `transaction` when one is given.
    void validateReceipt(const std::string& receipt, const std::string& orderId, const std::string& appId,
                         const std::string& totalAmount, std::shared_ptr<SKPaymentTransaction> transaction,
                         SKPaymentQueue* queue);
    // Validates the current order's purchase (the live path).
    void validateReceipt(std::shared_ptr<SKPaymentTransaction> transaction, SKPaymentQueue* queue);

    void showHUD();
    void hideHUD();
    void showToast(const std::string& message);
    void hideToast();

    std::shared_ptr<IAPManagerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<IAPManagerDelegate> delegate);
    std::string order_id() const;
    void setOrder_id(OptString orderId);
    std::string totalAmount() const;

    // The pending-validation table as stored.
    static Json pendingTable();

private:
    void init();
    void fail(const std::string& message);
    // A purchased transaction that is not the current order's live purchase; `current` is
    // the order under way (left alone), or empty.
    void purchasedWithoutOrder(const std::shared_ptr<SKPaymentTransaction>& transaction, SKPaymentQueue& queue,
                               const std::string& current);
    // One serialized read-modify-write of the table, flushed to storage.
    static Json changeTable(const std::function<void(Json& table)>& change);
    // The table and the transaction map changed in one durable write; returns the table.
    static Json changeTables(const std::function<void(Json& table, Json& transactions)>& change);
    // The order a live validation sent `transaction` for, or "".
    static std::string orderOfTransaction(const SKPaymentTransaction& transaction);
    // Records that a payment still under way (purchasing, deferred) is the current order's.
    static void remember(const SKPaymentTransaction& transaction, const std::string& orderId, bool currentProduct);
    // Finishes the transaction and forgets which order it was sent for.
    static void finish(SKPaymentQueue& queue, const std::shared_ptr<SKPaymentTransaction>& transaction);

    mutable std::mutex mutex_;
    std::vector<SKProduct> products_;
    std::string productIdentifier_;
    std::string totalAmount_;
    std::shared_ptr<SKProductsRequest> request_;
    std::shared_ptr<ZJProgressHUDView> hud_;
    std::shared_ptr<ZJProgressHUDView> hud2_;
    std::weak_ptr<IAPManagerDelegate> delegate_;
    std::string orderId_;
    std::string liveOrder_;  // the order whose live validation is on its way
    std::atomic<bool> started_{false};
};

}  // namespace lomvex
