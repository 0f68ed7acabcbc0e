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
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

std::string entryField(const Json& entry, const char* key) { return jsonString(entry, key).value_or(""); }

// The amount a purchase pays, or "" when the transaction names no product (it may then pay
// any order).
std::string amountOf(const SKPaymentTransaction& transaction) {
    const std::string& product = transaction.payment.productIdentifier;
    return product.empty() ? std::string() : amountFromProductIdentifier(product);
}

bool fitsAmount(const Json& entry, const std::string& amount) {
    return entry.is_object() && (amount.empty() || entryField(entry, "total_amount") == amount);
}

// Whether some stored order could still be paid by `transaction`.
bool usableBy(const SKPaymentTransaction& transaction, const Json& table) {
    const std::string amount = amountOf(transaction);
    return std::any_of(table.begin(), table.end(), [&](const Json& entry) { return fitsAmount(entry, amount); });
}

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

void IAPManager::init() {
    SKPaymentQueue::defaultQueue().addTransactionObserver(weak_from_this());
    validateReceipt();
}

Json IAPManager::pendingTable() {
    Json table = ProcessContext::current().userDefaults().objectForKey(kPendingValidationKey);
    return table.is_object() ? table : Json::object();
}

Json IAPManager::changeTable(const std::function<void(Json& table)>& change) {
    auto& defaults = ProcessContext::current().userDefaults();
    Json result;
    defaults.mutate(kPendingValidationKey, [&](Json& table) {
        if (!table.is_object()) table = Json::object();
        change(table);
        result = table;
    });
    defaults.synchronize();
    return result;
}

Json IAPManager::changeTables(const std::function<void(Json& table, Json& transactions)>& change) {
    auto& defaults = ProcessContext::current().userDefaults();
    Json result;
    defaults.mutateValues([&](Json& values) {
        Json& table = values[kPendingValidationKey];
        Json& transactions = values[kTransactionOrdersKey];
        if (!table.is_object()) table = Json::object();
        if (!transactions.is_object()) transactions = Json::object();
        change(table, transactions);
        result = table;
        if (transactions.empty()) transactions = nullptr;
    });
    defaults.synchronize();
    return result;
}

std::string IAPManager::orderOfTransaction(const SKPaymentTransaction& transaction) {
    const Json map = ProcessContext::current().userDefaults().objectForKey(kTransactionOrdersKey);
    return transaction.transactionIdentifier.empty()
               ? std::string()
               : jsonString(map, transaction.transactionIdentifier.c_str()).value_or("");
}

void IAPManager::remember(const SKPaymentTransaction& transaction, const std::string& orderId, bool currentProduct) {
    // A payment still under way belongs to the current order: recorded, so that its end
    // reaches that order even after a restart.
    if (orderId.empty() || !currentProduct || transaction.transactionIdentifier.empty() ||
        orderOfTransaction(transaction) == orderId)
        return;
    changeTables([&](Json&, Json& transactions) { transactions[transaction.transactionIdentifier] = orderId; });
}

void IAPManager::finish(SKPaymentQueue& queue, const std::shared_ptr<SKPaymentTransaction>& transaction) {
    queue.finishTransaction(transaction);
    if (!transaction || orderOfTransaction(*transaction).empty()) return;
    // A finished transaction is never delivered again: forgetting it need not be flushed.
    ProcessContext::current().userDefaults().mutate(kTransactionOrdersKey, [&](Json& map) {
        if (map.is_object()) map.erase(transaction->transactionIdentifier);
        if (map.is_object() && map.empty()) map = nullptr;
    });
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
void IAPManager::resetParams() { setOrder_id(std::string()); }

void IAPManager::fail(const std::string& message) {
    hideHUD();
    showToast(message);
    resetParams();
    if (auto d = delegate()) d->payIFail(message);
}

void IAPManager::fetchProducts(const std::set<std::string>& identifiers) {
    showHUD();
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

void IAPManager::productsRequestDidReceiveResponse(SKProductsRequest& request, const std::vector<SKProduct>& products) {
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
    changeTable([&](Json& table) { table[orderId] = entry; });
    SKPaymentQueue::defaultQueue().addPayment(SKPayment::paymentWithProduct(*found));
}

void IAPManager::showHUD() {
    auto self = shared_from_this();
    ProcessContext::current().mainLoop().async([self] {
        auto host = findHostViewController(ProcessContext::current().application());
        if (!host) return;
        std::shared_ptr<ZJProgressHUDView> previous;
        {
            std::lock_guard lock(self->mutex_);
            previous = self->hud_;
        }
        // One loading HUD at a time: one that a newer purchase replaces would stay forever.
        if (previous && previous->superview()) previous->hide();
        auto hud = ZJProgressHUDView::showAddedToView(host->view());
        hud->setMode(1);
        hud->textLabel()->setText(std::string("Loading..."));
        std::lock_guard lock(self->mutex_);
        self->hud_ = hud;
    });
}

void IAPManager::hideHUD() {
    auto self = shared_from_this();
    ProcessContext::current().mainLoop().async([self] {
        std::shared_ptr<ZJProgressHUDView> hud;
        {
            std::lock_guard lock(self->mutex_);
            hud = self->hud_;
        }
        if (hud) hud->hide();
    });
}

void IAPManager::showToast(const std::string& message) {
    auto self = shared_from_this();
    ProcessContext::current().mainLoop().async([self, message] {
        auto host = findHostViewController(ProcessContext::current().application());
        if (!host) return;
        auto hud = ZJProgressHUDView::showAddedToView(host->view());
        hud->setMode(3);
        hud->textLabel()->setText(message);
        hud->hideAfterDelay(2.0);
        std::lock_guard lock(self->mutex_);
        self->hud2_ = hud;
    });
}

void IAPManager::hideToast() {
    auto self = shared_from_this();
    ProcessContext::current().mainLoop().async([self] {
        std::shared_ptr<ZJProgressHUDView> hud;
        {
            std::lock_guard lock(self->mutex_);
            hud = self->hud2_;
        }
        if (hud) hud->hide();
    });
}

OptString IAPManager::getReceiptData() const {
    const std::string path = appStoreReceiptPath();
    if (path.empty()) return std::nullopt;
    auto bytes = readFile(path);
    if (!bytes) return std::nullopt;
    std::string out(4 * ((bytes->size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes->data()), int(bytes->size()));
    out.resize(written > 0 ? size_t(written) : 0);
    return out;
}

void IAPManager::updatedTransactions(SKPaymentQueue& queue,
                                     const std::vector<std::shared_ptr<SKPaymentTransaction>>& transactions) {
    log("PyxSDK paymentQueue");
    for (const auto& transaction : transactions) {
        log("PyxSDK transaction: " + transaction->description());
        std::string orderId, identifier, live;
        {
            std::lock_guard lock(mutex_);
            orderId = orderId_;
            identifier = productIdentifier_;
            live = liveOrder_;
        }
        // Whether the transaction can be the current order's purchase (a transaction that
        // names no product is taken to be).
        const std::string& product = transaction->payment.productIdentifier;
        const bool currentProduct = product.empty() || product == identifier;
        switch (transaction->transactionState) {
            case SKPaymentTransactionStatePurchasing:
                log("PyxSDK 支付中...");
                remember(*transaction, orderId, currentProduct);
                break;
            case SKPaymentTransactionStatePurchased: {
                if (orderId.empty()) {
                    log("PyxSDK SKPaymentTransactionStatePurchased no order_id");
                    purchasedWithoutOrder(transaction, queue, orderId);
                    break;
                }
                log("PyxSDK SKPaymentTransactionStatePurchased order_id");
                // A purchase recorded for another order (its payment waited for approval) is
                // that order's, whatever is current now.
                const std::string known = orderOfTransaction(*transaction);
                if (currentProduct && live != orderId && (known.empty() || known == orderId) &&
                    pendingTable().contains(orderId)) {
                    validateReceipt(transaction, &queue);
                    break;
                }
                log("PyxSDK transaction " + transaction->transactionIdentifier + " is not the purchase of order " +
                    orderId);
                purchasedWithoutOrder(transaction, queue, orderId);
                break;
            }
            case SKPaymentTransactionStateFailed: {
                const std::string reason = transaction->error ? transaction->error->description : "";
                log("PyxSDK 支付失败: " + reason);
                if (!orderId.empty() && !currentProduct) {
                    // Another purchase's failure: the current one goes on.
                    log("PyxSDK transaction " + transaction->transactionIdentifier + " is not the purchase of order " +
                        orderId);
                    finish(queue, transaction);
                    break;
                }
                // The order the payment was for: the current one, or, for a payment of an
                // earlier run, the one it was recorded for when the store first reported it.
                const std::string own = orderId.empty() ? orderOfTransaction(*transaction) : orderId;
                Json table = changeTable([&](Json& t) {
                    if (own.empty() || !t.contains(own)) return;
                    // An order that already holds a receipt was paid: a failure cannot undo that.
                    if (!entryField(t[own], "receiptBase64").empty()) return;
                    log("PyxSDK removeObjectForKey == " + own);
                    t.erase(own);
                });
                log("PyxSDK validateDic == " + toJsonText(table));
                finish(queue, transaction);
                fail("支付失败: " + reason);
                break;
            }
            case SKPaymentTransactionStateRestored:
                finish(queue, transaction);
                break;
            case SKPaymentTransactionStateDeferred:
                // Waiting for someone's approval, which may take days: the game must not stay
                // behind the loading HUD. The order stays current.
                log("PyxSDK 支付等待批准");
                remember(*transaction, orderId, currentProduct);
                hideHUD();
                break;
            default:
                break;
        }
    }
}

void IAPManager::purchasedWithoutOrder(const std::shared_ptr<SKPaymentTransaction>& transaction, SKPaymentQueue& queue,
                                       const std::string& current) {
    // A purchase that a live validation sent for an order belongs to that order.
    if (const std::string known = orderOfTransaction(*transaction); !known.empty()) {
        const Json table = pendingTable();
        const Json* entry = jsonMember(table, known.c_str());
        if (!entry) {
            log("PyxSDK transaction " + transaction->transactionIdentifier + " was for order " + known +
                ", which is settled; finishing it");
            finish(queue, transaction);
            return;
        }
        std::string stored = entryField(*entry, "receiptBase64");
        const std::string appId = entryField(*entry, "app_id"), total = entryField(*entry, "total_amount");
        if (stored.empty()) {
            // Its payment was waiting (for approval): the purchase's receipt goes to its order.
            const OptString receipt = getReceiptData();
            if (receipt && !receipt->empty()) {
                changeTable([&](Json& t) {
                    if (t.contains(known) && t[known].is_object()) t[known]["receiptBase64"] = *receipt;
                });
                stored = *receipt;
            }
        }
        if (!stored.empty() && !appId.empty() && !total.empty()) {
            log("PyxSDK sending order " + known + " again with its transaction " + transaction->transactionIdentifier);
            validateReceipt(stored, known, appId, total, transaction, &queue);
            return;
        }
    }
    // A purchase pays an order of its own product; the amount tells the stored orders'
    // products apart.
    const std::string amount = amountOf(*transaction);
    // Every entry still without a receipt gets this one; they are sent once the table holds
    // the receipts.
    const OptString receipt = getReceiptData();
    struct Send {
        std::string orderId, appId, amount;
    };
    std::vector<Send> sends, refused;
    bool anyFits = false;
    changeTables([&](Json& table, Json& transactions) {
        anyFits = usableBy(*transaction, table);
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (it.key() == current || !fitsAmount(it.value(), amount)) continue;
            Send send{it.key(), entryField(it.value(), "app_id"), entryField(it.value(), "total_amount")};
            if (!entryField(it.value(), "receiptBase64").empty()) {
                refused.push_back(send);
                continue;
            }
            it.value()["receiptBase64"] = receipt.value_or("");
            sends.push_back(send);
        }
        // A purchase that goes to one order only belongs to it from now on.
        const std::vector<Send>& targets = sends.empty() ? refused : sends;
        if (targets.size() == 1 && receipt && !receipt->empty() && !transaction->transactionIdentifier.empty())
            transactions[transaction->transactionIdentifier] = targets[0].orderId;
    });
    if (!anyFits) {
        log("PyxSDK no stored order can use transaction " + transaction->transactionIdentifier + "; finishing it");
        finish(queue, transaction);
        return;
    }
    if (sends.empty() && receipt && !receipt->empty()) {
        // Every order of its amount holds a receipt that was not accepted (another purchase's
        // receipt reached it first): this purchase is offered to them, their stored receipts
        // kept as they are.
        for (const auto& send : refused) {
            log("PyxSDK offering transaction " + transaction->transactionIdentifier + " to order " + send.orderId);
            if (!send.appId.empty() && !send.amount.empty())
                validateReceipt(*receipt, send.orderId, send.appId, send.amount, transaction, &queue);
        }
        return;
    }
    for (const auto& send : sends) {
        log(std::string("PyxSDK receiptBase64") + (receipt && !receipt->empty() ? "不为空" : "为空") +
            " app_id == " + send.appId + " total_amount = " + send.amount);
        if (receipt && !receipt->empty() && !send.appId.empty() && !send.amount.empty())
            validateReceipt(*receipt, send.orderId, send.appId, send.amount, transaction, &queue);
    }
}

void IAPManager::validateReceipt() {
    const Json table = pendingTable();
    log("PyxSDK validateDic == " + toJsonText(table));
    for (auto it = table.begin(); it != table.end(); ++it) {
        const std::string receipt = entryField(it.value(), "receiptBase64");
        const std::string appId = entryField(it.value(), "app_id");
        const std::string amount = entryField(it.value(), "total_amount");
        log(std::string("PyxSDK receiptBase64") + (receipt.empty() ? "为空" : "不为空") + " app_id == " + appId +
            " total_amount = " + amount);
        if (!receipt.empty() && !appId.empty() && !amount.empty())
            validateReceipt(receipt, it.key(), appId, amount, nullptr, nullptr);
    }
}

void IAPManager::validateReceipt(const std::string& receipt, const std::string& orderId, const std::string& appId,
                                 const std::string& totalAmount, std::shared_ptr<SKPaymentTransaction> transaction,
                                 SKPaymentQueue* queue) {
    PyxNetWork::validateReceipt(appId, orderId, receipt, totalAmount,
                                [orderId, transaction, queue](const Json& reply, const std::optional<Error>&) {
                                    log("PyxSDK validateReceipt:" + describe(reply));
                                    const Json* code = jsonMember(reply, "code");
                                    if (!code || jsonIntValue(*code) != 200) return;
                                    log("PyxSDK finishTransaction");
                                    bool removed = false;
                                    Json table = changeTable([&](Json& t) { removed = t.erase(orderId) > 0; });
                                    if (removed) {
                                        log("PyxSDK queue == " +
                                            (queue ? queue->description() : std::string("(null)")) +
                                            " transaction == " +
                                            (transaction ? transaction->description() : std::string("(null)")));
                                        if (queue && transaction) finish(*queue, transaction);
                                    }
                                    log("PyxSDK validateDic == " + toJsonText(table) + " " + orderId);
                                    // Another reply already settled this order; when no stored order
                                    // is left that the purchase could pay, nothing can use it any more.
                                    if (!removed && queue && transaction && orderOfTransaction(*transaction) == orderId) {
                                        log("PyxSDK order " + orderId + " was settled already; finishing its transaction " +
                                            transaction->transactionIdentifier);
                                        finish(*queue, transaction);
                                    } else if (!removed && queue && transaction && !usableBy(*transaction, table)) {
                                        log("PyxSDK no stored order can use transaction " +
                                            transaction->transactionIdentifier + "; finishing it");
                                        finish(*queue, transaction);
                                    }
                                });
}

void IAPManager::validateReceipt(std::shared_ptr<SKPaymentTransaction> transaction, SKPaymentQueue* queue) {
    const OptString receipt = getReceiptData();
    if (!receipt) {
        fail("支付失败: receipt-data为空");
        return;
    }
    const std::string orderId = order_id();
    if (orderId.empty()) return;
    Json table = changeTables([&](Json& t, Json& transactions) {
        if (t.contains(orderId) && t[orderId].is_object()) t[orderId]["receiptBase64"] = *receipt;
        if (transaction && !transaction->transactionIdentifier.empty())
            transactions[transaction->transactionIdentifier] = orderId;
    });
    log("PyxSDK validateDic == " + toJsonText(table));
    // The reply speaks for this order and amount, whatever purchase is current by then.
    const std::string amount = totalAmount();
    {
        std::lock_guard lock(mutex_);
        liveOrder_ = orderId;
    }
    auto self = shared_from_this();
    PyxNetWork::validateReceipt(
        PyxConfig::sharedInstance()->appId(), orderId, *receipt, amount,
        [self, transaction, queue, orderId, amount](const Json& reply, const std::optional<Error>&) {
            log("PyxSDK validateReceipt:" + describe(reply));
            // Ends the purchase when it is still the current one; a newer purchase under
            // way keeps its order and its HUD.
            auto endPurchase = [&] {
                std::lock_guard lock(self->mutex_);
                if (self->liveOrder_ == orderId) self->liveOrder_.clear();
                if (self->orderId_ != orderId) return false;
                self->orderId_.clear();
                return true;
            };
            const Json* code = jsonMember(reply, "code");
            if (!code || jsonIntValue(*code) != 200) {
                const std::string reason = jsonString(reply, "reason").value_or("");
                log("PyxSDK 支付失败: " + reason);
                if (queue) finish(*queue, transaction);
                // The entry keeps its receipt and is sent again later.
                if (endPurchase()) self->hideHUD();
                self->showToast("支付失败: " + reason);
                if (auto d = self->delegate()) d->payIFail("支付失败: " + reason);
                return;
            }
            log("PyxSDK finishTransaction");
            changeTable([&](Json& t) { t.erase(orderId); });
            if (queue) finish(*queue, transaction);
            if (endPurchase()) self->hideHUD();
            log("PyxSDK paid order_id == " + orderId);
            if (auto d = self->delegate()) d->payISuccess(amount);
        });
}

}  // namespace lomvex
