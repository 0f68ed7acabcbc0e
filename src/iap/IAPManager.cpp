#include "iap/IAPManager.h"

#include <openssl/evp.h>

#include "lomvex/Log.h"
#include "lomvex/PyxConfig.h"
#include "net/PyxNetWork.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/JsonUtil.h"

namespace lomvex {

namespace {

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

std::string entryField(const Json& entry, const char* key) {
    return jsonString(entry, key).value_or("");
}

Json& objectAt(Json& values, const char* key) {
    Json& value = values[key];
    if (!value.is_object()) value = Json::object();
    return value;
}

// The states of an order's own payment in its record.
constexpr const char* kAdded = "added";            // the entry is written, the payment added
constexpr const char* kPurchasing = "purchasing";  // the store reported it under way
constexpr const char* kDeferred = "deferred";      // waiting for someone's approval
constexpr const char* kPurchased = "purchased";    // a purchase is tied to the order
constexpr const char* kFailed =
    "failed";  // ended by a failure whose transaction is not finished yet
// What the game hears when an order cannot be stored (a full or broken disk): no payment.
constexpr const char* kNotStoredFailure = "支付失败: the order could not be stored on this device";

}  // namespace

std::string amountFromProductIdentifier(const std::string& identifier) {
    std::string amount = identifier;
    replaceAll(amount, kProductIdentifierPrefix, "");
    replaceAll(amount, ".repeat", "");
    return amount;
}

std::shared_ptr<IAPManager> IAPManager::shared() {
    auto manager = ProcessContext::current().singleton<IAPManager>();
    // Started once, outside the singleton lock: starting touches other shared objects.
    if (!manager->started_.exchange(true)) manager->init();
    return manager;
}

std::shared_ptr<IAPManager> IAPManager::shared(std::weak_ptr<IAPManagerDelegate> delegate) {
    ProcessContext::current().singleton<IAPManager>()->setDelegate(std::move(delegate));
    return shared();
}

void IAPManager::init() {
    SKPaymentQueue::defaultQueue().addTransactionObserver(weak_from_this());
    validateReceipt();
}

Json IAPManager::pendingTable() {
    Json table = ProcessContext::current().userDefaults().objectForKey(kPendingValidationKey);
    return table.is_object() ? table : Json::object();
}

Json IAPManager::changeTables(const std::function<void(Book& book)>& change) {
    auto& defaults = ProcessContext::current().userDefaults();
    Json result;
    defaults.mutateValues([&](Json& values) {
        Book book{objectAt(values, kPendingValidationKey), objectAt(values, kOrderPaymentsKey),
                  objectAt(values, kTransactionOrdersKey)};
        change(book);
        result = book.table;
        // A record without its entry has nothing left to describe, but for a failure whose
        // transaction may not be finished yet (it may come again).
        for (auto it = book.payments.begin(); it != book.payments.end();)
            it = book.table.contains(it.key()) || entryField(it.value(), "state") == kFailed
                     ? std::next(it)
                     : book.payments.erase(it);
        for (const char* key : {kOrderPaymentsKey, kTransactionOrdersKey})
            if (values[key].empty()) values.erase(key);
    });
    return result;
}

void IAPManager::whenStored(std::function<void()> step) {
    ProcessContext::current().userDefaults().whenDurable([step = std::move(step)](bool durable) {
        if (!durable) log("PyxSDK the purchase tables could not be stored durably; going on");
        step();
    });
}

std::string IAPManager::orderOfTransaction(const SKPaymentTransaction& transaction) {
    const Json map = ProcessContext::current().userDefaults().objectForKey(kTransactionOrdersKey);
    return transaction.transactionIdentifier.empty()
               ? std::string()
               : jsonString(map, transaction.transactionIdentifier.c_str()).value_or("");
}

void IAPManager::finish(SKPaymentQueue& queue,
                        const std::shared_ptr<SKPaymentTransaction>& transaction) {
    queue.finishTransaction(transaction);
    if (!transaction || orderOfTransaction(*transaction).empty()) return;
    // A finished transaction is never delivered again: forgetting it need not be flushed.
    ProcessContext::current().userDefaults().mutate(kTransactionOrdersKey, [&](Json& map) {
        if (map.is_object()) map.erase(transaction->transactionIdentifier);
        if (map.is_object() && map.empty()) map = nullptr;
    });
}

bool IAPManager::Book::open(const std::string& orderId) const {
    const Json* record = jsonMember(payments, orderId.c_str());
    return table.contains(orderId) && record && entryField(*record, "state") != kPurchased;
}

std::string IAPManager::Book::oldestOpen(const std::string& product,
                                         const std::set<std::string>& thisLife) const {
    // Orders of an earlier life first (a payment of this life carries its order with it),
    // those whose payment waits for approval last among them (the least likely to have
    // ended); then orders of this life whose payment waits for approval, should its
    // transaction come without its fields all the same. The oldest first within a rank.
    std::string found;
    std::pair<int, int64_t> best;
    for (auto it = payments.begin(); it != payments.end(); ++it) {
        if (!open(it.key()) || entryField(it.value(), "product") != product) continue;
        const bool deferred = entryField(it.value(), "state") == kDeferred,
                   ofThisLife = thisLife.count(it.key()) > 0;
        if (ofThisLife && !deferred) continue;
        const std::pair<int, int64_t> rank{ofThisLife ? 2
                                           : deferred ? 1
                                                      : 0,
                                           jsonIntegerValue(it.value().value("n", Json(0)))};
        if (found.empty() || rank < best) found = it.key(), best = rank;
    }
    return found;
}

void IAPManager::Book::tie(const std::string& orderId, const SKPaymentTransaction& transaction,
                           const OptString& receipt) {
    Json& record = payments[orderId];
    if (!record.is_object())
        record = {{"product", transaction.payment.productIdentifier}, {"n", 0}};
    record["state"] = kPurchased;
    if (!transaction.transactionIdentifier.empty())
        transactions[transaction.transactionIdentifier] = orderId;
    // The receipt read now holds this purchase: it replaces whatever the entry held.
    if (receipt && !receipt->empty() && table[orderId].is_object())
        table[orderId]["receiptBase64"] = *receipt;
}

std::set<std::string> IAPManager::addedThisLife() const {
    std::lock_guard lock(mutex_);
    return addedThisLife_;
}

std::shared_ptr<IAPManagerDelegate> IAPManager::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}
void IAPManager::setDelegate(std::weak_ptr<IAPManagerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}
std::string IAPManager::order_id() const {
    std::lock_guard lock(mutex_);
    return orderId_;
}
void IAPManager::setOrder_id(OptString orderId) {
    std::lock_guard lock(mutex_);
    orderId_ = orderId.value_or("");
}
std::string IAPManager::totalAmount() const {
    std::lock_guard lock(mutex_);
    return totalAmount_;
}
void IAPManager::resetParams() {
    setOrder_id(std::string());
}

void IAPManager::fail(const std::string& message) {
    if (auto d = delegate()) {
        d->purchaseWaitEnded();
        d->purchaseFailed(message);
    }
    resetParams();
    if (auto d = delegate()) d->payIFail(message);
}

void IAPManager::fetchProducts(const std::set<std::string>& identifiers) {
    if (auto d = delegate()) d->purchaseWaiting();
    if (!SKPaymentQueue::canMakePayments()) {
        fail("设备系统异常");
        return;
    }
    if (identifiers.empty()) {
        fail("商品不存在");
        return;
    }
    auto request = std::make_shared<SKProductsRequest>(identifiers);
    {
        std::lock_guard lock(mutex_);
        productIdentifier_ = *identifiers.begin();
        totalAmount_ = amountFromProductIdentifier(productIdentifier_);
        request_ = request;
    }
    log("PyxSDK productIdentifier: " + *identifiers.begin());
    request->delegate = weak_from_this();
    request->start();
}

void IAPManager::productsRequestDidReceiveResponse(SKProductsRequest& request,
                                                   const std::vector<SKProduct>& products) {
    std::string identifier;
    {
        std::lock_guard lock(mutex_);
        if (&request != request_.get()) {
            // A newer purchase replaced this request: only the last one's answer buys.
            log("PyxSDK products answer of a replaced request dropped");
            return;
        }
        products_ = products;
        identifier = productIdentifier_;
    }
    purchaseProduct(identifier);
}

void IAPManager::requestDidFailWithError(SKProductsRequest& request, const Error& error) {
    {
        std::lock_guard lock(mutex_);
        if (&request != request_.get()) {
            log("PyxSDK products failure of a replaced request dropped: " + error.description);
            return;
        }
        products_.clear();
    }
    // The store could not be asked: for the player this is the product not being there.
    log("PyxSDK products request failed: " + error.description);
    fail("商品不存在");
}

void IAPManager::purchaseProduct(const std::string& identifier) {
    std::optional<SKProduct> found;
    std::vector<SKProduct> products;
    {
        std::lock_guard lock(mutex_);
        products = products_;
    }
    for (const auto& product : products) {
        log("PyxSDK product: " + product.price + " " + product.localizedTitle);
        if (product.productIdentifier == identifier) {
            found = product;
            break;
        }
    }
    log("PyxSDK productToBuy: " + (found ? found->productIdentifier : std::string("(null)")));
    if (!found) {
        fail("商品不存在");
        return;
    }
    const std::string orderId = order_id();
    if (orderId.empty()) {
        // Without an order there is no key to keep the receipt under: no payment.
        log("PyxSDK purchase refused: no order_id");
        fail("订单号为空");
        return;
    }
    const Json entry = {{"app_id", PyxConfig::sharedInstance()->appId().value_or("")},
                        {"total_amount", totalAmount()},
                        {"receiptBase64", ""}};
    // A purchase of this product that no order could use is still in the queue: it pays
    // this order instead of charging the player again (the store would refuse a new
    // payment of the product anyway).
    std::shared_ptr<SKPaymentTransaction> leftover;
    {
        std::lock_guard lock(mutex_);
        addedThisLife_.insert(orderId);
        auto it = std::find_if(leftovers_.begin(), leftovers_.end(), [&](const auto& t) {
            return t->payment.productIdentifier == identifier;
        });
        if (it != leftovers_.end()) {
            leftover = *it;
            leftovers_.erase(it);
        }
    }
    int64_t number = 0;  // this payment's, among the records
    changeTables([&](Book& book) {
        book.table[orderId] = entry;
        for (const auto& record : book.payments)
            number = std::max(number, jsonIntegerValue(record.value("n", Json(0))));
        book.payments[orderId] = {{"product", identifier}, {"n", ++number}, {"state", kAdded}};
    });
    if (leftover) {
        // Its receipt goes out once the entry and the tie are on storage.
        log("PyxSDK transaction " + leftover->transactionIdentifier + " of " + identifier +
            ", which no order could use, pays order " + orderId);
        validateReceipt(leftover, &SKPaymentQueue::defaultQueue());
        return;
    }
    // The payment is added once its entry is on storage: a charge is never made for an order
    // that a crash could make the SDK forget.
    // When it cannot be stored, nothing is charged: the order ends as failed.
    SKPayment payment = SKPayment::paymentWithProduct(*found);
    payment.applicationUsername = orderId;
    // Each step is for this payment's record only: the same order bought again meanwhile
    // has a record of its own, and its own steps.
    const auto ours = [orderId, number] {
        const Json records =
            ProcessContext::current().userDefaults().objectForKey(kOrderPaymentsKey);
        const Json* record = jsonMember(records, orderId.c_str());
        return record && jsonIntegerValue(record->value("n", Json(0))) == number &&
               entryField(*record, "state") == kAdded;
    };
    ProcessContext::current().userDefaults().whenDurable(
        [self = shared_from_this(), payment, ours](bool stored) {
            const std::string& orderId = payment.applicationUsername;
            if (stored) {
                if (ours())
                    SKPaymentQueue::defaultQueue().addPayment(payment);
                else
                    log("PyxSDK order " + orderId +
                        " was bought again meanwhile; that payment goes on");
                return;
            }
            log("PyxSDK order " + orderId + " could not be stored; no payment is added");
            if (!ours()) return;
            changeTables([&](Book& book) {
                book.table.erase(orderId);
                book.payments.erase(orderId);
            });
            if (self->order_id() == orderId)
                self->fail(kNotStoredFailure);
            else if (auto d = self->delegate())
                d->payIFail(kNotStoredFailure);
        });
}

OptString IAPManager::getReceiptData() const {
    const std::string path = appStoreReceiptPath();
    if (path.empty()) return std::nullopt;
    auto bytes = readFile(path);
    if (!bytes) return std::nullopt;
    std::string out(4 * ((bytes->size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes->data()), int(bytes->size()));
    out.resize(written > 0 ? size_t(written) : 0);
    return out;
}

void IAPManager::updatedTransactions(
    SKPaymentQueue& queue, const std::vector<std::shared_ptr<SKPaymentTransaction>>& transactions) {
    log("PyxSDK paymentQueue");
    for (const auto& transaction : transactions) {
        log("PyxSDK transaction: " + transaction->description());
        switch (transaction->transactionState) {
            case SKPaymentTransactionStatePurchasing:
                log("PyxSDK 支付中...");
                paymentUnderWay(*transaction, kPurchasing);
                break;
            case SKPaymentTransactionStatePurchased:
                log(order_id().empty() ? "PyxSDK SKPaymentTransactionStatePurchased no order_id"
                                       : "PyxSDK SKPaymentTransactionStatePurchased order_id");
                purchased(transaction, queue);
                break;
            case SKPaymentTransactionStateFailed:
                failed(transaction, queue);
                break;
            case SKPaymentTransactionStateRestored:
                finish(queue, transaction);
                break;
            case SKPaymentTransactionStateDeferred: {
                // Waiting for someone's approval, which may take days: the player's wait ends.
                // The order stays current.
                log("PyxSDK 支付等待批准");
                const std::string current = order_id();
                if (paymentUnderWay(*transaction, kDeferred) == current || current.empty()) {
                    if (auto d = delegate()) d->purchaseWaitEnded();
                }
                break;
            }
            default:
                break;
        }
    }
}

std::string IAPManager::paymentUnderWay(const SKPaymentTransaction& transaction,
                                        const char* state) {
    // Only the payment's own field can tell whose it is: nothing else is known of a payment
    // under way (it has no identifier yet).
    const std::string& orderId = transaction.payment.applicationUsername;
    if (orderId.empty()) return orderId;
    const Json record = ProcessContext::current().userDefaults().objectForKey(kOrderPaymentsKey);
    const Json* own = jsonMember(record, orderId.c_str());
    if (!own || entryField(*own, "state") == state || entryField(*own, "state") == kPurchased)
        return orderId;
    changeTables([&](Book& book) {
        if (book.open(orderId)) book.payments[orderId]["state"] = state;
    });
    return orderId;
}

void IAPManager::purchased(const std::shared_ptr<SKPaymentTransaction>& transaction,
                           SKPaymentQueue& queue) {
    const std::string current = order_id();
    const std::string& product = transaction->payment.productIdentifier;
    const std::string& own = transaction->payment.applicationUsername;
    const std::set<std::string> thisLife = addedThisLife();
    // The live purchase: the current order's own payment, bought in this life.
    if (!current.empty() && own == current && thisLife.count(current)) {
        const Json record =
            ProcessContext::current().userDefaults().objectForKey(kOrderPaymentsKey);
        const Json* mine = jsonMember(record, current.c_str());
        if (mine && entryField(*mine, "state") != kPurchased && pendingTable().contains(current)) {
            validateReceipt(transaction, &queue);
            return;
        }
    }
    const OptString receipt = getReceiptData();
    enum class Fate { Send, Settled, Leftover } fate = Fate::Leftover;
    std::string orderId;
    // The orders to send it for, with their entries as the change left them.
    std::vector<std::pair<std::string, Json>> sends;
    changeTables([&](Book& book) {
        // A purchase already tied to an order: its order's, until that order is settled.
        if (const std::string tied =
                jsonString(book.transactions, transaction->transactionIdentifier.c_str())
                    .value_or("");
            !transaction->transactionIdentifier.empty() && !tied.empty()) {
            orderId = tied;
            fate = book.table.contains(tied) ? Fate::Send : Fate::Settled;
        } else if (!own.empty() && book.open(own) &&
                   entryField(book.payments[own], "product") == product) {
            // Its own order, when the payment says which and that order still waits for it.
            orderId = own;
        } else {
            orderId = book.oldestOpen(product, thisLife);
        }
        if (fate == Fate::Settled) return;
        if (!orderId.empty()) {
            fate = Fate::Send;
            book.tie(orderId, *transaction, receipt);
            sends.emplace_back(orderId, book.table[orderId]);
            return;
        }
        // Entries stored by an SDK that kept no record of their payments: every one of the
        // purchase's amount still without a receipt gets this one.
        const std::string amount = amountFromProductIdentifier(product);
        for (auto it = book.table.begin(); it != book.table.end(); ++it) {
            if (book.payments.contains(it.key()) || !it.value().is_object() ||
                thisLife.count(it.key()) || entryField(it.value(), "total_amount") != amount ||
                !entryField(it.value(), "receiptBase64").empty())
                continue;
            it.value()["receiptBase64"] = receipt.value_or("");
            sends.emplace_back(it.key(), it.value());
        }
        if (sends.empty()) return;
        fate = Fate::Send;
        if (sends.size() == 1 && !transaction->transactionIdentifier.empty())
            book.transactions[transaction->transactionIdentifier] = sends[0].first;
    });
    if (fate == Fate::Settled) {
        // The backend accepted it for its order already (the answer came, the finishing did
        // not): nothing is left to do but finish it, once that is on storage.
        log("PyxSDK transaction " + transaction->transactionIdentifier + " paid order " + orderId +
            " already; finishing it");
        whenStored([&queue, transaction] { finish(queue, transaction); });
        return;
    }
    if (fate == Fate::Leftover) {
        // Charged and not yet delivered: never finished before an order has it. It waits,
        // unfinished, for the next order of its product.
        log("PyxSDK no order of " + product + " waits for transaction " +
            transaction->transactionIdentifier +
            "; it stays in the queue for the next order of that product");
        std::lock_guard lock(mutex_);
        std::erase_if(leftovers_, [&](const auto& t) {
            return t->transactionIdentifier == transaction->transactionIdentifier;
        });
        leftovers_.push_back(transaction);
        return;
    }
    for (const auto& [order, entry] : sends) {
        const std::string stored = entryField(entry, "receiptBase64");
        const std::string appId = entryField(entry, "app_id"),
                          amount = entryField(entry, "total_amount");
        log(std::string("PyxSDK receiptBase64") + (stored.empty() ? "为空" : "不为空") +
            " app_id == " + appId + " total_amount = " + amount);
        if (stored.empty() || appId.empty() || amount.empty()) {
            log("PyxSDK transaction " + transaction->transactionIdentifier + " of order " + order +
                " cannot be sent now; it stays in the queue");
            continue;
        }
        log("PyxSDK sending order " + order + " with its transaction " +
            transaction->transactionIdentifier);
        validateReceipt(stored, order, appId, amount, transaction, &queue);
    }
}

void IAPManager::failed(const std::shared_ptr<SKPaymentTransaction>& transaction,
                        SKPaymentQueue& queue) {
    const std::string reason = transaction->error ? transaction->error->description : "";
    log("PyxSDK 支付失败: " + reason);
    const std::string current = order_id();
    const std::string& own = transaction->payment.applicationUsername;
    const std::set<std::string> thisLife = addedThisLife();
    // The failure ends its own payment's order, and no other: the one the payment names
    // (when that order is over, nothing), or, for a payment of an earlier life that lost its
    // fields, the oldest order of its product still waiting for its payment. An order that a
    // purchase already paid is not undone by a failure.
    std::string ended, seen;
    Json table = changeTables([&](Book& book) {
        // A failure handled before whose transaction was not finished (the game stopped)
        // comes again: it ends nothing more.
        auto failedBefore = [&](const std::string& product) {
            std::string found;
            for (auto it = book.payments.begin(); it != book.payments.end(); ++it)
                if (entryField(it.value(), "state") == kFailed &&
                    entryField(it.value(), "product") == product &&
                    (found.empty() ||
                     jsonIntegerValue(it.value().value("n", Json(0))) <
                         jsonIntegerValue(book.payments[found].value("n", Json(0)))))
                    found = it.key();
            return found;
        };
        const std::string& product = transaction->payment.productIdentifier;
        if (!own.empty() && book.payments.contains(own) &&
            entryField(book.payments[own], "state") == kFailed)
            seen = own;
        else if (!own.empty() &&
                 (book.open(own) || (book.table.contains(own) && !book.payments.contains(own) &&
                                     entryField(book.table[own], "receiptBase64").empty())))
            ended = own;  // also an entry without a receipt stored without a record of its payment
        else if (!own.empty())
            seen = own;  // its order is over (its failure handled, or paid): nothing more ends
        else if ((seen = failedBefore(product)).empty())
            ended = book.oldestOpen(product, thisLife);
        if (ended.empty()) return;
        book.table.erase(ended);
        book.payments[ended]["state"] = kFailed;
    });
    if (!ended.empty()) log("PyxSDK removeObjectForKey == " + ended);
    if (!seen.empty()) log("PyxSDK the failure of order " + seen + "'s payment came again");
    log("PyxSDK validateDic == " + toJsonText(table));
    // Finished once the order's end is on storage: the failure never comes again. When it
    // cannot be stored, the failure stays in the queue and comes again at the next start.
    ProcessContext::current().userDefaults().whenDurable([self = shared_from_this(), &queue,
                                                          transaction, ended, seen, current,
                                                          reason](bool stored) {
        if (!stored)
            log("PyxSDK the end of the failed payment could not be stored; it stays in the queue");
        else
            finish(queue, transaction);
        if (const std::string& done = ended.empty() ? seen : ended; stored && !done.empty()) {
            // Finished: it never comes again. Forgetting it need not be waited for.
            ProcessContext::current().userDefaults().mutate(kOrderPaymentsKey, [&](Json& records) {
                if (records.is_object() && jsonMember(records, done.c_str()) &&
                    entryField(records[done], "state") == kFailed)
                    records.erase(done);
                if (records.is_object() && records.empty()) records = nullptr;
            });
        }
        if (!seen.empty()) return;  // the game heard of it when it came first
        if (current.empty() || ended == current) {
            if (const std::string now = self->order_id(); now != current) {
                // The game went on to another purchase meanwhile: that one keeps its order
                // and its player waits on; the game hears how this one ended.
                log("PyxSDK a payment failed while order " + now + " is under way");
                if (auto d = self->delegate()) d->payIFail("支付失败: " + reason);
                return;
            }
            self->fail("支付失败: " + reason);
            return;
        }
        // Another order's payment: the current purchase goes on.
        log("PyxSDK the failed payment is not order " + current + "'s; it goes on");
    });
}

void IAPManager::validateReceipt() {
    const Json table = pendingTable();
    log("PyxSDK validateDic == " + toJsonText(table));
    for (auto it = table.begin(); it != table.end(); ++it) {
        const std::string receipt = entryField(it.value(), "receiptBase64");
        const std::string appId = entryField(it.value(), "app_id");
        const std::string amount = entryField(it.value(), "total_amount");
        log(std::string("PyxSDK receiptBase64") + (receipt.empty() ? "为空" : "不为空") +
            " app_id == " + appId + " total_amount = " + amount);
        if (!receipt.empty() && !appId.empty() && !amount.empty())
            validateReceipt(receipt, it.key(), appId, amount, nullptr, nullptr);
    }
}

bool IAPManager::claimWire(const std::string& orderId,
                           const std::shared_ptr<SKPaymentTransaction>& transaction, bool live) {
    std::lock_guard lock(mutex_);
    auto [it, first] = wire_.try_emplace(orderId);
    if (first) return true;
    // Its answer settles this one too: an order is on the wire once at a time.
    if (transaction) it->second.waiting.push_back(transaction);
    it->second.liveWaiting = it->second.liveWaiting || live;
    return false;
}

IAPManager::Wire IAPManager::releaseWire(const std::string& orderId) {
    std::lock_guard lock(mutex_);
    Wire wire;
    if (auto it = wire_.find(orderId); it != wire_.end()) {
        wire = std::move(it->second);
        wire_.erase(it);
    }
    return wire;
}

bool IAPManager::endPurchase(const std::string& orderId) {
    std::lock_guard lock(mutex_);
    if (orderId_ != orderId) return false;
    orderId_.clear();
    return true;
}

void IAPManager::park(const std::string& orderId, Wire wire,
                      const std::shared_ptr<SKPaymentTransaction>& transaction) {
    // Purchases sent for an order that was not accepted this time stay in the queue until an
    // acceptance of that order (a re-send with or without them) finishes them.
    if (transaction) wire.waiting.push_back(transaction);
    if (wire.waiting.empty()) return;
    std::lock_guard lock(mutex_);
    auto& parked = parked_[orderId];
    parked.insert(parked.end(), wire.waiting.begin(), wire.waiting.end());
}

void IAPManager::settled(const std::string& orderId, SKPaymentQueue* queue,
                         const std::string& amount, bool reportWaiting) {
    // Transactions that waited for this answer, or for an acceptance of this order, were
    // tied to it: it is paid now.
    Wire wire = releaseWire(orderId);
    {
        std::lock_guard lock(mutex_);
        if (auto it = parked_.find(orderId); it != parked_.end()) {
            wire.waiting.insert(wire.waiting.end(), it->second.begin(), it->second.end());
            parked_.erase(it);
        }
    }
    for (const auto& waiting : wire.waiting) {
        log("PyxSDK finishing transaction " + waiting->transactionIdentifier + " of order " +
            orderId);
        finish(queue ? *queue : SKPaymentQueue::defaultQueue(), waiting);
    }
    if (reportWaiting && wire.liveWaiting && endPurchase(orderId)) {
        if (auto d = delegate()) d->purchaseWaitEnded();
        log("PyxSDK paid order_id == " + orderId + " total_amount == " + amount);
        if (auto d = delegate()) d->payISuccess(amount);
    }
}

void IAPManager::validateReceipt(const std::string& receipt, const std::string& orderId,
                                 const std::string& appId, const std::string& totalAmount,
                                 std::shared_ptr<SKPaymentTransaction> transaction,
                                 SKPaymentQueue* queue) {
    // The receipt goes out once what it was read from is on storage.
    whenStored([self = shared_from_this(), receipt, orderId, appId, totalAmount, transaction,
                queue] { self->send(receipt, orderId, appId, totalAmount, transaction, queue); });
}

void IAPManager::send(const std::string& receipt, const std::string& orderId,
                      const std::string& appId, const std::string& totalAmount,
                      const std::shared_ptr<SKPaymentTransaction>& transaction,
                      SKPaymentQueue* queue) {
    if (!claimWire(orderId, transaction, false)) {
        log("PyxSDK order " + orderId + " is on its way already; its answer settles this one too");
        return;
    }
    auto self = shared_from_this();
    PyxNetWork::validateReceipt(
        appId, orderId, receipt, totalAmount,
        [self, orderId, transaction, queue, totalAmount](const Json& reply,
                                                         const std::optional<Error>&) {
            log("PyxSDK validateReceipt:" + describe(reply));
            log("PyxSDK answer for order_id == " + orderId);
            const Json* code = jsonMember(reply, "code");
            if (!code || jsonIntValue(*code) != 200) {
                // Sent again later; what was sent or waited for this answer stays in the queue.
                self->park(orderId, self->releaseWire(orderId), transaction);
                return;
            }
            log("PyxSDK finishTransaction");
            bool removed = false;
            Json table = changeTables([&](Book& book) { removed = book.table.erase(orderId) > 0; });
            log("PyxSDK queue == " + (queue ? queue->description() : std::string("(null)")) +
                " transaction == " +
                (transaction ? transaction->description() : std::string("(null)")));
            // The transaction was sent for this order, which the backend now holds as paid:
            // finished once the entry's removal is on storage.
            const bool ours =
                queue && transaction && (removed || orderOfTransaction(*transaction) == orderId);
            whenStored([self, orderId, transaction, queue, totalAmount, ours, table] {
                if (ours) finish(*queue, transaction);
                log("PyxSDK validateDic == " + toJsonText(table) + " " + orderId);
                self->settled(orderId, queue, totalAmount, true);
            });
        });
}

void IAPManager::validateReceipt(std::shared_ptr<SKPaymentTransaction> transaction,
                                 SKPaymentQueue* queue) {
    const OptString receipt = getReceiptData();
    // An empty receipt file holds no purchase: sending it could only end in a refusal that
    // finishes the purchase with nothing stored to send again.
    if (!receipt || receipt->empty()) {
        fail("支付失败: receipt-data为空");
        return;
    }
    const std::string orderId = order_id();
    if (orderId.empty()) return;
    Json table = changeTables([&](Book& book) {
        if (book.table.contains(orderId) && book.table[orderId].is_object() && transaction)
            book.tie(orderId, *transaction, receipt);
        else if (book.table.contains(orderId) && book.table[orderId].is_object())
            book.table[orderId]["receiptBase64"] = *receipt;
    });
    log("PyxSDK validateDic == " + toJsonText(table));
    // The reply speaks for this order and amount, whatever purchase is current by then. The
    // receipt goes out once it is on storage with its order and the purchase's tie.
    const std::string amount = totalAmount();
    ProcessContext::current().userDefaults().whenDurable([self = shared_from_this(), transaction,
                                                          queue, orderId, amount,
                                                          receipt = *receipt](bool stored) {
        if (!stored)
            log("PyxSDK the receipt of order " + orderId + " could not be stored; sending it");
        self->sendLive(receipt, orderId, amount, stored, transaction, queue);
    });
}

void IAPManager::sendLive(const std::string& receipt, const std::string& orderId,
                          const std::string& amount, bool stored,
                          const std::shared_ptr<SKPaymentTransaction>& transaction,
                          SKPaymentQueue* queue) {
    if (!claimWire(orderId, transaction, true)) {
        log("PyxSDK order " + orderId + " is on its way already; its answer settles this purchase");
        return;
    }
    auto self = shared_from_this();
    PyxNetWork::validateReceipt(
        PyxConfig::sharedInstance()->appId(), orderId, receipt, amount,
        [self, transaction, queue, orderId, amount, stored](const Json& reply,
                                                            const std::optional<Error>&) {
            log("PyxSDK validateReceipt:" + describe(reply));
            log("PyxSDK answer for order_id == " + orderId);
            const Json* code = jsonMember(reply, "code");
            if (!code || jsonIntValue(*code) != 200) {
                const std::string reason = jsonString(reply, "reason").value_or("");
                log("PyxSDK 支付失败: " + reason);
                // Its receipt is stored with its order (written before the request went
                // out), which is sent again later: the purchase can leave the queue. A
                // receipt that could not be stored keeps it there.
                if (queue && stored) finish(*queue, transaction);
                self->park(orderId, self->releaseWire(orderId), stored ? nullptr : transaction);
                // The game hears of it on the main run loop, as of every other end. A newer
                // purchase under way keeps its order, and its player waits on.
                ProcessContext::current().mainLoop().async([self, orderId, reason] {
                    if (auto d = self->delegate(); self->endPurchase(orderId) && d)
                        d->purchaseWaitEnded();
                    if (auto d = self->delegate()) d->purchaseFailed("支付失败: " + reason);
                    if (auto d = self->delegate()) d->payIFail("支付失败: " + reason);
                });
                return;
            }
            log("PyxSDK finishTransaction");
            changeTables([&](Book& book) { book.table.erase(orderId); });
            // Finished once the entry's removal is on storage.
            whenStored([self, transaction, queue, orderId, amount] {
                if (queue) finish(*queue, transaction);
                const bool current = self->endPurchase(orderId);
                // The live purchase is reported here; nothing else waits to report it.
                self->settled(orderId, queue, amount, false);
                if (auto d = self->delegate(); current && d) d->purchaseWaitEnded();
                log("PyxSDK paid order_id == " + orderId + " total_amount == " + amount);
                if (auto d = self->delegate()) d->payISuccess(amount);
            });
        });
}

}  // namespace lomvex
