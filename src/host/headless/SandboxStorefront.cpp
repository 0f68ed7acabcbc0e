#include "host/headless/SandboxStorefront.h"

#include "config/DeviceIdentity.h"


#include <algorithm>
#include <random>
#include <tuple>
#include "platform/ProcessContext.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/JsonUtil.h"

namespace lomvex {

SandboxStorefront::SandboxStorefront(std::string dataDirectory)
    : storePath_(dataDirectory + "/Library/StoreKit/transactions.json"),
      receiptPath_(dataDirectory + "/StoreKit/sandboxReceipt"),
      products_(standardCatalogue()) {
    // Transaction identifiers are unique in the whole store, not only in this app's data:
    // each installation starts at its own random block.
    std::random_device device;
    nextId_ = 1000000000000000ull + (uint64_t(device()) % 8000000ull) * 1000000000ull + 1;
    createDirectories(dataDirectory + "/Library/StoreKit");
    createDirectories(dataDirectory + "/StoreKit");
    if (auto bytes = readFile(storePath_)) {
        Json stored = parseJson(*bytes);
        if (stored.is_object()) {
            if (const Json* list = jsonMember(stored, "unfinished"); list && list->is_array()) unfinished_ = *list;
            if (const Json* next = jsonMember(stored, "next")) nextId_ = uint64_t(jsonIntegerValue(*next));
            if (const Json* list = jsonMember(stored, "purchases"); list && list->is_array()) purchases_ = *list;
            if (const Json* last = jsonMember(stored, "last"); last && last->is_object()) lastPurchase_ = *last;
            // A crash may have come between the state and the receipt: the receipt follows
            // the state.
            writeReceiptLocked();
        }
    }
}

std::vector<SKProduct> SandboxStorefront::standardCatalogue() {
    std::vector<SKProduct> products;
    for (const char* amount : {"6", "30", "68", "128", "328", "648"}) {
        products.push_back({std::string("com.fenrow.brassvale.gift.tier") + amount, amount,
                            std::string(amount) + " gems"});
        products.push_back({std::string("com.fenrow.brassvale.gift.tier") + amount + ".repeat", amount,
                            std::string(amount) + " gems (repeatable)"});
    }
    return products;
}

void SandboxStorefront::setProducts(std::vector<SKProduct> products) {
    std::lock_guard lock(mutex_);
    products_ = std::move(products);
}
void SandboxStorefront::addProduct(SKProduct product) {
    std::lock_guard lock(mutex_);
    std::erase_if(products_, [&](const SKProduct& p) { return p.productIdentifier == product.productIdentifier; });
    products_.push_back(std::move(product));
}

void SandboxStorefront::setPaymentsAllowed(bool allowed) {
    std::lock_guard lock(mutex_);
    paymentsAllowed_ = allowed;
}
void SandboxStorefront::setProductsRequestFails(bool fails) {
    std::lock_guard lock(mutex_);
    requestFails_ = fails;
}
void SandboxStorefront::setOutcome(Outcome outcome, std::string failure, bool purchasingFirst) {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
    failure_ = std::move(failure);
    purchasingFirst_ = purchasingFirst;
}

void SandboxStorefront::setNextOutcome(Outcome outcome, std::string failure) {
    std::lock_guard lock(mutex_);
    nextOutcome_ = std::pair{outcome, std::move(failure)};
}

std::vector<std::string> SandboxStorefront::unfinishedTransactions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& t : unfinished_) ids.push_back(jsonString(t, "id").value_or(""));
    return ids;
}

std::vector<SandboxStorefront::Transaction> SandboxStorefront::unfinished() const {
    std::lock_guard lock(mutex_);
    std::vector<Transaction> list;
    for (const auto& t : unfinished_)
        list.push_back({jsonString(t, "id").value_or(""), jsonString(t, "product").value_or(""),
                        jsonIntValue(t.value("state", Json(0)))});
    return list;
}

void SandboxStorefront::clearUnfinished() {
    std::lock_guard lock(mutex_);
    unfinished_ = Json::array();
    saveLocked();
}

void SandboxStorefront::redeliverUnfinished() {
    std::vector<std::shared_ptr<SKPaymentTransaction>> again;
    {
        std::lock_guard lock(mutex_);
        again = unfinishedToDeliverLocked();
    }
    for (auto& t : again) deliver(t);
}

void SandboxStorefront::setHoldProductsAnswers(bool hold) {
    std::lock_guard lock(mutex_);
    holdAnswers_ = hold;
}

size_t SandboxStorefront::heldProductsAnswers() const {
    std::lock_guard lock(mutex_);
    return heldAnswers_.size();
}

bool SandboxStorefront::releaseProductsAnswer(size_t index) {
    std::function<void()> answer;
    {
        std::lock_guard lock(mutex_);
        if (index >= heldAnswers_.size()) return false;
        answer = std::move(heldAnswers_[index]);
        heldAnswers_.erase(heldAnswers_.begin() + long(index));
    }
    ProcessContext::current().mainLoop().async(std::move(answer));
    return true;
}

void SandboxStorefront::setBeforeFinish(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    beforeFinish_ = std::move(hook);
}

std::vector<std::string> SandboxStorefront::finishedTransactions() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void SandboxStorefront::deleteReceipt() {
    std::lock_guard lock(mutex_);
    receiptDeleted_ = true;
    std::remove(receiptPath_.c_str());
}

bool SandboxStorefront::canMakePayments() {
    std::lock_guard lock(mutex_);
    return paymentsAllowed_;
}

void SandboxStorefront::requestProducts(const std::set<std::string>& identifiers,
                                        std::function<void(std::vector<SKProduct>, std::optional<Error>)> done) {
    std::vector<SKProduct> found;
    bool fails;
    std::lock_guard lock(mutex_);
    fails = requestFails_;
    for (const auto& product : products_)
        if (identifiers.count(product.productIdentifier)) found.push_back(product);
    auto answer = [done, found, fails] {
        if (fails)
            done({}, Error{"SKErrorDomain", 0, "Cannot connect to iTunes Store"});
        else
            done(found, std::nullopt);
    };
    if (holdAnswers_)
        heldAnswers_.push_back(std::move(answer));
    else
        ProcessContext::current().mainLoop().async(std::move(answer));
}

void SandboxStorefront::saveLocked() {
    // The store's whole state in one durable write, then the receipt made from it.
    Json stored = {{"unfinished", unfinished_}, {"next", nextId_}, {"purchases", purchases_}, {"last", lastPurchase_}};
    writeFileAtomically(storePath_, toJsonText(stored), true);
    writeReceiptLocked();
}

void SandboxStorefront::recordPurchaseLocked(const SKPaymentTransaction& transaction) {
    lastPurchase_ = {{"transaction_id", transaction.transactionIdentifier},
                     {"product_id", transaction.payment.productIdentifier}};
    purchases_.push_back(lastPurchase_);
    receiptDeleted_ = false;
}

void SandboxStorefront::writeReceiptLocked() {
    if (receiptDeleted_ || !lastPurchase_.is_object()) return;
    // As on the phone, a purchase stays in the receipt until the app has finished it; a
    // finished one leaves at the next update of the receipt, the next purchase.
    // In the order the purchases were made.
    Json inApp = Json::array();
    for (const auto& purchase : purchases_) {
        const OptString id = jsonString(purchase, "transaction_id");
        const bool unfinished = std::any_of(unfinished_.begin(), unfinished_.end(), [&](const Json& t) {
            return jsonString(t, "id") == id &&
                   jsonIntValue(t.value("state", Json(0))) == SKPaymentTransactionStatePurchased;
        });
        if (unfinished || purchase == lastPurchase_) inApp.push_back(purchase);
    }
    const Json receipt = {{"bundle_id", "lomvex.sandbox"},
                          {"in_app", inApp},
                          {"signature", md5(std::string(kSandboxStoreKey) + toJsonText(inApp))}};
    writeFileAtomically(receiptPath_, toJsonText(receipt), true);
}

std::vector<SandboxStorefront::Transaction> SandboxStorefront::purchases() const {
    std::lock_guard lock(mutex_);
    std::vector<Transaction> list;
    for (const auto& p : purchases_)
        list.push_back({jsonString(p, "transaction_id").value_or(""), jsonString(p, "product_id").value_or(""),
                        SKPaymentTransactionStatePurchased});
    return list;
}

void SandboxStorefront::deliver(std::shared_ptr<SKPaymentTransaction> transaction) {
    ProcessContext::current().mainLoop().async([this, transaction] {
        std::function<void(std::vector<std::shared_ptr<SKPaymentTransaction>>)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler({transaction});
    });
}

void SandboxStorefront::addPayment(const SKPayment& payment) {
    std::vector<std::shared_ptr<SKPaymentTransaction>> updates;
    {
        std::lock_guard lock(mutex_);
        auto transaction = std::make_shared<SKPaymentTransaction>();
        transaction->transactionIdentifier = std::to_string(nextId_++);
        transaction->payment = payment;
        Outcome outcome = outcome_;
        std::string failure = failure_;
        if (nextOutcome_) {
            std::tie(outcome, failure) = *nextOutcome_;
            nextOutcome_.reset();
        }
        // A product cannot be bought again while a purchase of it is unfinished.
        const bool unfinishedPurchase = std::any_of(unfinished_.begin(), unfinished_.end(), [&](const Json& t) {
            return jsonString(t, "product") == payment.productIdentifier &&
                   jsonIntValue(t.value("state", Json(0))) == SKPaymentTransactionStatePurchased;
        });
        if (unfinishedPurchase) {
            outcome = Outcome::Failed;
            failure = "An earlier purchase of this product has not been finished";
        }
        if (purchasingFirst_) {
            auto purchasing = std::make_shared<SKPaymentTransaction>(*transaction);
            purchasing->transactionState = SKPaymentTransactionStatePurchasing;
            updates.push_back(purchasing);
        }
        switch (outcome) {
            case Outcome::Purchased:
                transaction->transactionState = SKPaymentTransactionStatePurchased;
                recordPurchaseLocked(*transaction);
                break;
            case Outcome::Failed:
                transaction->transactionState = SKPaymentTransactionStateFailed;
                transaction->error = Error{"SKErrorDomain", 0, failure};
                break;
            case Outcome::Cancelled:
                transaction->transactionState = SKPaymentTransactionStateFailed;
                transaction->error = Error{"SKErrorDomain", 2, "Payment cancelled"};
                break;
            case Outcome::Deferred:
                transaction->transactionState = SKPaymentTransactionStateDeferred;
                break;
        }
        Json stored = {{"id", transaction->transactionIdentifier},
                       {"product", payment.productIdentifier},
                       {"state", transaction->transactionState}};
        if (transaction->error) stored["error"] = {{"code", transaction->error->code}, {"description", transaction->error->description}};
        unfinished_.push_back(std::move(stored));
        saveLocked();
        updates.push_back(transaction);
    }
    for (auto& update : updates) deliver(update);
}

void SandboxStorefront::declineDeferred(std::string description) {
    std::vector<std::shared_ptr<SKPaymentTransaction>> declined;
    {
        std::lock_guard lock(mutex_);
        for (auto& stored : unfinished_) {
            if (jsonIntValue(stored.value("state", Json(0))) != SKPaymentTransactionStateDeferred) continue;
            stored["state"] = int(SKPaymentTransactionStateFailed);
            stored["error"] = {{"code", 0}, {"description", description}};
            auto t = std::make_shared<SKPaymentTransaction>();
            t->transactionIdentifier = jsonString(stored, "id").value_or("");
            t->payment.productIdentifier = jsonString(stored, "product").value_or("");
            t->transactionState = SKPaymentTransactionStateFailed;
            t->error = Error{"SKErrorDomain", 0, description};
            declined.push_back(t);
        }
        saveLocked();
    }
    for (auto& t : declined) deliver(t);
}

void SandboxStorefront::completeDeferred() {
    std::vector<std::shared_ptr<SKPaymentTransaction>> completed;
    {
        std::lock_guard lock(mutex_);
        for (auto& stored : unfinished_) {
            if (jsonIntValue(stored.value("state", Json(0))) != SKPaymentTransactionStateDeferred) continue;
            stored["state"] = int(SKPaymentTransactionStatePurchased);
            auto t = std::make_shared<SKPaymentTransaction>();
            t->transactionIdentifier = jsonString(stored, "id").value_or("");
            t->payment.productIdentifier = jsonString(stored, "product").value_or("");
            t->transactionState = SKPaymentTransactionStatePurchased;
            recordPurchaseLocked(*t);
            completed.push_back(t);
        }
        saveLocked();
    }
    for (auto& t : completed) deliver(t);
}

void SandboxStorefront::finishTransaction(const std::string& transactionIdentifier) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = beforeFinish_;
    }
    if (hook) hook(transactionIdentifier);
    std::lock_guard lock(mutex_);
    for (auto it = unfinished_.begin(); it != unfinished_.end(); ++it) {
        if (jsonString(*it, "id") != transactionIdentifier) continue;
        unfinished_.erase(it);
        finished_.push_back(transactionIdentifier);
        saveLocked();
        return;
    }
}

std::vector<std::shared_ptr<SKPaymentTransaction>> SandboxStorefront::unfinishedToDeliverLocked() const {
    std::vector<std::shared_ptr<SKPaymentTransaction>> again;
    for (const auto& stored : unfinished_) {
        const int state = jsonIntValue(stored.value("state", Json(0)));
        if (state != SKPaymentTransactionStatePurchased && state != SKPaymentTransactionStateFailed) continue;
        auto t = std::make_shared<SKPaymentTransaction>();
        t->transactionIdentifier = jsonString(stored, "id").value_or("");
        t->payment.productIdentifier = jsonString(stored, "product").value_or("");
        t->transactionState = state;
        if (state == SKPaymentTransactionStateFailed) {
            const Json* error = jsonMember(stored, "error");
            t->error = Error{"SKErrorDomain", error ? jsonIntValue(error->value("code", Json(0))) : 0,
                             error ? jsonString(*error, "description").value_or("") : std::string()};
        }
        again.push_back(t);
    }
    return again;
}

void SandboxStorefront::setUpdateHandler(std::function<void(std::vector<std::shared_ptr<SKPaymentTransaction>>)> handler) {
    std::vector<std::shared_ptr<SKPaymentTransaction>> again;
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        again = unfinishedToDeliverLocked();
    }
    // Transactions never finished come again, as the store delivers them after a restart.
    for (auto& t : again) deliver(t);
}

}  // namespace lomvex
