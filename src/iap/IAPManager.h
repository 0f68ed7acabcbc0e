// IAPManager: buys one App Store product for one backend recharge order, observes the
// payment queue, validates receipts with the backend and keeps the table of receipts still
// to be validated ("LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE" in the user defaults), so that a
// purchase is never lost.
//
// It is the purchase core's coordinator over three pieces with one job each: the store
// session (StoreSession: products, payments, the store's reports), the book (PurchaseBook:
// orders, their payments, receipts and ties, changed in one durable step) and the receipt
// sender (ReceiptSender: one order on the wire at a time). It runs on one loop (the game's
// main run loop; a call from another thread is carried there), and everything around it
// reaches it as an event through its environment (PurchaseEnvironment), so a deterministic
// simulator can run it against models of the store, the backend and storage.
//
// Money is never lost or counted twice, whatever the player, the store, storage and the
// network do, and whichever purchase of a receipt the backend chooses to pay an order with:
// - an order has one payment: its entry is stored before the payment is added (no charge
//   for an order a crash could make the SDK forget), and an order posted again gets no
//   second payment (its stored receipt is sent again instead);
// - a purchase pays one order, found by identity, never by amount: the one it was tied to,
//   its own (the payment carries it), else the oldest order of its product waiting for its
//   purchase; it is tied to that order with the receipt read when it arrived, which holds
//   it, and a stored receipt is never replaced (a later one may no longer hold it);
// - a purchase is finished only once the backend accepted its order, or after a refused
//   validation, its receipt on storage with its order (whose entry keeps it and is sent
//   again); a purchase no order waits for stays unfinished and pays the next order of its
//   product;
// - a failure, cancel or decline ends its own payment's order only, never one that holds a
//   receipt; its record leaves storage before its transaction is finished;
// - the game hears of an order's payment at most once, once its end is on storage;
// - only the answer to the products request started last buys (a double tap buys once).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "iap/PurchaseBook.h"
#include "iap/PurchaseEnvironment.h"
#include "iap/ReceiptSender.h"
#include "iap/StoreSession.h"
#include "lomvex/Json.h"
#include "lomvex/PaymentResult.h"
#include "platform/storefront/Storefront.h"

namespace lomvex {

inline constexpr const char* kProductIdentifierPrefix = "com.fenrow.brassvale.gift.tier";

// Hears a purchase's results and what the player sees of it, on the purchase core's loop,
// in the order the purchase goes.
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
    // The backend accepted the order's receipt and its end is on storage: told once per
    // order. `live`: a player waited for the answer (payISuccess follows); otherwise it was
    // paid quietly (a re-send, a purchase of an earlier life). A player who waits for an
    // order told quietly before hears payISuccess all the same.
    virtual void orderPaid(const std::string& orderId, const std::string& amount, bool live) {
        (void)orderId, (void)amount, (void)live;
    }
    // Where an order's payment stands (after payISuccess or payIFail where both come): one
    // terminal outcome per order in a life; a paid order is told again as paid later at the
    // next start when the life ended before it was told.
    virtual void paymentResult(const PaymentResult& result) { (void)result; }
};

// The amount in an App Store product identifier: the prefix and ".repeat" removed.
std::string amountFromProductIdentifier(const std::string& identifier);

class IAPManager : public SKPaymentTransactionObserver,
                   public std::enable_shared_from_this<IAPManager> {
public:
    explicit IAPManager(PurchaseEnvironment environment);

    // The one manager of the process, in the platform's environment; made on first use,
    // when it registers as the transaction observer and re-sends the stored entries that
    // hold a receipt.
    static std::shared_ptr<IAPManager> shared();
    // The one manager with `delegate` set before it starts, so that the delegate hears what
    // the store delivers at the start (transactions left from an earlier life).
    static std::shared_ptr<IAPManager> shared(std::weak_ptr<IAPManagerDelegate> delegate);
    // Registers as the store's observer (the store delivers again what was never finished)
    // and re-sends the stored entries. shared() does it once; a manager made by hand starts
    // when told.
    void start();

    void resetParams();
    void fetchProducts(const std::set<std::string>& identifiers);
    void purchaseProduct(const std::string& identifier);
    void productsRequestDidReceiveResponse(SKProductsRequest& request,
                                           const std::vector<SKProduct>& products);
    void requestDidFailWithError(SKProductsRequest& request, const Error& error);

    void updatedTransactions(
        SKPaymentQueue& queue,
        const std::vector<std::shared_ptr<SKPaymentTransaction>>& transactions) override;
    // The App Store receipt as one line of Base64, or nullopt without a receipt.
    OptString getReceiptData();
    // Re-sends every stored entry that holds a receipt.
    void validateReceipt();
    // Sends one entry; an acceptance removes it and finishes `transaction` when one is given.
    void validateReceipt(const std::string& receipt, const std::string& orderId,
                         const std::string& appId, const std::string& totalAmount,
                         std::shared_ptr<SKPaymentTransaction> transaction, SKPaymentQueue* queue);
    // Validates the current order's purchase (the live path).
    void validateReceipt(std::shared_ptr<SKPaymentTransaction> transaction, SKPaymentQueue* queue);

    std::shared_ptr<IAPManagerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<IAPManagerDelegate> delegate);
    std::string order_id() const;
    void setOrder_id(OptString orderId);
    // The game's own order id of an order (the payment result records carry it).
    void setGameOrder(const std::string& orderId, const std::string& cpOrderId);
    std::string totalAmount() const;

    // The pending-validation table as stored.
    static Json pendingTable();
    // This manager's pending table, as changed so far.
    Json table() const { return book_.pendingTable(); }
    // A canonical text of what the manager holds in memory (the simulator compares states).
    std::string describe() const;

private:
    // Carries a call made off the loop onto it; true when the caller may go on here.
    bool onLoop(std::function<void()> again);
    // Ends the current purchase as failed; `tell`: the game hears its result from here.
    void fail(const std::string& message, bool tell = true);
    // The order is posted again: its payment exists already.
    void postedAgain(const std::string& orderId);
    void purchased(const std::shared_ptr<SKPaymentTransaction>& transaction);
    void failed(const std::shared_ptr<SKPaymentTransaction>& transaction);
    // Records the state of a payment under way; returns the order it names, or "".
    std::string paymentUnderWay(const SKPaymentTransaction& transaction, const char* state);
    // The entry with the application id set now when it was stored without one (none was
    // set when the order was made), so that it can be sent.
    PendingEntry withAppId(const std::string& orderId, PendingEntry entry);
    void send(ReceiptSending sending);
    void answered(ReceiptAnswer answer);
    // Runs `step` once the book's changes so far are on storage, however many tries that
    // takes.
    void whenSurelyStored(const std::string& what, std::function<void()> step);
    // Finishes the transaction and forgets its tie.
    void finish(const std::shared_ptr<SKPaymentTransaction>& transaction);
    // Finishes a purchase whose order the backend accepted (or holds its refused receipt),
    // once no other order of its product waits for the backend with a purchase tied to it.
    void finishPaid(const std::shared_ptr<SKPaymentTransaction>& transaction);
    void releaseHeld(const std::string& product);
    // The receipt `newer` holds every purchase that `older` holds, and more (false when the
    // store cannot read them).
    bool holdsMore(const std::string& newer, const std::string& older);
    // Some order of `product` other than `except` has a purchase tied to it and waits for
    // the backend, and the purchase `transactionId` may yet be what pays it.
    bool anotherTied(const std::string& product, const std::string& except,
                     const std::string& transactionId);
    // Ends the purchase when `orderId` is still the current one.
    bool endPurchase(const std::string& orderId);
    // Tells the delegate where the order's payment stands: a terminal outcome once per
    // order in a life, waiting once.
    void report(const std::string& orderId, PaymentResult::Outcome outcome,
                const std::string& message = {}, const std::string& product = {},
                const std::string& cpOrderId = {});
    // Tells the paid orders an earlier life did not get to tell.
    void tellUntold();

    PurchaseEnvironment environment_;
    PurchaseBook book_;
    StoreSession session_;
    ReceiptSender sender_;

    mutable std::mutex mutex_;  // the delegate and the current order, read from any thread
    std::weak_ptr<IAPManagerDelegate> delegate_;
    std::string orderId_;
    std::map<std::string, std::string> gameOrders_;  // order id -> the game's own

    std::set<std::string> addedThisLife_;  // orders whose payment this life added
    // Purchases whose order is settled, held until the orders of their product are paid.
    std::map<std::string, std::vector<std::shared_ptr<SKPaymentTransaction>>> heldPaid_;
    std::set<std::string> paidThisLife_;      // orders whose end this life stored
    std::set<std::string> failuresThisLife_;  // failed records this life handled or matched
    std::set<std::string> toldPaid_;          // orders the delegate heard were paid
    std::set<std::string> toldSuccess_;       // orders whose player heard payISuccess
    std::set<std::string> toldEnd_;           // orders whose terminal result was told
    std::set<std::string> toldWaiting_;       // orders told they wait for an approval
    std::atomic<bool> started_{false};
};

}  // namespace lomvex
