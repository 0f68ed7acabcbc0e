// The App Store seen from the SDK: the default payment queue (can the device pay, the
// transaction observer, payments, finishing), products requests, and the receipt file.
// The store behind it is the host's; updates reach the observer on the main queue. The
// queue's operations are safe from any thread (finishing happens on the network thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lomvex/Json.h"

namespace lomvex {

struct SKProduct {
    std::string productIdentifier;
    std::string price;
    std::string localizedTitle;
};

struct SKPayment {
    std::string productIdentifier;
    // An application-defined text the store keeps with the payment and returns on every
    // transaction of it (the SDK puts the order id there); empty is nil. A transaction
    // delivered again after a restart may come without it.
    std::string applicationUsername;
    static SKPayment paymentWithProduct(const SKProduct& product) {
        return {product.productIdentifier, {}};
    }
};

// The store's error code for a payment the player cancelled.
inline constexpr long kSKErrorPaymentCancelled = 2;

enum SKPaymentTransactionState {
    SKPaymentTransactionStatePurchasing = 0,
    SKPaymentTransactionStatePurchased = 1,
    SKPaymentTransactionStateFailed = 2,
    SKPaymentTransactionStateRestored = 3,
    SKPaymentTransactionStateDeferred = 4,
};

struct SKPaymentTransaction {
    // The store's identifier: only in the purchased and restored states (empty while
    // purchasing or deferred, and for a failed payment).
    std::string transactionIdentifier;
    SKPayment payment;
    int transactionState = SKPaymentTransactionStatePurchasing;
    std::optional<Error> error;
    // The host store's own reference to the transaction, by which it is finished; not an
    // identifier the app may rely on.
    uint64_t storeReference = 0;
    std::string description() const {
        return "<SKPaymentTransaction: " +
               (transactionIdentifier.empty() ? std::string("(no id)") : transactionIdentifier) +
               " " + payment.productIdentifier + " state " + std::to_string(transactionState) +
               (payment.applicationUsername.empty() ? std::string()
                                                    : " for " + payment.applicationUsername) +
               ">";
    }
};

class SKPaymentQueue;

class SKPaymentTransactionObserver {
public:
    virtual ~SKPaymentTransactionObserver() = default;
    virtual void updatedTransactions(
        SKPaymentQueue& queue,
        const std::vector<std::shared_ptr<SKPaymentTransaction>>& transactions) = 0;
};

// The store a host provides.
class Storefront {
public:
    virtual ~Storefront() = default;
    virtual bool canMakePayments() = 0;
    // Looks products up; `done` runs on the main queue with the products, or an error.
    virtual void requestProducts(
        const std::set<std::string>& identifiers,
        std::function<void(std::vector<SKProduct>, std::optional<Error>)> done) = 0;
    virtual void addPayment(const SKPayment& payment) = 0;
    // Removes the transaction from the queue (whatever its state); the store knows it by its
    // own reference.
    virtual void finishTransaction(const SKPaymentTransaction& transaction) = 0;
    // Where transaction updates go (on the main queue). Setting it delivers again the
    // transactions that were never finished.
    virtual void setUpdateHandler(
        std::function<void(std::vector<std::shared_ptr<SKPaymentTransaction>>)> handler) = 0;
    // The App Store receipt file.
    virtual std::string receiptPath() = 0;
    // The identifiers of the purchases that a receipt (its file's bytes) holds, when the
    // store can read it; nullopt when it cannot.
    virtual std::optional<std::set<std::string>> receiptTransactions(const std::string& receipt) {
        (void)receipt;
        return std::nullopt;
    }
};

class SKPaymentQueue {
public:
    static SKPaymentQueue& defaultQueue();
    static bool canMakePayments();
    // The observer is held weakly and never removed.
    void addTransactionObserver(std::weak_ptr<SKPaymentTransactionObserver> observer);
    void addPayment(const SKPayment& payment);
    void finishTransaction(const std::shared_ptr<SKPaymentTransaction>& transaction);
    std::string description() const { return "<SKPaymentQueue: default>"; }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<SKPaymentTransactionObserver>> observers_;
    bool handlerSet_ = false;
};

class SKProductsRequest;

class SKProductsRequestDelegate {
public:
    virtual ~SKProductsRequestDelegate() = default;
    virtual void productsRequestDidReceiveResponse(SKProductsRequest& request,
                                                   const std::vector<SKProduct>& products) = 0;
    virtual void requestDidFailWithError(SKProductsRequest& request, const Error& error) {
        (void)request, (void)error;
    }
};

class SKProductsRequest : public std::enable_shared_from_this<SKProductsRequest> {
public:
    explicit SKProductsRequest(std::set<std::string> identifiers)
        : identifiers_(std::move(identifiers)) {}
    std::weak_ptr<SKProductsRequestDelegate> delegate;
    // Starts the lookup; the answer reaches the delegate on the main queue.
    void start();
    const std::set<std::string>& identifiers() const { return identifiers_; }

private:
    std::set<std::string> identifiers_;
};

// The path of the App Store receipt in the app's data.
std::string appStoreReceiptPath();
// The purchases a receipt's bytes hold, as the process's store reads them (nullopt when
// there is no store, or it cannot read them).
std::optional<std::set<std::string>> receiptTransactions(const std::string& receipt);

}  // namespace lomvex
