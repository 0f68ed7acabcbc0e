/*
 * Holds, for one life of the game, the product lookups, the last product list and the unfinished
 * purchases no order could use. lookUp replaces the tracked request, so that latest() lets only
 * the newest answer through. finish drops a transaction from the leftovers before handing it to
 * the store, and takeLeftover hands out the first leftover of a product once.
 */
#include "iap/StoreSession.h"

#include <algorithm>

#include "iap/IAPManager.h"
#include "lomvex/Log.h"

namespace lomvex {

void StoreSession::lookUp(
    const std::set<std::string>& identifiers,
    std::function<void(SKProductsRequest&, std::vector<SKProduct>, std::optional<Error>)> done) {
    auto request = std::make_shared<SKProductsRequest>(identifiers);
    // The first identifier of the ordered set is the one bought; identifiers must not be empty,
    // since begin() of an empty set is dereferenced here.
    productIdentifier_ = *identifiers.begin();
    totalAmount_ = amountFromProductIdentifier(productIdentifier_);
    request_ = request;
    log("PyxSDK productIdentifier: " + productIdentifier_);
    // The request is captured by shared pointer, so the callback can still pass it to done after
    // request_ was replaced by a newer lookup; the caller then checks latest to drop the stale
    // answer.
    store_->requestProducts(request,
                            [request, done = std::move(done)](std::vector<SKProduct> products,
                                                              std::optional<Error> error) {
                                done(*request, std::move(products), std::move(error));
                            });
}

std::optional<SKProduct> StoreSession::product(const std::string& identifier) const {
    for (const auto& product : products_) {
        log("PyxSDK product: " + product.price + " " + product.localizedTitle);
        if (product.productIdentifier == identifier) return product;
    }
    return std::nullopt;
}

void StoreSession::finish(const std::shared_ptr<SKPaymentTransaction>& transaction) {
    if (!transaction) return;
    // Leftovers are matched by pointer here, so a finished one is never handed out again by
    // takeLeftover.
    std::erase(leftovers_, transaction);
    store_->finish(transaction);
}

void StoreSession::keepLeftover(const std::shared_ptr<SKPaymentTransaction>& transaction) {
    // A purchase delivered again is a new object with the same identifier; removing by identifier
    // keeps one entry per purchase, the newest.
    std::erase_if(leftovers_, [&](const auto& t) {
        return t->transactionIdentifier == transaction->transactionIdentifier;
    });
    leftovers_.push_back(transaction);
}

std::shared_ptr<SKPaymentTransaction> StoreSession::takeLeftover(const std::string& product) {
    auto it = std::find_if(leftovers_.begin(), leftovers_.end(),
                           [&](const auto& t) { return t->payment.productIdentifier == product; });
    if (it == leftovers_.end()) return nullptr;
    auto transaction = *it;
    leftovers_.erase(it);
    return transaction;
}

std::string StoreSession::describe() const {
    std::string text = "buying " + productIdentifier_ + (request_ ? "*" : "") + ";";
    for (const auto& t : leftovers_) text += "leftover " + t->transactionIdentifier + ";";
    return text;
}

}  // namespace lomvex
