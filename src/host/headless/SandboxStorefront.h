// The headless device's App Store: a product catalogue, whether payments are allowed, the
// outcome of each payment, a receipt file written on purchase (signed so that the sandbox
// backend can verify it), and the unfinished transactions, kept in the store's own file
// and delivered again to the observer after a restart, as the real store does.
//
// Receipt file: JSON {"bundle_id", "in_app": [{"transaction_id", "product_id"}],
// "signature"}, the signature being the MD5 text of the store key followed by the compact
// JSON of "in_app".
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/storefront/Storefront.h"

namespace lomvex {

inline constexpr const char* kSandboxStoreKey = "sandbox-store-key";

class SandboxStorefront : public Storefront {
public:
    enum class Outcome { Purchased, Failed, Deferred };

    explicit SandboxStorefront(std::string dataDirectory);
    // The sandbox catalogue: gift tiers of 6, 30, 68, 128, 328 and 648.
    static std::vector<SKProduct> standardCatalogue();

    void setProducts(std::vector<SKProduct> products);
    void setPaymentsAllowed(bool allowed);
    void setProductsRequestFails(bool fails);
    // The outcome of the payments from now on; `purchasingFirst` reports state 0 first.
    void setOutcome(Outcome outcome, std::string failure = "Cannot connect to iTunes Store",
                    bool purchasingFirst = false);
    // Transactions added and not finished, by identifier.
    std::vector<std::string> unfinishedTransactions() const;
    std::vector<std::string> finishedTransactions() const;
    void deleteReceipt();
    // The store completes every deferred payment (as it may while the game is not running):
    // they become purchases, enter the receipt, and are delivered.
    void completeDeferred();

    bool canMakePayments() override;
    void requestProducts(const std::set<std::string>& identifiers,
                         std::function<void(std::vector<SKProduct>, std::optional<Error>)> done) override;
    void addPayment(const SKPayment& payment) override;
    void finishTransaction(const std::string& transactionIdentifier) override;
    void setUpdateHandler(std::function<void(std::vector<std::shared_ptr<SKPaymentTransaction>>)> handler) override;
    std::string receiptPath() override { return receiptPath_; }

private:
    void deliver(std::shared_ptr<SKPaymentTransaction> transaction);
    void saveLocked();
    void appendToReceiptLocked(const SKPaymentTransaction& transaction);

    mutable std::mutex mutex_;
    std::string storePath_;
    std::string receiptPath_;
    std::vector<SKProduct> products_;
    bool paymentsAllowed_ = true;
    bool requestFails_ = false;
    Outcome outcome_ = Outcome::Purchased;
    std::string failure_;
    bool purchasingFirst_ = false;
    Json unfinished_ = Json::array();  // [{"id", "product", "state"}]
    std::vector<std::string> finished_;
    uint64_t nextId_ = 1000000001;
    std::function<void(std::vector<std::shared_ptr<SKPaymentTransaction>>)> handler_;
};

}  // namespace lomvex
