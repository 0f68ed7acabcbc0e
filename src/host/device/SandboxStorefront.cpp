#include "host/device/SandboxStorefront.h"

#include "platform/foundation/Digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <tuple>
#include <utility>
#include "lomvex/Log.h"
#include "platform/ProcessContext.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/JsonUtil.h"

namespace lomvex {

namespace {

constexpr size_t kJournalCompactBytes = 1 << 20;

// The newest state in a journal's text: its last whole line that is a JSON object (a line
// cut short by a kill in the middle of its write is not whole).
Json newestJournalState(const std::string& text) {
    size_t end = text.rfind('\n');
    while (end != std::string::npos) {
        const size_t begin = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
        const size_t from = begin == std::string::npos ? 0 : begin + 1;
        Json state = parseJson(text.substr(from, end - from));
        if (state.is_object()) return state;
        if (begin == std::string::npos) break;
        end = begin;
    }
    return Json();
}

}  // namespace

SandboxStorefront::SandboxStorefront(std::string dataDirectory)
    : journalPath_(dataDirectory + "/Library/StoreKit/transactions.journal"),
      receiptPath_(dataDirectory + "/StoreKit/sandboxReceipt"),
      products_(standardCatalogue()) {
    // Transaction identifiers are unique in the whole store, not only in this app's data:
    // each installation starts at its own random block.
    std::random_device device;
    nextId_ = 1000000000000000ull + (uint64_t(device()) % 8000000ull) * 1000000000ull + 1;
    createDirectories(dataDirectory + "/Library/StoreKit");
    createDirectories(dataDirectory + "/StoreKit");
    std::lock_guard lock(mutex_);
    // The state as it was last written. Nothing here replaces the journal (another store
    // on the same files may be appending to it); a journal that cannot be read is left as
    // it is, and every change fails until it can be.
    Error readError;
    // The store's own files are replaced by renames: a link in their place is not followed.
    const ReadOptions own{false};
    const std::optional<std::string> text = readFile(journalPath_, &readError, own);
    if (!text && readError.code != ENOENT) {
        log("SandboxStorefront: " + journalPath_ + " cannot be read (" + readError.description +
            "); the store keeps no change until it can");
        journalBroken_ = true;
    }
    Json stored = text ? newestJournalState(*text) : Json();
    // Before the journal, the store kept its state in one file: taken over once, and
    // removed once the journal has it on storage.
    const std::string legacyPath = dataDirectory + "/Library/StoreKit/transactions.json";
    const bool migrating =
        !journalBroken_ && !stored.is_object() &&
        (stored = parseJson(readFile(legacyPath, nullptr, own).value_or(""))).is_object();
    if (stored.is_object()) {
        if (const Json* list = jsonMember(stored, "unfinished"); list && list->is_array())
            unfinished_ = *list;
        if (const Json* next = jsonMember(stored, "next"))
            nextId_ = uint64_t(jsonIntegerValue(*next));
        if (const Json* list = jsonMember(stored, "purchases"); list && list->is_array())
            purchases_ = *list;
        if (const Json* last = jsonMember(stored, "last"); last && last->is_object())
            lastPurchase_ = *last;
        if (const Json* list = jsonMember(stored, "payments"); list && list->is_array())
            payments_ = *list;
    }
    lastLine_ = toJsonText(stateLocked()) + "\n";
    journalBytes_ = text ? text->size() : 0;
    // A line cut short by a kill is closed before the next one starts.
    owesNewline_ = text && !text->empty() && text->back() != '\n';
    if (!journalBroken_) {
        if (journalBytes_ > compactionBytesLocked()) {
            // Long: started again from its newest state (at a start, before anyone appends).
            auto error = writeFileAtomically(journalPath_, lastLine_, true);
            if (error)
                log("SandboxStorefront: " + journalPath_ +
                    " could not be shortened: " + error->description);
            // Shortened, even when its directory could not be flushed afterwards.
            if (!error || readFile(journalPath_, nullptr, own) == lastLine_)
                journalBytes_ = lastLine_.size(), owesNewline_ = false;
        }
        openJournalLocked();
        if (migrating && appendLocked(lastLine_) && syncFile(journalPath_) &&
            syncDirectory(dataDirectory + "/Library/StoreKit"))
            std::remove(legacyPath.c_str());
        else if (!migrating && stored.is_object())
            std::remove(legacyPath.c_str());  // left by a kill after the journal had it
    }
    // A kill may have come in the middle of the receipt's write, or between it and the
    // journal's: the receipt is made again from the state.
    if (stored.is_object()) {
        if (auto receipt = receiptTextLocked()) {
            if (auto error = overwriteFile(receiptPath_, *receipt)) {
                log("SandboxStorefront: " + receiptPath_ +
                    " could not be written: " + error->description);
            } else {
                receiptOnFile_ = std::move(receipt);
                receiptUnflushed_ = true;
            }
        }
    }
    flusher_ = std::thread([this] { flusherLoop(); });
}

SandboxStorefront::~SandboxStorefront() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    flushWake_.notify_all();
    flusher_.join();
    if (journal_ >= 0) ::close(journal_);
}

size_t SandboxStorefront::compactionBytesLocked() const {
    return std::max(kJournalCompactBytes, 4 * lastLine_.size());
}

void SandboxStorefront::openJournalLocked() {
    if (journal_ >= 0) ::close(journal_);
    journal_ = ::open(journalPath_.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644);
    if (journal_ < 0)
        log("SandboxStorefront: " + journalPath_ + " cannot be opened: " + std::strerror(errno));
}

void SandboxStorefront::flusherLoop() {
    const auto parent = [](const std::string& path) {
        return path.substr(0, path.find_last_of('/'));
    };
    const std::string shortened = journalPath_ + ".short";
    std::unique_lock lock(mutex_);
    for (;;) {
        flushWake_.wait(lock, [&] { return stopping_ || unflushed_; });
        if (!unflushed_) return;  // stopping, all flushed
        unflushed_ = false;
        // A long journal starts again from its newest state: written and flushed aside,
        // then put in place unless a change came meanwhile (then later).
        if (journal_ >= 0 && journalBytes_ > compactionBytesLocked()) {
            const std::string line = lastLine_;
            const size_t length = journalBytes_;
            lock.unlock();
            const bool written = !writeFileAtomically(shortened, line, true);
            lock.lock();
            if (written && journalBytes_ == length &&
                ::rename(shortened.c_str(), journalPath_.c_str()) == 0) {
                openJournalLocked();
                journalBytes_ = line.size();
                owesNewline_ = false;
            } else {
                std::remove(shortened.c_str());
            }
        }
        // Writes that piled up meanwhile are flushed together: the receipt and the journal,
        // each file, then its directory. The receipt only when it changed: a store with no
        // purchase yet has none, and one removed leaves only its directory to flush.
        const bool receiptChanged = std::exchange(receiptUnflushed_, false);
        const bool receiptThere = receiptOnFile_.has_value();
        lock.unlock();
        const auto flush = [&](const std::string& path, bool file) {
            // What is written stays written; a flush the storage refused is told.
            if ((file && !syncFile(path)) || !syncDirectory(parent(path)))
                log("SandboxStorefront: " + path +
                    " could not be flushed to storage: " + std::strerror(errno));
        };
        if (receiptChanged) flush(receiptPath_, receiptThere);
        flush(journalPath_, true);
        lock.lock();
    }
}

bool SandboxStorefront::appendLocked(const std::string& line) {
    if (journal_ < 0) {
        log("SandboxStorefront: " + journalPath_ + " is not open; the change is not kept");
        return false;
    }
    const std::string bytes = owesNewline_ ? "\n" + line : line;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(journal_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            log("SandboxStorefront: " + journalPath_ + " could not be written (" +
                std::strerror(n < 0 ? errno : EIO) + "); the change is not kept");
            // What went in is no whole line: the next one starts on a line of its own.
            if (done > 0) owesNewline_ = true;
            journalBytes_ += done;
            return false;
        }
        done += size_t(n);
    }
    owesNewline_ = false;
    journalBytes_ += bytes.size();
    unflushed_ = true;
    flushWake_.notify_one();
    return true;
}

std::vector<SKProduct> SandboxStorefront::standardCatalogue() {
    std::vector<SKProduct> products;
    for (const char* amount : {"6", "30", "68", "128", "328", "648"}) {
        products.push_back({std::string("com.fenrow.brassvale.gift.tier") + amount, amount,
                            std::string(amount) + " gems"});
        products.push_back({std::string("com.fenrow.brassvale.gift.tier") + amount + ".repeat",
                            amount, std::string(amount) + " gems (repeatable)"});
    }
    return products;
}

void SandboxStorefront::setProducts(std::vector<SKProduct> products) {
    std::lock_guard lock(mutex_);
    products_ = std::move(products);
}
void SandboxStorefront::addProduct(SKProduct product) {
    std::lock_guard lock(mutex_);
    std::erase_if(products_, [&](const SKProduct& p) {
        return p.productIdentifier == product.productIdentifier;
    });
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
void SandboxStorefront::setOutcome(Outcome outcome, std::string failure) {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
    failure_ = std::move(failure);
}

void SandboxStorefront::seedRandom(uint32_t seed) {
    std::lock_guard lock(mutex_);
    random_.seed(seed);
}

void SandboxStorefront::setRedeliveredFields(RedeliveredFields fields) {
    std::lock_guard lock(mutex_);
    redelivered_ = fields;
}

void SandboxStorefront::setNextOutcome(Outcome outcome, std::string failure) {
    std::lock_guard lock(mutex_);
    nextOutcome_ = std::pair{outcome, std::move(failure)};
}

namespace {
// A transaction of the store's state (unfinished or in the payments' history) as listed.
SandboxStorefront::Transaction storedTransaction(const Json& stored) {
    return {jsonString(stored, "id").value_or(""), jsonString(stored, "product").value_or(""),
            jsonIntValue(stored.value("state", Json(0))),
            jsonString(stored, "username").value_or(""), stored.value("finished", false)};
}
}  // namespace

std::vector<std::string> SandboxStorefront::unfinishedTransactions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& t : unfinished_) ids.push_back(jsonString(t, "id").value_or(""));
    return ids;
}

std::vector<SandboxStorefront::Transaction> SandboxStorefront::unfinished() const {
    std::lock_guard lock(mutex_);
    std::vector<Transaction> list;
    for (const auto& t : unfinished_) list.push_back(storedTransaction(t));
    return list;
}

std::vector<SandboxStorefront::Transaction> SandboxStorefront::payments() const {
    std::lock_guard lock(mutex_);
    std::vector<Transaction> list;
    for (const auto& t : payments_) list.push_back(storedTransaction(t));
    return list;
}

void SandboxStorefront::updatePaymentLocked(const Json& stored) {
    const OptString id = jsonString(stored, "id");
    for (auto& payment : payments_)
        if (jsonString(payment, "id") == id) {
            payment["state"] = stored.value("state", Json(0));
            return;
        }
    payments_.push_back({{"id", stored.value("id", Json(""))},
                         {"product", stored.value("product", Json(""))},
                         {"state", stored.value("state", Json(0))},
                         {"username", stored.value("username", Json(""))},
                         {"finished", false}});
}

std::shared_ptr<SKPaymentTransaction> SandboxStorefront::transactionLocked(const Json& stored,
                                                                           bool redelivered) const {
    auto t = std::make_shared<SKPaymentTransaction>();
    const std::string id = jsonString(stored, "id").value_or("");
    const int state = jsonIntValue(stored.value("state", Json(0)));
    // Only a purchase (or a restored one) has an identifier.
    if (state == SKPaymentTransactionStatePurchased || state == SKPaymentTransactionStateRestored)
        t->transactionIdentifier = id;
    t->storeReference = std::strtoull(id.c_str(), nullptr, 10);
    t->payment.productIdentifier = jsonString(stored, "product").value_or("");
    t->payment.applicationUsername = jsonString(stored, "username").value_or("");
    if (redelivered && (redelivered_ == RedeliveredFields::Lost ||
                        (redelivered_ == RedeliveredFields::Random && random_() % 2 == 0)))
        t->payment.applicationUsername.clear();
    t->transactionState = state;
    if (state == SKPaymentTransactionStateFailed) {
        const Json* error = jsonMember(stored, "error");
        t->error = Error{"SKErrorDomain", error ? jsonIntValue(error->value("code", Json(0))) : 0,
                         error ? jsonString(*error, "description").value_or("") : std::string()};
    }
    return t;
}

void SandboxStorefront::clearUnfinished() {
    std::lock_guard lock(mutex_);
    Snapshot before = snapshotLocked();
    unfinished_ = Json::array();
    if (!saveLocked()) restoreLocked(std::move(before));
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

void SandboxStorefront::setAfterAddPayment(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    afterAddPayment_ = std::move(hook);
}

std::vector<std::string> SandboxStorefront::finishedTransactions() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void SandboxStorefront::deleteReceipt() {
    std::lock_guard lock(mutex_);
    receiptDeleted_ = true;
    receiptOnFile_.reset();
    std::remove(receiptPath_.c_str());
    receiptUnflushed_ = true;
}

bool SandboxStorefront::canMakePayments() {
    std::lock_guard lock(mutex_);
    return paymentsAllowed_;
}

void SandboxStorefront::requestProducts(
    const std::set<std::string>& identifiers,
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

Json SandboxStorefront::stateLocked() const {
    return {{"unfinished", unfinished_},
            {"next", nextId_},
            {"purchases", purchases_},
            {"last", lastPurchase_},
            {"payments", payments_}};
}

bool SandboxStorefront::saveLocked() {
    if (journalBroken_) {
        log("SandboxStorefront: " + journalPath_ +
            " could not be read at the start; the change is not kept");
        return false;
    }
    // The receipt made from the new state, then the state as one line of the journal (a
    // single append). When either cannot be written, the receipt is put back as it was and
    // the change is not kept: the caller undoes it. (A kill between the two is undone by
    // the next start, which makes the receipt again from the journal.)
    std::string line = toJsonText(stateLocked()) + "\n";
    const std::optional<std::string> before = receiptOnFile_;
    if (std::optional<std::string> receipt = receiptTextLocked();
        receipt && receipt != receiptOnFile_) {
        receiptOnFile_ = std::move(receipt);
        receiptUnflushed_ = true;
        if (auto error = overwriteFile(receiptPath_, *receiptOnFile_)) {
            log("SandboxStorefront: " + receiptPath_ +
                " could not be written: " + error->description + "; the change is not kept");
            restoreReceiptLocked(before);
            return false;
        }
    }
    if (!appendLocked(line)) {
        restoreReceiptLocked(before);
        return false;
    }
    lastLine_ = std::move(line);
    return true;
}

void SandboxStorefront::restoreReceiptLocked(const std::optional<std::string>& before) {
    if (receiptOnFile_ == before) return;
    receiptOnFile_ = before;
    // The earlier receipt fits where it was: putting it back needs no new space.
    if (before ? bool(overwriteFile(receiptPath_, *before))
               : (::unlink(receiptPath_.c_str()) != 0 && errno != ENOENT))
        log("SandboxStorefront: " + receiptPath_ + " could not be put back");
}

SandboxStorefront::Snapshot SandboxStorefront::snapshotLocked() const {
    return {unfinished_, payments_, purchases_, lastPurchase_, finished_, receiptDeleted_};
}

void SandboxStorefront::restoreLocked(Snapshot snapshot) {
    unfinished_ = std::move(snapshot.unfinished);
    payments_ = std::move(snapshot.payments);
    purchases_ = std::move(snapshot.purchases);
    lastPurchase_ = std::move(snapshot.lastPurchase);
    finished_ = std::move(snapshot.finished);
    receiptDeleted_ = snapshot.receiptDeleted;
}

void SandboxStorefront::recordPurchaseLocked(const SKPaymentTransaction& transaction) {
    lastPurchase_ = {{"transaction_id", transaction.transactionIdentifier},
                     {"product_id", transaction.payment.productIdentifier}};
    purchases_.push_back(lastPurchase_);
    receiptDeleted_ = false;
}

std::optional<std::string> SandboxStorefront::receiptTextLocked() const {
    if (receiptDeleted_ || !lastPurchase_.is_object()) return std::nullopt;
    // As on the phone, a purchase stays in the receipt until the app has finished it; a
    // finished one leaves at the next update of the receipt, the next purchase.
    // In the order the purchases were made.
    Json inApp = Json::array();
    for (const auto& purchase : purchases_) {
        const OptString id = jsonString(purchase, "transaction_id");
        const bool unfinished =
            std::any_of(unfinished_.begin(), unfinished_.end(), [&](const Json& t) {
                return jsonString(t, "id") == id && jsonIntValue(t.value("state", Json(0))) ==
                                                        SKPaymentTransactionStatePurchased;
            });
        if (unfinished || purchase == lastPurchase_) inApp.push_back(purchase);
    }
    const Json receipt = {{"bundle_id", "lomvex.sandbox"},
                          {"in_app", inApp},
                          {"signature", md5(std::string(kSandboxStoreKey) + toJsonText(inApp))}};
    return toJsonText(receipt);
}

std::vector<SandboxStorefront::Transaction> SandboxStorefront::purchases() const {
    std::lock_guard lock(mutex_);
    std::vector<Transaction> list;
    for (const auto& p : purchases_)
        list.push_back({jsonString(p, "transaction_id").value_or(""),
                        jsonString(p, "product_id").value_or(""),
                        SKPaymentTransactionStatePurchased, std::string(), false});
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
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        const std::string id = std::to_string(nextId_++);
        Outcome outcome = outcome_;
        std::string failure = failure_;
        if (nextOutcome_) {
            std::tie(outcome, failure) = *nextOutcome_;
            nextOutcome_.reset();
        }
        // A product cannot be bought again while a purchase of it is unfinished.
        const bool unfinishedPurchase =
            std::any_of(unfinished_.begin(), unfinished_.end(), [&](const Json& t) {
                return jsonString(t, "product") == payment.productIdentifier &&
                       jsonIntValue(t.value("state", Json(0))) ==
                           SKPaymentTransactionStatePurchased;
            });
        if (unfinishedPurchase) {
            outcome = Outcome::Failed;
            failure = "An earlier purchase of this product has not been finished";
        }
        Snapshot before = snapshotLocked();
        Json stored = {{"id", id},
                       {"product", payment.productIdentifier},
                       {"state", int(SKPaymentTransactionStatePurchasing)},
                       {"username", payment.applicationUsername}};
        // The sheet is up: every new payment is reported purchasing first.
        updates.push_back(transactionLocked(stored, false));
        switch (outcome) {
            case Outcome::Purchased:
                stored["state"] = int(SKPaymentTransactionStatePurchased);
                break;
            case Outcome::Failed:
                stored["state"] = int(SKPaymentTransactionStateFailed);
                stored["error"] = {{"code", 0}, {"description", failure}};
                break;
            case Outcome::Cancelled:
                stored["state"] = int(SKPaymentTransactionStateFailed);
                stored["error"] = {{"code", 2}, {"description", "Payment cancelled"}};
                break;
            case Outcome::Deferred:
                stored["state"] = int(SKPaymentTransactionStateDeferred);
                break;
        }
        auto transaction = transactionLocked(stored, false);
        if (outcome == Outcome::Purchased) recordPurchaseLocked(*transaction);
        updatePaymentLocked(stored);
        unfinished_.push_back(std::move(stored));
        if (saveLocked()) {
            updates.push_back(transaction);
            hook = afterAddPayment_;
        } else {
            // The store could not keep the payment: nothing is charged, and the payment
            // fails as one the store cannot reach does. Its identifier is not given again.
            restoreLocked(std::move(before));
            Json failed = {
                {"id", id},
                {"product", payment.productIdentifier},
                {"state", int(SKPaymentTransactionStateFailed)},
                {"username", payment.applicationUsername},
                {"error", {{"code", 0}, {"description", "Cannot connect to iTunes Store"}}}};
            updates.push_back(transactionLocked(failed, false));
        }
    }
    if (hook) hook();
    for (auto& update : updates) deliver(update);
}

void SandboxStorefront::settleDeferred(bool approve, const std::string& description,
                                       bool deliverNow) {
    std::vector<std::shared_ptr<SKPaymentTransaction>> settled;
    {
        std::lock_guard lock(mutex_);
        Snapshot before = snapshotLocked();
        for (auto& stored : unfinished_) {
            if (jsonIntValue(stored.value("state", Json(0))) != SKPaymentTransactionStateDeferred)
                continue;
            if (approve) {
                stored["state"] = int(SKPaymentTransactionStatePurchased);
            } else {
                stored["state"] = int(SKPaymentTransactionStateFailed);
                stored["error"] = {{"code", 0}, {"description", description}};
            }
            auto t = transactionLocked(stored, false);
            if (approve) recordPurchaseLocked(*t);
            updatePaymentLocked(stored);
            settled.push_back(t);
        }
        if (!saveLocked()) {
            // Not kept: the payments stay deferred.
            restoreLocked(std::move(before));
            settled.clear();
        }
    }
    // While the game is not running they wait for its next start.
    if (deliverNow)
        for (auto& t : settled) deliver(t);
}

void SandboxStorefront::declineDeferred(std::string description, bool deliverNow) {
    settleDeferred(false, description, deliverNow);
}

void SandboxStorefront::completeDeferred(bool deliverNow) {
    settleDeferred(true, std::string(), deliverNow);
}

void SandboxStorefront::finishTransaction(const SKPaymentTransaction& transaction) {
    const std::string id = std::to_string(transaction.storeReference);
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = beforeFinish_;
    }
    if (hook) hook(id);
    std::lock_guard lock(mutex_);
    for (auto it = unfinished_.begin(); it != unfinished_.end(); ++it) {
        if (jsonString(*it, "id") != id) continue;
        // A payment still under way cannot be finished; the store leaves it in the queue.
        const int state = jsonIntValue(it->value("state", Json(0)));
        if (state == SKPaymentTransactionStatePurchasing ||
            state == SKPaymentTransactionStateDeferred)
            return;
        Snapshot before = snapshotLocked();
        for (auto& payment : payments_)
            if (jsonString(payment, "id") == id) payment["finished"] = true;
        unfinished_.erase(it);
        finished_.push_back(id);
        // Not kept: it stays in the queue and comes again.
        if (!saveLocked()) restoreLocked(std::move(before));
        return;
    }
}

std::vector<std::shared_ptr<SKPaymentTransaction>> SandboxStorefront::unfinishedToDeliverLocked()
    const {
    std::vector<std::shared_ptr<SKPaymentTransaction>> again;
    for (const auto& stored : unfinished_) {
        const int state = jsonIntValue(stored.value("state", Json(0)));
        if (state == SKPaymentTransactionStatePurchased || state == SKPaymentTransactionStateFailed)
            again.push_back(transactionLocked(stored, true));
    }
    return again;
}

std::optional<std::set<std::string>> SandboxStorefront::receiptTransactions(
    const std::string& receipt) {
    const auto json = parseJsonBounded(receipt);
    const Json* inApp = json ? jsonMember(*json, "in_app") : nullptr;
    if (!inApp || !inApp->is_array()) return std::nullopt;
    std::set<std::string> ids;
    for (const auto& item : *inApp) {
        const auto id = jsonString(item, "transaction_id");
        if (!id) return std::nullopt;
        ids.insert(*id);
    }
    return ids;
}

void SandboxStorefront::setUpdateHandler(
    std::function<void(std::vector<std::shared_ptr<SKPaymentTransaction>>)> handler) {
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
