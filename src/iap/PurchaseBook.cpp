#include "iap/PurchaseBook.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "iap/IAPManager.h"
#include "lomvex/Log.h"
#include "platform/foundation/JsonUtil.h"

namespace lomvex {

namespace ps = payment_state;

namespace {

std::string field(const Json& object, const char* key) {
    return jsonString(object, key).value_or("");
}

// The object under `key`; anything else there (absent, or of the wrong shape) becomes an
// empty object, with a log line when something unreadable is dropped.
Json& objectAt(Json& values, const char* key) {
    Json& value = values[key];
    if (!value.is_object()) {
        if (!value.is_null())
            log(std::string("PyxSDK ") + key + " cannot be read; it is passed over");
        value = Json::object();
    }
    return value;
}

// Drops the members of one of the SDK's own tables that are not of their shape.
void dropUnreadable(Json& map, const char* key, bool (*readable)(const Json&)) {
    for (auto it = map.begin(); it != map.end();) {
        if (readable(it.value())) {
            ++it;
            continue;
        }
        log(std::string("PyxSDK ") + key + " member " + it.key() +
            " cannot be read; it is passed over");
        it = map.erase(it);
    }
}

bool readableRecord(const Json& record) {
    return record.is_object() && jsonString(record, "product").has_value() &&
           jsonString(record, "state").has_value();
}
// A flag of a record: true only when it is the boolean true (a flag of another type, written
// by hand or by another program, reads as unset).
bool flag(const Json& record, const char* key) {
    const Json* value = jsonMember(record, key);
    return value && value->is_boolean() && value->get<bool>();
}

bool readableTie(const Json& tie) {
    return tie.is_string();
}

}  // namespace

BookPage::BookPage(Json& values)
    : table_(objectAt(values, kPendingValidationKey)),
      payments_(objectAt(values, kOrderPaymentsKey)),
      transactions_(objectAt(values, kTransactionOrdersKey)) {
    dropUnreadable(payments_, kOrderPaymentsKey, readableRecord);
    dropUnreadable(transactions_, kTransactionOrdersKey, readableTie);
}

std::optional<PendingEntry> BookPage::entry(const std::string& orderId) const {
    const Json* e = jsonMember(table_, orderId.c_str());
    if (!e || !e->is_object()) return std::nullopt;
    return PendingEntry{field(*e, "app_id"), field(*e, "total_amount"), field(*e, "receiptBase64")};
}

const Json* BookPage::record(const std::string& orderId) const {
    return jsonMember(payments_, orderId.c_str());
}

bool BookPage::hasRecord(const std::string& orderId) const {
    return record(orderId) != nullptr;
}

std::string BookPage::state(const std::string& orderId) const {
    const Json* r = record(orderId);
    return r ? field(*r, "state") : std::string();
}

std::string BookPage::product(const std::string& orderId) const {
    const Json* r = record(orderId);
    return r ? field(*r, "product") : std::string();
}

int64_t BookPage::age(const std::string& orderId) const {
    const Json* r = record(orderId);
    const Json* n = r ? jsonMember(*r, "n") : nullptr;
    return n ? jsonIntegerValue(*n) : 0;
}

bool BookPage::open(const std::string& orderId) const {
    if (!entry(orderId)) return false;
    const std::string s = state(orderId);
    return s == ps::kStored || s == ps::kAdded || s == ps::kPurchasing || s == ps::kDeferred;
}

std::string BookPage::tiedOrder(const std::string& transactionId) const {
    if (transactionId.empty()) return {};
    return jsonString(transactions_, transactionId.c_str()).value_or("");
}

std::set<std::string> BookPage::tiedTransactions(const std::string& orderId) const {
    std::set<std::string> out;
    for (auto it = transactions_.begin(); it != transactions_.end(); ++it)
        if (it.value() == orderId) out.insert(it.key());
    return out;
}

std::string BookPage::oldestWaiting(const std::string& product,
                                    const std::set<std::string>& thisLife,
                                    const std::string& except, bool neverAdded) const {
    // A payment of this life carries its order with it, so one that comes without it is of
    // an earlier life: its order was started then. Among those, the payments the store
    // reported under way first, those waiting for approval next (the least likely to have
    // ended), then those added with no report kept. Those that surely never reached the
    // store (stored, never added) only when `neverAdded` (a last resort).
    // A deferred payment of this life decided, should it come without its fields all the
    // same, comes after them. The oldest first within a rank.
    std::string found;
    std::tuple<int, int64_t> best{};
    for (auto it = payments_.begin(); it != payments_.end(); ++it) {
        const std::string& order = it.key();
        if (order == except || !open(order) || this->product(order) != product) continue;
        const std::string s = state(order);
        const bool ofThisLife = thisLife.count(order) > 0;
        int rank;
        if (ofThisLife) {
            if (s != ps::kDeferred || neverAdded) continue;
            rank = 4;
        } else {
            if ((s == ps::kStored) != neverAdded) continue;
            rank = s == ps::kPurchasing ? 0 : s == ps::kDeferred ? 1 : 2;
        }
        const std::tuple<int, int64_t> key{rank, age(order)};
        if (found.empty() || key < best) found = order, best = key;
    }
    return found;
}

std::string BookPage::unrecordedEntry(const std::string& amount,
                                      const std::set<std::string>& thisLife) const {
    for (auto it = table_.begin(); it != table_.end(); ++it) {
        if (hasRecord(it.key()) || thisLife.count(it.key())) continue;
        const auto e = entry(it.key());
        if (e && e->receipt.empty() && e->totalAmount == amount) return it.key();
    }
    return {};
}

std::string BookPage::orderForPurchase(const SKPaymentTransaction& transaction,
                                       const std::set<std::string>& thisLife) const {
    if (std::string tied = tiedOrder(transaction.transactionIdentifier); !tied.empty()) return tied;
    const std::string& product = transaction.payment.productIdentifier;
    const std::string& own = transaction.payment.applicationUsername;
    if (!own.empty() && ((open(own) && this->product(own) == product) || unrecorded(own)))
        return own;
    return waitingFor(product, thisLife, {});
}

bool BookPage::unrecorded(const std::string& orderId) const {
    const auto e = entry(orderId);
    return e && !hasRecord(orderId) && e->receipt.empty();
}

std::string BookPage::waitingFor(const std::string& product, const std::set<std::string>& thisLife,
                                 const std::string& except) const {
    if (std::string order = oldestWaiting(product, thisLife, except, false); !order.empty())
        return order;
    if (std::string order = unrecordedEntry(amountFromProductIdentifier(product), thisLife);
        !order.empty())
        return order;
    return oldestWaiting(product, thisLife, except, true);
}

bool BookPage::endedByGuess(const std::string& orderId) const {
    const Json* r = record(orderId);
    const std::string s = state(orderId);
    return r && flag(*r, "matched") && (s == ps::kFailed || s == ps::kEnded);
}

BookPage::FailureMatch BookPage::matchFailure(const SKPaymentTransaction& transaction,
                                              const std::set<std::string>& thisLife,
                                              const std::set<std::string>& failuresThisLife) const {
    FailureMatch match;
    const std::string& own = transaction.payment.applicationUsername;
    const std::string& product = transaction.payment.productIdentifier;
    if (!own.empty()) {
        // Its own order, while it waits for its purchase (also an entry stored without a
        // record of its payment, by an SDK that kept none).
        if (open(own) || unrecorded(own)) {
            match.ended = own;
            return match;
        }
        if (endedByGuess(own)) {
            // A failure that did not name its order ended this one; this is its own: that
            // one was another order's, the oldest waiting, which it ends now.
            match.resolved = own;
            match.ended = waitingFor(product, thisLife, own);
            match.matched = true;
            return match;
        }
        // Its order is over (paid, or its failure handled before): nothing more ends. When
        // a purchase matched by its product paid it, that purchase was another order's:
        // the oldest order of the product still waiting for its purchase, whose payment
        // paid this one.
        match.cameAgain = own;
        const Json* r = record(own);
        const std::string s = state(own);
        if (r && flag(*r, "matched") && (s == ps::kPurchased || s == ps::kPaid))
            match.paidInstead = waitingFor(product, thisLife, own);
        return match;
    }
    // A failure handled in an earlier life whose transaction was not finished (the game
    // stopped in between) comes again, once: it ends nothing more. (Within a life the store
    // reports a failure once.)
    for (auto it = payments_.begin(); it != payments_.end(); ++it)
        if (state(it.key()) == ps::kFailed && this->product(it.key()) == product &&
            !failuresThisLife.count(it.key())) {
            match.cameAgain = it.key();
            return match;
        }
    match.matched = true;
    match.ended = waitingFor(product, thisLife, {});
    return match;
}

void BookPage::reopen(const std::string& orderId, const std::string& product,
                      const PendingEntry& e) {
    const int64_t n = age(orderId);
    table_[orderId] = {
        {"app_id", e.appId}, {"total_amount", e.totalAmount}, {"receiptBase64", e.receipt}};
    payments_[orderId] = {{"product", product}, {"n", n}, {"state", ps::kAdded}};
}

void BookPage::markMatched(const std::string& orderId) {
    if (payments_.contains(orderId) && payments_[orderId].is_object())
        payments_[orderId]["matched"] = true;
}

int64_t BookPage::add(const std::string& orderId, const std::string& product,
                      const PendingEntry& e) {
    table_[orderId] = {
        {"app_id", e.appId}, {"total_amount", e.totalAmount}, {"receiptBase64", e.receipt}};
    int64_t n = 0;
    for (auto it = payments_.begin(); it != payments_.end(); ++it) n = std::max(n, age(it.key()));
    // The next age, saturated: a stored age at the end of the range (written by hand or by
    // another program) leaves the new payments at that end, never before the others.
    if (n < std::numeric_limits<int64_t>::max()) ++n;
    payments_[orderId] = {{"product", product}, {"n", n}, {"state", ps::kStored}};
    return n;
}

void BookPage::tie(const std::string& orderId, const SKPaymentTransaction& transaction,
                   const OptString& receipt, bool replace) {
    Json& r = payments_[orderId];
    if (!readableRecord(r))
        r = {{"product", transaction.payment.productIdentifier},
             {"n", 0},
             {"state", ps::kPurchased}};
    r["state"] = ps::kPurchased;
    // A purchase that does not name its order was matched by its product: the order's own
    // payment may still fail, which then tells whose purchase it was.
    if (transaction.payment.applicationUsername != orderId) r["matched"] = true;
    if (!transaction.transactionIdentifier.empty())
        transactions_[transaction.transactionIdentifier] = orderId;
    Json* e = table_.contains(orderId) ? &table_[orderId] : nullptr;
    if (!e || !e->is_object() || !receipt || receipt->empty()) return;
    if (replace || field(*e, "receiptBase64").empty()) (*e)["receiptBase64"] = *receipt;
}

void BookPage::setReceipt(const std::string& orderId, const std::string& receipt) {
    if (Json* e = table_.contains(orderId) ? &table_[orderId] : nullptr; e && e->is_object())
        (*e)["receiptBase64"] = receipt;
}

void BookPage::setAppId(const std::string& orderId, const std::string& appId) {
    if (Json* e = table_.contains(orderId) ? &table_[orderId] : nullptr; e && e->is_object())
        (*e)["app_id"] = appId;
}

void BookPage::setState(const std::string& orderId, const char* s) {
    if (Json* r = payments_.contains(orderId) ? &payments_[orderId] : nullptr) (*r)["state"] = s;
}

void BookPage::paid(const std::string& orderId, bool tell) {
    table_.erase(orderId);
    if (!readableRecord(payments_.value(orderId, Json()))) return;
    payments_[orderId]["state"] = ps::kPaid;
    if (tell) payments_[orderId]["tell"] = true;
}

void BookPage::setGameOrder(const std::string& orderId, const std::string& cpOrderId) {
    if (!cpOrderId.empty() && readableRecord(payments_.value(orderId, Json())))
        payments_[orderId]["cp"] = cpOrderId;
}

std::string BookPage::gameOrder(const std::string& orderId) const {
    const Json* r = record(orderId);
    return r ? field(*r, "cp") : std::string();
}

std::vector<std::string> BookPage::paidUntold() const {
    std::vector<std::string> out;
    for (auto it = payments_.begin(); it != payments_.end(); ++it) {
        if (flag(it.value(), "tell") && state(it.key()) == ps::kPaid) out.push_back(it.key());
    }
    return out;
}

void BookPage::told(const std::string& orderId) {
    if (payments_.contains(orderId) && payments_[orderId].is_object())
        payments_[orderId].erase("tell");
}

void BookPage::remove(const std::string& orderId) {
    table_.erase(orderId);
    payments_.erase(orderId);
}

void BookPage::failed(const std::string& orderId, const std::string& product) {
    table_.erase(orderId);
    if (readableRecord(payments_.value(orderId, Json())))
        payments_[orderId]["state"] = ps::kFailed;
    else
        payments_[orderId] = {{"product", product}, {"n", 0}, {"state", ps::kFailed}};
}

void BookPage::forgetRecord(const std::string& orderId) {
    payments_.erase(orderId);
}

void BookPage::untie(const std::string& transactionId) {
    transactions_.erase(transactionId);
}

Json PurchaseBook::change(const std::function<void(BookPage& page)>& change) {
    Json table;
    storage_->change([&](Json& values) {
        BookPage page(values);
        change(page);
        table = page.table();
        // A record without its entry has nothing left to describe, but for a failure whose
        // transaction is not finished yet (it may come again) and the newest paid orders.
        Json& payments = values[kOrderPaymentsKey];
        std::vector<std::pair<int64_t, std::string>> paid;
        for (auto it = payments.begin(); it != payments.end();) {
            const std::string s = page.state(it.key());
            const bool kept = s == ps::kPaid || s == ps::kEnded;
            if (kept && !page.pending(it.key())) paid.emplace_back(page.age(it.key()), it.key());
            it = page.pending(it.key()) || s == ps::kFailed || kept ? std::next(it)
                                                                    : payments.erase(it);
        }
        if (paid.size() > kPaidRecordsKept) {
            std::sort(paid.begin(), paid.end());
            // The ids of the paid orders whose records go are kept on their own.
            Json& ids = values[kPaidOrdersKey];
            if (!ids.is_array()) {
                if (!ids.is_null())
                    log(std::string("PyxSDK ") + kPaidOrdersKey +
                        " cannot be read; it is passed over");
                ids = Json::array();
            }
            for (size_t i = 0; i + kPaidRecordsKept < paid.size(); ++i) {
                if (page.state(paid[i].second) == ps::kPaid) ids.push_back(paid[i].second);
                payments.erase(paid[i].second);
            }
            size_t bytes = 0, keep = 0;
            for (auto it = ids.rbegin(); it != ids.rend(); ++it, ++keep) {
                bytes += it->is_string() ? it->get_ref<const std::string&>().size() + 1 : 1;
                if (bytes > kPaidOrderIdsBytes) break;
            }
            if (keep < ids.size()) ids.erase(ids.begin(), ids.end() - std::ptrdiff_t(keep));
        }
        for (const char* key : {kOrderPaymentsKey, kTransactionOrdersKey})
            if (values[key].empty()) values.erase(key);
    });
    return table;
}

bool PurchaseBook::paidLongAgo(const std::string& orderId) const {
    const Json ids = storage_->value(kPaidOrdersKey);
    if (!ids.is_array() || orderId.empty()) return false;
    return std::any_of(ids.begin(), ids.end(), [&](const Json& id) {
        return id.is_string() && id.get_ref<const std::string&>() == orderId;
    });
}

Json PurchaseBook::pendingTable() const {
    Json table = storage_->value(kPendingValidationKey);
    return table.is_object() ? table : Json::object();
}

}  // namespace lomvex
