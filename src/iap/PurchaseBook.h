// The book of App Store orders: for each order still to be paid, its pending entry (the
// table that receipts are sent to the backend from), the record of its own payment, and the
// ties of purchases to orders. The three are changed together, in one step, and written in
// the background; what relies on a change being on storage waits for it (whenDurable).
//
// Stored under three keys of the user defaults:
// - "LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE": order id -> {"app_id", "total_amount",
//   "receiptBase64"}, the pending entry; it leaves when the backend accepted the order or
//   the order's own payment failed;
// - "LOMVEX_IAPMANAGER_ORDER_PAYMENTS": order id -> {"product", "n": its age, "state", and
//   "cp": the game's own order id when known, "tell": true while the game has not yet
//   heard that the order was paid}, the
//   order's own payment: "stored" (the entry is written; no payment was added), "added"
//   (on storage before the payment goes to the store: added, or about to be),
//   "purchasing" and "deferred" (as the store reported it), "purchased" (a purchase is tied
//   to the order), "failed" (its failure is handled; its transaction is about to be
//   finished), "paid" (the backend accepted it) or "ended" (a failure that did not name its
//   order ended it, and its transaction is finished); the newest few paid and ended records
//   are kept without their entries. A record may say "matched": its purchase or failure
//   did not name the order and was matched to it by its product. Entries stored by an SDK
//   that kept no records have none;
// - "LOMVEX_IAPMANAGER_TRANSACTION_ORDERS": transaction id -> order id, so that a purchase
//   delivered again goes to the same order, or is finished when that order was paid;
// - "LOMVEX_IAPMANAGER_PAID_ORDERS": the ids of paid orders whose records were let go, oldest
//   first, up to a size, so that an order posted again long after it was paid gets no
//   second payment either.
//
// Stored data of the wrong shape (a string where a record belongs) is passed over with a log
// line, never trusted and never a crash. The rules that choose an order read only the book.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "iap/PurchaseEnvironment.h"
#include "lomvex/Json.h"

namespace lomvex {

inline constexpr const char* kPendingValidationKey = "LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE";
inline constexpr const char* kOrderPaymentsKey = "LOMVEX_IAPMANAGER_ORDER_PAYMENTS";
inline constexpr const char* kTransactionOrdersKey = "LOMVEX_IAPMANAGER_TRANSACTION_ORDERS";
inline constexpr const char* kPaidOrdersKey = "LOMVEX_IAPMANAGER_PAID_ORDERS";

// The states of an order's own payment.
namespace payment_state {
inline constexpr const char* kStored = "stored";
inline constexpr const char* kAdded = "added";
inline constexpr const char* kPurchasing = "purchasing";
inline constexpr const char* kDeferred = "deferred";
inline constexpr const char* kPurchased = "purchased";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kPaid = "paid";
inline constexpr const char* kEnded = "ended";
}  // namespace payment_state

// How many records of paid and ended orders the book keeps (the newest), so that an order
// posted again after it was paid gets no second payment, and a guess can be undone.
inline constexpr size_t kPaidRecordsKept = 64;
// How many bytes of ids of paid orders the book keeps beyond those records (the newest).
inline constexpr size_t kPaidOrderIdsBytes = 32 * 1024;

// One order's pending entry, read leniently: a field that is absent or not a string is "".
struct PendingEntry {
    std::string appId;
    std::string totalAmount;
    std::string receipt;
    // The entry with every field it needs to be sent.
    bool sendable() const { return !receipt.empty() && !appId.empty() && !totalAmount.empty(); }
};

// The three tables inside one change, with the rules that read them.
class BookPage {
public:
    explicit BookPage(Json& values);

    // The pending table as it stands (an object).
    const Json& table() const { return table_; }
    bool pending(const std::string& orderId) const { return table_.contains(orderId); }
    // The order's entry, when it is an object.
    std::optional<PendingEntry> entry(const std::string& orderId) const;
    // The state of the order's payment record, or "" without a readable one.
    std::string state(const std::string& orderId) const;
    std::string product(const std::string& orderId) const;
    bool hasRecord(const std::string& orderId) const;
    // The age of the order's payment among the records (0 without one).
    int64_t age(const std::string& orderId) const;
    // The order waits for a purchase of its own: pending, with a payment that is neither
    // tied to a purchase nor over.
    bool open(const std::string& orderId) const;
    // The order a purchase was tied to, or "".
    std::string tiedOrder(const std::string& transactionId) const;
    // The purchases tied to the order.
    std::set<std::string> tiedTransactions(const std::string& orderId) const;

    // The order a purchase pays: the one it was tied to; else its own, when the payment
    // names it and it waits for a purchase of that product; else the oldest order waiting
    // for a purchase of the product, of an earlier life, those whose payment the store
    // reported first, those whose payment may never have been added last; else one entry
    // of an SDK that kept no records, of the purchase's amount, still without a receipt.
    // "" when no order waits for it.
    std::string orderForPurchase(const SKPaymentTransaction& transaction,
                                 const std::set<std::string>& thisLife) const;
    // What a failed payment ends.
    struct FailureMatch {
        std::string ended;      // the order it ends, or ""
        bool matched = false;   // matched by its product (it does not name its order)
        std::string cameAgain;  // the order whose failure it is, handled before
        // The order named was paid by a purchase matched by its product: that purchase was
        // this order's, which is over too.
        std::string paidInstead;
        // The order named was ended by a failure matched by its product: that failure was
        // another's (`ended`); the named order's record is done with.
        std::string resolved;
    };
    // The order a failed payment ends: its own while it waits for its purchase; for a
    // payment of an earlier life that lost its fields, nothing when a failure of its
    // product was handled in an earlier life and not finished (it came again, once), else
    // the oldest order of its product waiting for a purchase, as above. A failure that
    // names an order a guess already settled corrects the guess. `failuresThisLife`: the
    // failed records this life handled or matched.
    FailureMatch matchFailure(const SKPaymentTransaction& transaction,
                              const std::set<std::string>& thisLife,
                              const std::set<std::string>& failuresThisLife) const;
    // The order was ended by a failure matched by its product, so its own payment's
    // outcome tells that the guess was wrong.
    bool endedByGuess(const std::string& orderId) const;
    // The order, other than `except`, that a purchase or failure of `product` that names no
    // order (or names one that is over) belongs to: the oldest order of the product waiting
    // for its purchase, as orderForPurchase ranks them, else an entry of an SDK that kept
    // no records of the product's amount, else an order whose payment surely never reached
    // the store.
    std::string waitingFor(const std::string& product, const std::set<std::string>& thisLife,
                           const std::string& except) const;
    // An entry of an SDK that kept no records, without a receipt.
    bool unrecorded(const std::string& orderId) const;
    // Gives the order back its entry and an open record, as before the guess ended it.
    void reopen(const std::string& orderId, const std::string& product, const PendingEntry& entry);
    void markMatched(const std::string& orderId);

    // Creates the order's entry and its payment record ("stored"); returns its age.
    int64_t add(const std::string& orderId, const std::string& product, const PendingEntry& entry);
    // Ties the purchase to the order; a receipt read now is stored with it unless the entry
    // holds one already and `replace` is false (a stored receipt is replaced only by one
    // that holds every purchase it holds, and more: it may hold a purchase that a later
    // receipt no longer holds, and that purchase may be what pays the order).
    void tie(const std::string& orderId, const SKPaymentTransaction& transaction,
             const OptString& receipt, bool replace);
    void setReceipt(const std::string& orderId, const std::string& receipt);
    void setAppId(const std::string& orderId, const std::string& appId);
    void setState(const std::string& orderId, const char* state);
    // The backend accepted the order: its entry leaves, its record says "paid" (and, with
    // `tell`, that the game is still to hear of it).
    void paid(const std::string& orderId, bool tell = false);
    // The game's own order id for the order (kept in its record), or "".
    void setGameOrder(const std::string& orderId, const std::string& cpOrderId);
    std::string gameOrder(const std::string& orderId) const;
    // The paid orders the game is still to hear of, and the end of that.
    std::vector<std::string> paidUntold() const;
    void told(const std::string& orderId);
    // The order is over: its entry and its record leave.
    void remove(const std::string& orderId);
    // The payment's failure is handled: the entry leaves, the record says "failed".
    void failed(const std::string& orderId, const std::string& product);
    void forgetRecord(const std::string& orderId);
    void untie(const std::string& transactionId);

private:
    const Json* record(const std::string& orderId) const;
    std::string oldestWaiting(const std::string& product, const std::set<std::string>& thisLife,
                              const std::string& except, bool neverAdded) const;
    // An entry without a record, of `amount`, without a receipt, not of this life.
    std::string unrecordedEntry(const std::string& amount,
                                const std::set<std::string>& thisLife) const;

    Json& table_;
    Json& payments_;
    Json& transactions_;
};

class PurchaseBook {
public:
    explicit PurchaseBook(std::shared_ptr<PurchaseStorage> storage)
        : storage_(std::move(storage)) {}

    // Changes the book in one step (seen at once by every reader) and queues its write;
    // returns the pending table as changed.
    Json change(const std::function<void(BookPage& page)>& change);
    // Reads the book (as changed so far) without changing it.
    template <class F>
    auto read(F&& reader) const {
        Json values = Json::object();
        for (const char* key : {kPendingValidationKey, kOrderPaymentsKey, kTransactionOrdersKey})
            if (Json v = storage_->value(key); !v.is_null()) values[key] = std::move(v);
        BookPage page(values);
        return reader(static_cast<const BookPage&>(page));
    }
    // Runs `done` once every change so far had its write (true: on storage); `what` names
    // the step that waits.
    void whenDurable(std::string what, std::function<void(bool durable)> done) {
        storage_->whenDurable(std::move(what), std::move(done));
    }
    // The pending table as stored (an object).
    Json pendingTable() const;
    // The order was paid long ago: its record was let go, its id kept.
    bool paidLongAgo(const std::string& orderId) const;

private:
    std::shared_ptr<PurchaseStorage> storage_;
};

}  // namespace lomvex
