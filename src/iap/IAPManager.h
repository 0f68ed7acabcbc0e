// IAPManager: buys one App Store product for one backend recharge order, observes the
// payment queue, validates receipts with the backend and keeps the table of receipts still
// to be validated ("LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE" in the user defaults), so that a
// purchase is never lost: an entry leaves the table only when the backend accepted it or
// the store reported the payment failed.
//
// Threads: purchases start on the main thread; backend replies are handled on the network
// thread. Every change of the pending table is one serialized read-modify-write, seen at once
// and written in the background; what relies on a change being on storage (a payment added,
// a receipt sent, a transaction finished) waits for its write as an event and goes on, on
// the main run loop, with what follows it (the delegate hears payISuccess / payIFail there).
//
// Money is never lost or counted twice, whatever the player, the store and the network do.
// Every charge pays its own order, found by identity, never by amount:
// - the payment carries its order (applicationUsername); a purchase is tied to one order
//   (its own while that still waits, else the oldest order of its product, from an earlier
//   life, still waiting for its payment) and sent with the receipt read when it arrived,
//   which holds it; the tie is stored, so a purchase delivered again goes to the same order;
// - a failure, cancel or decline ends its own payment's order only, never one that a
//   purchase has paid;
// - a purchase is finished only once the backend accepted it for its order, or after a
//   refused live validation with its receipt stored durably with that order; a purchase no
//   order waits for stays unfinished and pays the next order of its product;
// - only the answer to the products request started last counts (a double tap buys once);
//   a validation's reply speaks for the order it was sent for; an order is on the wire at
//   most once at a time (a second send waits for the first one's answer);
// - a deferred purchase ends the player's wait; the order stays current.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lomvex/Json.h"
#include "platform/storefront/Storefront.h"

namespace lomvex {

inline constexpr const char* kPendingValidationKey = "LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE";
// Which order each purchase is tied to (transaction id → order id): written when the
// purchase is tied, so that a purchase delivered again after a restart goes to the same
// order, or is finished when that order was accepted already. Entries leave when the
// transaction is finished.
inline constexpr const char* kTransactionOrdersKey = "LOMVEX_IAPMANAGER_TRANSACTION_ORDERS";
// Each order's own payment (order id → {"product", "n": its age, "state": "added",
// "purchasing", "deferred" or "purchased"}), kept with its pending entry and removed with it.
inline constexpr const char* kOrderPaymentsKey = "LOMVEX_IAPMANAGER_ORDER_PAYMENTS";
inline constexpr const char* kProductIdentifierPrefix = "com.fenrow.brassvale.gift.tier";

// Hears a purchase's results and what the player sees of it. Called on any thread, in the
// order the purchase goes; what shows the player something does it on the main thread.
class IAPManagerDelegate {
public:
    virtual ~IAPManagerDelegate() = default;
    virtual void payISuccess(const std::string& amount) = 0;
    virtual void payIFail(const std::string& message) = 0;
    // The player waits for the store and the backend (a loading screen, replacing one still up).
    virtual void purchaseWaiting() = 0;
    // The wait ended: the purchase was paid, failed, or waits for someone's approval.
    virtual void purchaseWaitEnded() = 0;
    // The purchase failed; `message` is the text for the player.
    virtual void purchaseFailed(const std::string& message) = 0;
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
    // The one manager with `delegate` set before it starts, so that the delegate hears what
    // the store delivers at the start (transactions left from an earlier life).
    static std::shared_ptr<IAPManager> shared(std::weak_ptr<IAPManagerDelegate> delegate);

    void resetParams();
    void fetchProducts(const std::set<std::string>& identifiers);
    void purchaseProduct(const std::string& identifier);
    void productsRequestDidReceiveResponse(SKProductsRequest& request,
                                           const std::vector<SKProduct>& products) override;
    void requestDidFailWithError(SKProductsRequest& request, const Error& error) override;

    void updatedTransactions(
        SKPaymentQueue& queue,
        const std::vector<std::shared_ptr<SKPaymentTransaction>>& transactions) override;
    // The App Store receipt as one line of Base64, or nullopt without a receipt.
    OptString getReceiptData() const;
    // Re-sends every stored entry that holds a receipt.
    void validateReceipt();
    // Sends one entry; a 200 removes it and finishes `transaction` when one is given.
    void validateReceipt(const std::string& receipt, const std::string& orderId,
                         const std::string& appId, const std::string& totalAmount,
                         std::shared_ptr<SKPaymentTransaction> transaction, SKPaymentQueue* queue);
    // Validates the current order's purchase (the live path).
    void validateReceipt(std::shared_ptr<SKPaymentTransaction> transaction, SKPaymentQueue* queue);

    std::shared_ptr<IAPManagerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<IAPManagerDelegate> delegate);
    std::string order_id() const;
    void setOrder_id(OptString orderId);
    std::string totalAmount() const;

    // The pending-validation table as stored.
    static Json pendingTable();

private:
    // The pending table, the orders' payment records and the transactions' ties, changed
    // together in one durable write.
    struct Book {
        Json& table;
        Json& payments;
        Json& transactions;
        // Whether the order is stored and still waits for a purchase of its own.
        bool open(const std::string& orderId) const;
        // The oldest open order of `product` for a transaction that does not name its own
        // (none from `thisLife` unless its payment was deferred), or "".
        std::string oldestOpen(const std::string& product,
                               const std::set<std::string>& thisLife) const;
        // Ties the purchase to the order and stores `receipt` (which holds it) with it.
        void tie(const std::string& orderId, const SKPaymentTransaction& transaction,
                 const OptString& receipt);
    };
    // What waits for the answer of an order on the wire.
    struct Wire {
        std::vector<std::shared_ptr<SKPaymentTransaction>> waiting;
        bool liveWaiting = false;  // the current purchase waits to be reported
    };

    void init();
    void fail(const std::string& message);
    void purchased(const std::shared_ptr<SKPaymentTransaction>& transaction, SKPaymentQueue& queue);
    void failed(const std::shared_ptr<SKPaymentTransaction>& transaction, SKPaymentQueue& queue);
    // Records the state of a payment under way; returns the order it names, or "".
    std::string paymentUnderWay(const SKPaymentTransaction& transaction, const char* state);
    // Changes the tables in memory at once (every reader sees the change) and queues their
    // write; returns the pending table as changed. What must not happen before the change
    // is on storage goes into whenStored.
    static Json changeTables(const std::function<void(Book& book)>& change);
    // Runs `step` on the main run loop once every change of the defaults made so far is on
    // storage (a write that failed is logged, and the step goes on): for steps that are safe
    // either way. A step that must not happen unless its changes are on storage asks the
    // defaults' whenDurable, which tells it whether they are.
    static void whenStored(std::function<void()> step);
    // Sends a stored entry's receipt (on the main run loop, its entry on storage).
    void send(const std::string& receipt, const std::string& orderId, const std::string& appId,
              const std::string& totalAmount,
              const std::shared_ptr<SKPaymentTransaction>& transaction, SKPaymentQueue* queue);
    // Sends the current order's receipt (on the main run loop, its entry on storage).
    // `stored`: the receipt is on storage with its order (else a refusal leaves the purchase
    // in the queue, the one place it is kept).
    void sendLive(const std::string& receipt, const std::string& orderId, const std::string& amount,
                  bool stored, const std::shared_ptr<SKPaymentTransaction>& transaction,
                  SKPaymentQueue* queue);
    // The order a purchase was tied to, or "".
    static std::string orderOfTransaction(const SKPaymentTransaction& transaction);
    // Finishes the transaction and forgets its tie.
    static void finish(SKPaymentQueue& queue,
                       const std::shared_ptr<SKPaymentTransaction>& transaction);
    std::set<std::string> addedThisLife() const;
    // False when the order is on the wire already (the transaction then waits for that answer).
    bool claimWire(const std::string& orderId,
                   const std::shared_ptr<SKPaymentTransaction>& transaction, bool live);
    Wire releaseWire(const std::string& orderId);
    // Ends the purchase when `orderId` is still the current one.
    bool endPurchase(const std::string& orderId);
    // The order was not accepted: what was sent or waited for it waits for its acceptance.
    void park(const std::string& orderId, Wire wire,
              const std::shared_ptr<SKPaymentTransaction>& transaction);
    // The order was accepted: what waited for it is finished, and a live purchase that
    // waited is reported when `reportWaiting`.
    void settled(const std::string& orderId, SKPaymentQueue* queue, const std::string& amount,
                 bool reportWaiting);

    mutable std::mutex mutex_;
    std::vector<SKProduct> products_;
    std::string productIdentifier_;
    std::string totalAmount_;
    std::shared_ptr<SKProductsRequest> request_;
    std::weak_ptr<IAPManagerDelegate> delegate_;
    std::string orderId_;
    std::set<std::string> addedThisLife_;  // orders whose payment this life added
    std::map<std::string, Wire> wire_;     // orders whose validation is on its way
    // Purchases sent for an order that the backend did not accept yet, by order: finished by
    // the order's acceptance.
    std::map<std::string, std::vector<std::shared_ptr<SKPaymentTransaction>>> parked_;
    // Purchases of this life that no order waits for, unfinished.
    std::vector<std::shared_ptr<SKPaymentTransaction>> leftovers_;
    std::atomic<bool> started_{false};
};

}  // namespace lomvex
