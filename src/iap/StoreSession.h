// The store session: what the purchase core holds of the store in one life of the game.
// The products of the last answer and the product being bought (with its amount), the
// products request started last (only its answer buys: a double tap buys once), payments,
// finishing, the receipt, and the purchases of this life that no order could use: charged
// and not delivered, they stay unfinished and pay the next order of their product instead
// of a new charge (the store would refuse a new payment of the product anyway).
//
// Runs on the purchase core's loop only.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "iap/PurchaseEnvironment.h"

namespace lomvex {

class StoreSession {
public:
    explicit StoreSession(std::shared_ptr<PurchaseStore> store) : store_(std::move(store)) {}

    PurchaseStore& store() { return *store_; }
    bool canMakePayments() { return store_->canMakePayments(); }
    // Starts looking the products up for a purchase of the first of them, replacing the
    // request under way; `done` hears the answer.
    void lookUp(const std::set<std::string>& identifiers,
                std::function<void(SKProductsRequest& request, std::vector<SKProduct> products,
                                   std::optional<Error> error)>
                    done);
    // Whether `request` is the one started last.
    bool latest(const SKProductsRequest& request) const { return &request == request_.get(); }
    void setProducts(std::vector<SKProduct> products) { products_ = std::move(products); }
    // The product of the last answer with `identifier` (logging each one looked at).
    std::optional<SKProduct> product(const std::string& identifier) const;
    const std::string& productIdentifier() const { return productIdentifier_; }
    const std::string& totalAmount() const { return totalAmount_; }

    void addPayment(const SKPayment& payment) { store_->addPayment(payment); }
    void finish(const std::shared_ptr<SKPaymentTransaction>& transaction);
    OptString receipt() { return store_->receipt(); }

    // A purchase no order could use waits for the next order of its product.
    void keepLeftover(const std::shared_ptr<SKPaymentTransaction>& transaction);
    // The leftover purchase of `product`, which leaves the session's keeping; null if none.
    std::shared_ptr<SKPaymentTransaction> takeLeftover(const std::string& product);
    // A canonical text of the session's state (the simulator compares states).
    std::string describe() const;

private:
    std::shared_ptr<PurchaseStore> store_;
    std::vector<SKProduct> products_;
    std::string productIdentifier_;
    std::string totalAmount_;
    std::shared_ptr<SKProductsRequest> request_;
    std::vector<std::shared_ptr<SKPaymentTransaction>> leftovers_;
};

}  // namespace lomvex
