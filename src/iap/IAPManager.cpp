#include "iap/IAPManager.h"

#include "lomvex/Log.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/JsonUtil.h"

namespace lomvex {

namespace ps = payment_state;

namespace {

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// What the game hears when an order cannot be stored (a full or broken disk): no payment.
constexpr const char* kNotStoredFailure = "支付失败: the order could not be stored on this device";

void logEntry(const PendingEntry& entry) {
    log(std::string("PyxSDK receiptBase64") + (entry.receipt.empty() ? "为空" : "不为空") +
        " app_id == " + entry.appId + " total_amount = " + entry.totalAmount);
}

}  // namespace

std::string amountFromProductIdentifier(const std::string& identifier) {
    std::string amount = identifier;
    replaceAll(amount, kProductIdentifierPrefix, "");
    replaceAll(amount, ".repeat", "");
    return amount;
}

IAPManager::IAPManager(PurchaseEnvironment environment)
    : environment_(std::move(environment)),
      book_(environment_.storage),
      session_(environment_.store),
      sender_(environment_.backend, [this](ReceiptAnswer answer) { answered(std::move(answer)); }) {
}

std::shared_ptr<IAPManager> IAPManager::shared() {
    auto manager = ProcessContext::current().singleton<IAPManager>(
        [] { return std::make_shared<IAPManager>(platformPurchaseEnvironment()); });
    // Started once, outside the singleton lock: starting touches other shared objects.
    if (!manager->started_.load()) manager->start();
    return manager;
}

std::shared_ptr<IAPManager> IAPManager::shared(std::weak_ptr<IAPManagerDelegate> delegate) {
    ProcessContext::current()
        .singleton<IAPManager>(
            [] { return std::make_shared<IAPManager>(platformPurchaseEnvironment()); })
        ->setDelegate(std::move(delegate));
    return shared();
}

void IAPManager::start() {
    if (started_.exchange(true)) return;
    environment_.store->observe(weak_from_this());
    if (environment_.loop->isCurrent()) {
        tellUntold();
        validateReceipt();
    } else {
        environment_.loop->post("re-send", [self = shared_from_this()] {
            self->tellUntold();
            self->validateReceipt();
        });
    }
}

bool IAPManager::onLoop(std::function<void()> again) {
    if (environment_.loop->isCurrent()) return true;
    environment_.loop->post("call", std::move(again));
    return false;
}

Json IAPManager::pendingTable() {
    Json table = ProcessContext::current().userDefaults().objectForKey(kPendingValidationKey);
    return table.is_object() ? table : Json::object();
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
    return session_.totalAmount();
}
void IAPManager::setGameOrder(const std::string& orderId, const std::string& cpOrderId) {
    if (orderId.empty()) return;
    std::lock_guard lock(mutex_);
    gameOrders_[orderId] = cpOrderId;
}

void IAPManager::report(const std::string& orderId, PaymentResult::Outcome outcome,
                        const std::string& message, const std::string& product,
                        const std::string& cpOrderId) {
    PaymentResult result;
    result.orderId = orderId;
    result.outcome = outcome;
    result.message = message;
    if (!orderId.empty()) {
        if (result.terminal()) {
            if (!toldEnd_.insert(orderId).second) return;
        } else if (toldEnd_.count(orderId) || (outcome == PaymentResult::Outcome::Waiting &&
                                               !toldWaiting_.insert(orderId).second)) {
            return;
        }
    }
    book_.read([&](const BookPage& page) {
        result.product = page.product(orderId);
        result.cpOrderID = page.gameOrder(orderId);
    });
    {
        std::lock_guard lock(mutex_);
        if (auto it = gameOrders_.find(orderId); it != gameOrders_.end()) {
            if (result.cpOrderID.empty()) result.cpOrderID = it->second;
            if (result.terminal()) gameOrders_.erase(it);
        }
    }
    if (result.product.empty()) result.product = product;
    if (result.cpOrderID.empty()) result.cpOrderID = cpOrderId;
    if (!result.product.empty()) result.amount = amountFromProductIdentifier(result.product);
    log(std::string("PyxSDK payment result: order ") + orderId + " " + paymentOutcomeName(outcome) +
        (message.empty() ? "" : ": " + message));
    if (auto d = delegate()) d->paymentResult(result);
}

void IAPManager::tellUntold() {
    const auto untold = book_.read([](const BookPage& page) { return page.paidUntold(); });
    for (const auto& orderId : untold) {
        report(orderId, PaymentResult::Outcome::PaidLater);
        book_.change([&](BookPage& page) { page.told(orderId); });
    }
}

void IAPManager::resetParams() {
    setOrder_id(std::string());
}

bool IAPManager::endPurchase(const std::string& orderId) {
    std::lock_guard lock(mutex_);
    if (orderId_ != orderId) return false;
    orderId_.clear();
    return true;
}

void IAPManager::fail(const std::string& message, bool tell) {
    const std::string orderId = order_id();
    if (auto d = delegate()) {
        d->purchaseWaitEnded();
        d->purchaseFailed(message);
    }
    resetParams();
    if (auto d = delegate()) d->payIFail(message);
    // Ended before its payment was added: the product is the one it was to buy.
    if (tell)
        report(orderId, PaymentResult::Outcome::Failed, message, session_.productIdentifier());
}

std::string IAPManager::describe() const {
    std::string text = "order " + order_id() + ";";
    for (const auto& o : addedThisLife_) text += "added " + o + ";";
    for (const auto& o : paidThisLife_) text += "paid " + o + ";";
    for (const auto& o : failuresThisLife_) text += "failure " + o + ";";
    for (const auto& o : toldPaid_) text += "told " + o + ";";
    for (const auto& o : toldSuccess_) text += "success " + o + ";";
    for (const auto& [product, held] : heldPaid_)
        for (const auto& t : held) text += "held " + t->transactionIdentifier + ";";
    return text + session_.describe() + sender_.describe();
}

// ---------------------------------------------------------------------------------------
// Starting a purchase.

void IAPManager::fetchProducts(const std::set<std::string>& identifiers) {
    if (!onLoop([self = shared_from_this(), identifiers] { self->fetchProducts(identifiers); }))
        return;
    if (auto d = delegate()) d->purchaseWaiting();
    if (!session_.canMakePayments()) {
        fail("设备系统异常");
        return;
    }
    if (identifiers.empty()) {
        fail("商品不存在");
        return;
    }
    session_.lookUp(identifiers, [weak = weak_from_this()](SKProductsRequest& request,
                                                           std::vector<SKProduct> products,
                                                           std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error)
            self->requestDidFailWithError(request, *error);
        else
            self->productsRequestDidReceiveResponse(request, products);
    });
}

void IAPManager::productsRequestDidReceiveResponse(SKProductsRequest& request,
                                                   const std::vector<SKProduct>& products) {
    if (!session_.latest(request)) {
        // A newer purchase replaced this request: only the last one's answer buys.
        log("PyxSDK products answer of a replaced request dropped");
        return;
    }
    session_.setProducts(products);
    purchaseProduct(session_.productIdentifier());
}

void IAPManager::requestDidFailWithError(SKProductsRequest& request, const Error& error) {
    if (!session_.latest(request)) {
        log("PyxSDK products failure of a replaced request dropped: " + error.description);
        return;
    }
    session_.setProducts({});
    // The store could not be asked: for the player this is the product not being there.
    log("PyxSDK products request failed: " + error.description);
    fail("商品不存在");
}

void IAPManager::purchaseProduct(const std::string& identifier) {
    const std::optional<SKProduct> found = session_.product(identifier);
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
    // An order stored by an earlier life whose payment surely never reached the store is
    // paid now; any other order the book holds has its payment already.
    if (book_.read([&](const BookPage& page) {
            const std::string s = page.state(orderId);
            if (s == ps::kStored && page.pending(orderId) && !addedThisLife_.count(orderId))
                return false;
            return page.pending(orderId) || s == ps::kPaid || page.endedByGuess(orderId);
        }) ||
        book_.paidLongAgo(orderId)) {
        postedAgain(orderId);
        return;
    }
    // A purchase of this product that no order could use is still in the queue: it pays
    // this order instead of charging the player again.
    auto leftover = session_.takeLeftover(identifier);
    addedThisLife_.insert(orderId);
    // A new attempt at an order whose payment ended (the page posted it again): it ends in a
    // result of its own.
    toldEnd_.erase(orderId);
    toldWaiting_.erase(orderId);
    const PendingEntry entry{environment_.appId().value_or(""), session_.totalAmount(), ""};
    int64_t number = 0;  // this payment's, among the records
    std::string cpOrderId;
    {
        std::lock_guard lock(mutex_);
        if (auto it = gameOrders_.find(orderId); it != gameOrders_.end()) cpOrderId = it->second;
    }
    book_.change([&](BookPage& page) {
        number = page.add(orderId, identifier, entry);
        page.setGameOrder(orderId, cpOrderId);
    });
    if (leftover) {
        log("PyxSDK transaction " + leftover->transactionIdentifier + " of " + identifier +
            ", which no order could use, pays order " + orderId);
        validateReceipt(leftover, nullptr);
        return;
    }
    // The payment is added once its entry is on storage: a charge is never made for an
    // order that a crash could make the SDK forget. When it cannot be stored, nothing is
    // charged: the order ends as failed. Then the record says "added" on storage before
    // the payment goes to the store, so that an order whose record still says "stored"
    // surely has no payment (it ranks last when a purchase that lost its fields is matched).
    SKPayment payment = SKPayment::paymentWithProduct(*found);
    payment.applicationUsername = orderId;
    const std::string step = orderId + "#" + std::to_string(number);
    // Each step is for this payment's record only: the same order bought again meanwhile
    // has a record of its own.
    const auto ours = [orderId, number](const BookPage& page, const char* state) {
        return page.state(orderId) == state && page.pending(orderId) && page.age(orderId) == number;
    };
    book_.whenDurable("store " + step, [self = shared_from_this(), payment, ours,
                                        step](bool stored) {
        const std::string& orderId = payment.applicationUsername;
        const bool still =
            self->book_.read([&](const BookPage& page) { return ours(page, ps::kStored); });
        if (stored) {
            if (!still) {
                log("PyxSDK order " + orderId +
                    " was bought again meanwhile; that payment goes on");
                return;
            }
            self->book_.change([&](BookPage& page) { page.setState(orderId, ps::kAdded); });
            self->whenSurelyStored("pay " + step, [self, payment, ours] {
                if (self->book_.read([&](const BookPage& page) { return ours(page, ps::kAdded); }))
                    self->session_.addPayment(payment);
            });
            return;
        }
        log("PyxSDK order " + orderId + " could not be stored; no payment is added");
        if (!still) return;
        self->book_.change([&](BookPage& page) { page.remove(orderId); });
        if (self->order_id() == orderId) {
            self->fail(kNotStoredFailure);
        } else {
            if (auto d = self->delegate()) d->payIFail(kNotStoredFailure);
            self->report(orderId, PaymentResult::Outcome::Failed, kNotStoredFailure);
        }
    });
}

void IAPManager::postedAgain(const std::string& orderId) {
    auto [entry, state] = book_.read([&](const BookPage& page) {
        return std::make_pair(page.entry(orderId), page.state(orderId));
    });
    if (state.empty() && !entry && book_.paidLongAgo(orderId)) state = ps::kPaid;
    if (entry) entry = withAppId(orderId, *entry);
    if (state == ps::kPaid || state == ps::kFailed || state == ps::kEnded) {
        log("PyxSDK order " + orderId + " was posted again; " +
            (state == ps::kPaid ? "it is paid already" : "its payment's outcome is not known") +
            ", so no second payment is added");
        if (endPurchase(orderId))
            if (auto d = delegate()) d->purchaseWaitEnded();
        return;
    }
    if (entry && entry->sendable()) {
        // Its purchase is on storage with it: the receipt goes out again, and the player
        // hears its answer.
        log("PyxSDK order " + orderId +
            " was posted again; its stored receipt is sent again instead of a second payment");
        book_.whenDurable(
            "send again " + orderId + " " + entry->receipt,
            [self = shared_from_this(), orderId, e = *entry](bool) {
                self->send({orderId, e.receipt, e.appId, e.totalAmount, nullptr, true, true});
            });
        return;
    }
    log("PyxSDK order " + orderId +
        " was posted again; it has a payment already, so no second one is added");
    // The store's report of a payment this life added ends the player's wait; otherwise the
    // wait ends now and the payment's outcome comes as it comes.
    if ((state == ps::kStored || state == ps::kAdded || state == ps::kPurchasing) &&
        addedThisLife_.count(orderId))
        return;
    if (endPurchase(orderId))
        if (auto d = delegate()) d->purchaseWaitEnded();
}

// ---------------------------------------------------------------------------------------
// The store's reports.

OptString IAPManager::getReceiptData() {
    return session_.receipt();
}

void IAPManager::updatedTransactions(
    SKPaymentQueue&, const std::vector<std::shared_ptr<SKPaymentTransaction>>& transactions) {
    log("PyxSDK paymentQueue");
    for (const auto& transaction : transactions) {
        log("PyxSDK transaction: " + transaction->description());
        switch (transaction->transactionState) {
            case SKPaymentTransactionStatePurchasing:
                log("PyxSDK 支付中...");
                paymentUnderWay(*transaction, ps::kPurchasing);
                break;
            case SKPaymentTransactionStatePurchased:
                log(order_id().empty() ? "PyxSDK SKPaymentTransactionStatePurchased no order_id"
                                       : "PyxSDK SKPaymentTransactionStatePurchased order_id");
                purchased(transaction);
                break;
            case SKPaymentTransactionStateFailed:
                failed(transaction);
                break;
            case SKPaymentTransactionStateRestored:
                finish(transaction);
                break;
            case SKPaymentTransactionStateDeferred: {
                // Waiting for someone's approval, which may take days: the player's wait
                // ends. The order stays current.
                log("PyxSDK 支付等待批准");
                const std::string current = order_id();
                const std::string own = paymentUnderWay(*transaction, ps::kDeferred);
                if (own == current || current.empty())
                    if (auto d = delegate()) d->purchaseWaitEnded();
                if (!own.empty()) report(own, PaymentResult::Outcome::Waiting);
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
    const bool changes = book_.read([&](const BookPage& page) {
        return page.open(orderId) && page.state(orderId) != state &&
               page.product(orderId) == transaction.payment.productIdentifier;
    });
    if (changes) book_.change([&](BookPage& page) { page.setState(orderId, state); });
    return orderId;
}

void IAPManager::purchased(const std::shared_ptr<SKPaymentTransaction>& transaction) {
    const std::string current = order_id();
    const std::string& product = transaction->payment.productIdentifier;
    const std::string& own = transaction->payment.applicationUsername;
    // The live purchase: the current order's own payment, bought in this life.
    if (!current.empty() && own == current && addedThisLife_.count(current) &&
        book_.read([&](const BookPage& page) {
            return page.open(current) && page.product(current) == product;
        })) {
        validateReceipt(transaction, nullptr);
        return;
    }
    const OptString receipt = session_.receipt();
    enum class Fate { Send, Settled, Leftover } fate = Fate::Leftover;
    std::string orderId, corrected;
    std::optional<PendingEntry> entry;
    book_.change([&](BookPage& page) {
        if (!own.empty() && page.endedByGuess(own) &&
            page.tiedOrder(transaction->transactionIdentifier).empty()) {
            // A failure that did not name its order ended this one, whose purchase this is:
            // the order comes back, and that failure was the oldest other order's waiting.
            corrected = page.waitingFor(product, addedThisLife_, own);
            page.reopen(
                own, product,
                {environment_.appId().value_or(""), amountFromProductIdentifier(product), ""});
            if (!corrected.empty()) {
                page.failed(corrected, product);
                page.markMatched(corrected);
                page.setState(corrected, ps::kEnded);
            }
        }
        orderId = page.orderForPurchase(*transaction, addedThisLife_);
        if (orderId.empty()) return;
        if (!page.pending(orderId)) {
            // Tied to an order the backend accepted already.
            fate = Fate::Settled;
            return;
        }
        fate = Fate::Send;
        const auto stored = page.entry(orderId);
        page.tie(orderId, *transaction, receipt,
                 stored && receipt && holdsMore(*receipt, stored->receipt));
        entry = page.entry(orderId);
    });
    if (!corrected.empty())
        log("PyxSDK order " + own +
            "'s purchase came after a failure ended it: that failure was order " + corrected +
            "'s");
    if (fate == Fate::Settled) {
        // The answer came, the finishing did not: nothing is left to do but finish it.
        log("PyxSDK transaction " + transaction->transactionIdentifier + " paid order " + orderId +
            " already; finishing it");
        // Finished only once the order's end is on storage: a purchase that left the queue
        // while its order still read as open could be taken for a later one.
        whenSurelyStored(
            "finish " + transaction->transactionIdentifier,
            [self = shared_from_this(), transaction] { self->finishPaid(transaction); });
        return;
    }
    if (fate == Fate::Leftover) {
        // Charged and not yet delivered: never finished before an order has it. It waits,
        // unfinished, for the next order of its product.
        log("PyxSDK no order of " + product + " waits for transaction " +
            transaction->transactionIdentifier +
            "; it stays in the queue for the next order of that product");
        session_.keepLeftover(transaction);
        return;
    }
    const PendingEntry e = withAppId(orderId, entry.value_or(PendingEntry{}));
    logEntry(e);
    if (!e.sendable()) {
        log("PyxSDK transaction " + transaction->transactionIdentifier + " of order " + orderId +
            " cannot be sent now; it stays in the queue");
        // Finished once a sending of its order is accepted.
        sender_.park(orderId, {transaction});
        return;
    }
    log("PyxSDK sending order " + orderId + " with its transaction " +
        transaction->transactionIdentifier);
    book_.whenDurable(
        "send " + orderId + " " + e.receipt + " " + transaction->transactionIdentifier,
        [self = shared_from_this(), orderId, e, transaction](bool stored) {
            self->send({orderId, e.receipt, e.appId, e.totalAmount, transaction, stored, false});
        });
}

void IAPManager::failed(const std::shared_ptr<SKPaymentTransaction>& transaction) {
    const std::string reason = transaction->error ? transaction->error->description : "";
    log("PyxSDK 支付失败: " + reason);
    const std::string current = order_id();
    // The failure ends its own payment's order, and no other; an order that holds a
    // receipt is never ended by a failure (its purchase is on storage with it).
    BookPage::FailureMatch match;
    std::string before;  // the ended order's payment state before the failure
    std::string cpOrderId;
    const Json table = book_.change([&](BookPage& page) {
        match = page.matchFailure(*transaction, addedThisLife_, failuresThisLife_);
        if (!match.paidInstead.empty()) page.paid(match.paidInstead);
        if (!match.resolved.empty()) page.forgetRecord(match.resolved);
        if (match.ended.empty()) return;
        if (const auto e = page.entry(match.ended); e && !e->receipt.empty()) {
            match.cameAgain = match.ended;
            match.ended.clear();
            return;
        }
        before = page.state(match.ended);
        cpOrderId = page.gameOrder(match.ended);
        page.failed(match.ended, transaction->payment.productIdentifier);
        if (match.matched) page.markMatched(match.ended);
    });
    // How the game hears of it: the store's code for a payment the player cancelled; a
    // payment that waited for an approval was declined. A failure matched to its order by
    // its product only is not told: a later purchase may still show it was another's.
    PaymentResult::Outcome outcome = PaymentResult::Outcome::Failed;
    if (before == ps::kDeferred)
        outcome = PaymentResult::Outcome::Declined;
    else if (transaction->error && transaction->error->code == kSKErrorPaymentCancelled)
        outcome = PaymentResult::Outcome::Cancelled;
    // Told now: the page may post the order again before the end is on storage, and that
    // new attempt ends in a result of its own.
    if (!match.ended.empty() && !match.matched)
        report(match.ended, outcome, "支付失败: " + reason, transaction->payment.productIdentifier,
               cpOrderId);
    const std::string ended = match.ended, seen = match.cameAgain, paidInstead = match.paidInstead;
    if (!paidInstead.empty())
        log("PyxSDK the purchase that paid order " + seen + " was order " + paidInstead +
            "'s (order " + seen + "'s own payment failed); order " + paidInstead + " is over");
    if (!ended.empty()) failuresThisLife_.insert(ended);
    if (!seen.empty()) failuresThisLife_.insert(seen);
    if (!ended.empty()) log("PyxSDK removeObjectForKey == " + ended);
    if (!seen.empty()) log("PyxSDK the failure of order " + seen + "'s payment came again");
    log("PyxSDK validateDic == " + toJsonText(table));
    // The transaction is finished once the order's end is on storage, and its record's
    // erase after it: a failure that comes again finds its record only while its
    // transaction is unfinished. When the end cannot be stored, the failure stays in the
    // queue and comes again at the next start.
    book_.whenDurable(
        "failure " + transaction->description() + " ended " + ended + " seen " + seen +
            " current " + current + " " + reason,
        [self = shared_from_this(), transaction, ended, seen, current, reason](bool stored) {
            if (!stored) {
                log("PyxSDK the end of the failed payment could not be stored; it stays in the "
                    "queue");
            } else {
                const std::string& done = ended.empty() ? seen : ended;
                const bool recorded = !done.empty() && self->book_.read([&](const BookPage& page) {
                    return page.state(done) == ps::kFailed;
                });
                if (recorded) {
                    // A record matched by its product stays, as ended, so that its own
                    // payment's outcome can still correct the guess.
                    self->book_.change([&](BookPage& page) {
                        if (page.endedByGuess(done))
                            page.setState(done, ps::kEnded);
                        else
                            page.forgetRecord(done);
                    });
                    self->book_.whenDurable("forget failure " + transaction->description(),
                                            [self, transaction](bool erased) {
                                                if (erased)
                                                    self->finish(transaction);
                                                else
                                                    log("PyxSDK the failed payment's record could "
                                                        "not be erased; it stays in the queue");
                                            });
                } else {
                    self->finish(transaction);
                }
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
                self->fail("支付失败: " + reason, false);
                return;
            }
            // Another order's payment: the current purchase goes on.
            log("PyxSDK the failed payment is not order " + current + "'s; it goes on");
        });
}

bool IAPManager::holdsMore(const std::string& newer, const std::string& older) {
    if (newer.empty() || older.empty() || newer == older) return false;
    const auto a = session_.store().receiptTransactions(newer),
               b = session_.store().receiptTransactions(older);
    return a && b && a->size() > b->size() &&
           std::includes(a->begin(), a->end(), b->begin(), b->end());
}

bool IAPManager::anotherTied(const std::string& product, const std::string& except,
                             const std::string& transactionId) {
    std::vector<std::string> receipts;  // of the other orders' entries
    const bool tied = book_.read([&](const BookPage& page) {
        bool any = false;
        for (auto it = page.table().begin(); it != page.table().end(); ++it)
            if (it.key() != except && page.state(it.key()) == ps::kPurchased &&
                page.product(it.key()) == product) {
                any = true;
                const auto entry = page.entry(it.key());
                receipts.push_back(entry ? entry->receipt : std::string());
            }
        return any;
    });
    if (!tied || transactionId.empty()) return tied;
    // The purchase matters to such an order only while the order's stored receipt may yet
    // come to hold it: its stored receipt does not hold it yet, and is empty or held whole
    // by the receipt read now (which replaces it at the next sending). Once no receipt can
    // hold the stored one's purchases again (they were finished), holding this one back
    // would only keep its product from being bought.
    const OptString current = session_.receipt();
    const auto now = current && !current->empty() ? session_.store().receiptTransactions(*current)
                                                  : std::nullopt;
    for (const auto& receipt : receipts) {
        if (receipt.empty()) return true;
        const auto stored = session_.store().receiptTransactions(receipt);
        if (!stored || !now) return true;
        if (stored->count(transactionId)) continue;  // on storage with that order already
        if (std::includes(now->begin(), now->end(), stored->begin(), stored->end())) return true;
    }
    return false;
}

void IAPManager::finishPaid(const std::shared_ptr<SKPaymentTransaction>& transaction) {
    if (!transaction) return;
    const std::string own = book_.read(
        [&](const BookPage& page) { return page.tiedOrder(transaction->transactionIdentifier); });
    const std::string& product = transaction->payment.productIdentifier;
    // The backend may have paid the order with another purchase of the product in the
    // receipt sent: this purchase may be what pays an order of the product still waiting
    // for the backend, whose receipt holds it. It stays in the queue (and so in every
    // receipt read) until no such order is left.
    if (anotherTied(product, own, transaction->transactionIdentifier)) {
        log("PyxSDK transaction " + transaction->transactionIdentifier + " of " + product +
            " waits for the orders of its product to be paid before it is finished");
        auto& held = heldPaid_[product];
        if (std::find(held.begin(), held.end(), transaction) == held.end())
            held.push_back(transaction);
        return;
    }
    finish(transaction);
}

void IAPManager::releaseHeld(const std::string& product) {
    auto it = heldPaid_.find(product);
    if (it == heldPaid_.end()) return;
    auto held = std::move(it->second);
    heldPaid_.erase(it);
    for (const auto& t : held) {
        if (anotherTied(product, {}, t->transactionIdentifier))
            heldPaid_[product].push_back(t);
        else
            finish(t);
    }
}

void IAPManager::finish(const std::shared_ptr<SKPaymentTransaction>& transaction) {
    session_.finish(transaction);
    if (!transaction || transaction->transactionIdentifier.empty()) return;
    const std::string& id = transaction->transactionIdentifier;
    // A finished transaction is never delivered again: forgetting it need not be waited for.
    if (book_.read([&](const BookPage& page) { return !page.tiedOrder(id).empty(); }))
        book_.change([&](BookPage& page) { page.untie(id); });
}

// ---------------------------------------------------------------------------------------
// Sending receipts.

void IAPManager::validateReceipt() {
    if (!onLoop([self = shared_from_this()] { self->validateReceipt(); })) return;
    const Json table = book_.pendingTable();
    log("PyxSDK validateDic == " + toJsonText(table));
    const OptString current = table.empty() ? std::nullopt : session_.receipt();
    for (auto it = table.begin(); it != table.end(); ++it) {
        auto entry = book_.read([&](const BookPage& page) { return page.entry(it.key()); });
        if (!entry) {
            log("PyxSDK the entry of order " + it.key() + " cannot be read; it is passed over");
            continue;
        }
        logEntry(*entry);
        if (entry->receipt.empty() && current && !current->empty()) {
            // A purchase was tied to the order before there was a receipt: the receipt read
            // now, when it holds that purchase, is stored with the order and goes out.
            const auto held = session_.store().receiptTransactions(*current);
            const bool holds = held && book_.read([&](const BookPage& page) {
                if (page.state(it.key()) != ps::kPurchased) return false;
                for (const auto& id : page.tiedTransactions(it.key()))
                    if (held->count(id)) return true;
                return false;
            });
            if (holds) {
                book_.change([&](BookPage& page) { page.setReceipt(it.key(), *current); });
                entry->receipt = *current;
            }
        }
        entry = withAppId(it.key(), *entry);
        if (!entry->sendable()) continue;
        // A receipt read now that holds every purchase the stored one holds, and more, goes
        // in its place: the purchase that pays the order may be one of the newer ones.
        std::string receipt = entry->receipt;
        if (current && holdsMore(*current, receipt)) {
            receipt = *current;
            book_.change([&](BookPage& page) { page.setReceipt(it.key(), receipt); });
        }
        validateReceipt(receipt, it.key(), entry->appId, entry->totalAmount, nullptr, nullptr);
    }
}

void IAPManager::validateReceipt(const std::string& receipt, const std::string& orderId,
                                 const std::string& appId, const std::string& totalAmount,
                                 std::shared_ptr<SKPaymentTransaction> transaction,
                                 SKPaymentQueue*) {
    // The receipt goes out once what it was read from is on storage.
    book_.whenDurable("send stored " + orderId + " " + receipt + " " +
                          (transaction ? transaction->transactionIdentifier : std::string()),
                      [self = shared_from_this(),
                       sending = ReceiptSending{orderId, receipt, appId, totalAmount, transaction,
                                                true, false}](bool stored) mutable {
                          sending.stored = stored;
                          self->send(std::move(sending));
                      });
}

void IAPManager::validateReceipt(std::shared_ptr<SKPaymentTransaction> transaction,
                                 SKPaymentQueue*) {
    const OptString receipt = session_.receipt();
    // An empty receipt file holds no purchase: sending it could only end in a refusal that
    // finishes the purchase with nothing stored to send again.
    if (!receipt || receipt->empty()) {
        // The purchase is the order's all the same: it is tied to it (the order posted again
        // adds no payment and keeps nobody waiting), and it waits, unfinished, for the
        // order's acceptance; the next sending of the order stores the receipt then read.
        // Its result is not a failure: the order was charged, and is paid later.
        const std::string orderId = order_id();
        bool tied = false;
        if (transaction && !orderId.empty()) {
            book_.change([&](BookPage& page) {
                if (!page.entry(orderId)) return;
                page.tie(orderId, *transaction, std::nullopt, false);
                tied = true;
            });
            if (tied) sender_.park(orderId, {transaction});
        }
        fail("支付失败: receipt-data为空", !tied);
        if (tied) report(orderId, PaymentResult::Outcome::Refused, "支付失败: receipt-data为空");
        return;
    }
    const std::string orderId = order_id();
    if (orderId.empty()) return;
    std::string stored;  // the receipt the entry holds after the tie
    // The amount the order was stored with: the product looked up last may be another
    // order's (the page may have posted this order's id again for another product).
    std::string amount = session_.totalAmount();
    const Json table = book_.change([&](BookPage& page) {
        const auto before = page.entry(orderId);
        if (!before) return;
        if (!before->totalAmount.empty()) amount = before->totalAmount;
        if (transaction)
            page.tie(orderId, *transaction, receipt, holdsMore(*receipt, before->receipt));
        stored = page.entry(orderId)->receipt;
    });
    log("PyxSDK validateDic == " + toJsonText(table));
    // The reply speaks for this order and amount, whatever purchase is current by then. The
    // receipt goes out once it is on storage with its order and the purchase's tie.
    book_.whenDurable(
        "send live " + orderId + " " + amount + " " + stored + " " + *receipt + " " +
            (transaction ? transaction->transactionIdentifier : std::string()),
        [self = shared_from_this(), transaction, orderId, amount,
         receipt = stored.empty() ? *receipt : stored](bool durable) {
            if (!durable)
                log("PyxSDK the receipt of order " + orderId + " could not be stored; sending it");
            self->send(
                {orderId, receipt, self->environment_.appId(), amount, transaction, durable, true});
        });
}

PendingEntry IAPManager::withAppId(const std::string& orderId, PendingEntry entry) {
    if (!entry.appId.empty()) return entry;
    const std::string appId = environment_.appId().value_or("");
    if (appId.empty()) return entry;
    log("PyxSDK order " + orderId + " was stored without an app_id; it is sent with " + appId);
    book_.change([&](BookPage& page) { page.setAppId(orderId, appId); });
    entry.appId = appId;
    return entry;
}

void IAPManager::send(ReceiptSending sending) {
    sender_.send(std::move(sending));
}

void IAPManager::whenSurelyStored(const std::string& what, std::function<void()> step) {
    book_.whenDurable(
        what, [self = shared_from_this(), what, step = std::move(step)](bool durable) mutable {
            if (durable) {
                step();
                return;
            }
            // The storage refused the write; it is tried again in the background. Looked at again
            // a little later (the loop runs on meanwhile).
            log("PyxSDK the purchase tables could not be stored durably; waiting for storage");
            self->environment_.loop->postAfter(0.5, what,
                                               [self, what, step = std::move(step)]() mutable {
                                                   self->whenSurelyStored(what, std::move(step));
                                               });
        });
}

void IAPManager::answered(ReceiptAnswer answer) {
    const std::string orderId = answer.orderId;
    if (!answer.accepted) {
        std::vector<std::shared_ptr<SKPaymentTransaction>> keep;
        if (!answer.live) {
            // Sent again later (at each recharge and start). As after a refused live
            // validation, a purchase whose receipt is on storage with its order leaves the
            // queue: the entry holding it stays until the backend accepts it, and the
            // product can be bought again meanwhile (the backend may refuse the order for
            // good). The others stay in the queue.
            const auto held = book_.read([&](const BookPage& page) {
                const auto entry = page.entry(orderId);
                return entry && !entry->receipt.empty()
                           ? session_.store().receiptTransactions(entry->receipt)
                           : std::nullopt;
            });
            std::vector<std::shared_ptr<SKPaymentTransaction>> stored;
            for (const auto& [t, onStorage] : answer.transactions) {
                if (onStorage && held && held->count(t->transactionIdentifier))
                    stored.push_back(t);
                else
                    keep.push_back(t);
            }
            sender_.park(orderId, keep);
            std::string what = "refused " + orderId;
            for (const auto& t : stored) what += " " + t->transactionIdentifier;
            whenSurelyStored(what, [self = shared_from_this(), stored, orderId] {
                for (const auto& t : stored) self->finishPaid(t);
                self->releaseHeld(
                    self->book_.read([&](const BookPage& page) { return page.product(orderId); }));
            });
            return;
        }
        log("PyxSDK 支付失败: " + answer.reason);
        // A purchase whose receipt is stored with its order (written before the request
        // went out, never replaced nor erased until accepted) can leave the queue; one whose
        // receipt could not be stored stays there, the one place it is kept.
        for (const auto& [t, stored] : answer.transactions) {
            if (stored)
                finishPaid(t);
            else
                keep.push_back(t);
        }
        sender_.park(orderId, keep);
        // A newer purchase under way keeps its order, and its player waits on.
        if (auto d = delegate(); endPurchase(orderId) && d) d->purchaseWaitEnded();
        if (auto d = delegate()) d->purchaseFailed("支付失败: " + answer.reason);
        if (auto d = delegate()) d->payIFail("支付失败: " + answer.reason);
        report(orderId, PaymentResult::Outcome::Refused, "支付失败: " + answer.reason);
        return;
    }
    log("PyxSDK finishTransaction");
    bool removed = false;
    const Json table = book_.change([&](BookPage& page) {
        removed = page.pending(orderId);
        page.paid(orderId, removed);
    });
    const auto first = answer.transactions.empty() ? nullptr : answer.transactions.front().first;
    log("PyxSDK queue == <SKPaymentQueue: default> transaction == " +
        (first ? first->description() : std::string("(null)")));
    if (removed) paidThisLife_.insert(orderId);
    // The purchases sent for this order, or waiting for its acceptance, were tied to it:
    // the backend holds it as paid now. The game hears of it once its end is on storage.
    std::string what = "paid " + orderId + " " + answer.amount + (answer.live ? " live" : "") +
                       (removed ? " removed" : "");
    for (const auto& [t, stored] : answer.transactions) what += " " + t->transactionIdentifier;
    whenSurelyStored(what, [self = shared_from_this(), answer = std::move(answer), table, orderId] {
        std::set<std::string> products;
        for (const auto& [t, stored] : answer.transactions) {
            self->finishPaid(t);
            products.insert(t->payment.productIdentifier);
        }
        for (const auto& t : self->sender_.unpark(orderId)) {
            log("PyxSDK finishing transaction " + t->transactionIdentifier + " of order " +
                orderId);
            self->finishPaid(t);
            products.insert(t->payment.productIdentifier);
        }
        products.insert(
            self->book_.read([&](const BookPage& page) { return page.product(orderId); }));
        for (const auto& product : products) self->releaseHeld(product);
        log("PyxSDK validateDic == " + toJsonText(table) + " " + orderId);
        // The player who waited for this answer waits no more.
        const bool waited = answer.live && self->endPurchase(orderId);
        if (auto d = self->delegate(); waited && d) d->purchaseWaitEnded();
        // Told once: the order's end is on storage, and this life removed it. A player who
        // waited for the answer hears it even when a re-send's answer came first.
        if (!self->paidThisLife_.count(orderId)) return;
        const bool first = self->toldPaid_.insert(orderId).second;
        if (first)
            if (auto d = self->delegate()) d->orderPaid(orderId, answer.amount, answer.live);
        const bool success = answer.live && self->toldSuccess_.insert(orderId).second;
        if (success) {
            log("PyxSDK paid order_id == " + orderId + " total_amount == " + answer.amount);
            if (auto d = self->delegate()) d->payISuccess(answer.amount);
        }
        if (!first) return;
        self->report(orderId,
                     success ? PaymentResult::Outcome::Paid : PaymentResult::Outcome::PaidLater);
        self->book_.change([&](BookPage& page) { page.told(orderId); });
    });
}

}  // namespace lomvex
