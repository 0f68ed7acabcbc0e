// The headless device's App Store: a product catalogue, whether payments are allowed, the
// outcome of each payment, a receipt file written on purchase (signed so that the sandbox
// backend can verify it), and the unfinished transactions, kept in the store's own file
// and delivered again to the observer after a restart, as the real store does.
//
// It is as strict as the real store: a product cannot be bought again while a purchase of
// it is unfinished (the new payment fails), and transactions stay in the queue, delivered
// again at every start, until the app finishes them. Every new payment is reported
// "purchasing" first; a transaction has an identifier only once purchased (none while
// purchasing or deferred, none when failed); it is finished by the store's own reference,
// not by an identifier. Within one life of the game a transaction carries its payment's
// fields (applicationUsername); delivered again after a restart it may come without them
// (setRedeliveredFields).
//
// Receipt file: JSON {"bundle_id", "in_app": [{"transaction_id", "product_id"}],
// "signature"}, the signature being the MD5 text of the store key followed by the compact
// JSON of "in_app". As on the phone, a purchase is in the receipt until the app finishes
// it and the receipt is next updated (by the next purchase). The store's state (unfinished
// transactions and every purchase made) is a journal, Library/StoreKit/transactions.journal:
// each change appends the whole state as one line of JSON, and the newest whole line is the
// state. The receipt is written just before it and made again from it at every start, so a
// crash never separates a purchase from its transaction. A change the store cannot write
// is not kept: a payment fails ("Cannot connect to iTunes Store"), a finish or a decision
// on a deferred payment does not happen, and the receipt is put back as it was.
//
// The real store keeps its files in a process of its own, which a game that is killed does
// not take with it, and the game's calls return at once. So here: a change is in the store's
// files (the page cache) before the call that made it returns, and survives the game's
// process being killed at any moment. It costs the caller one append and one overwrite, no
// replacement of a file (on this machine's file systems a rename over a file waits for its
// data to be written out); flushing the files to storage (against a power loss) and
// shortening a long journal are the store's own thread's work.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/storefront/Storefront.h"

namespace lomvex {

inline constexpr const char* kSandboxStoreKey = "sandbox-store-key";

class SandboxStorefront : public Storefront {
public:
    enum class Outcome { Purchased, Failed, Cancelled, Deferred };
    // What a transaction delivered again after a restart keeps of its payment's fields.
    enum class RedeliveredFields { Kept, Lost, Random };
    struct Transaction {
        std::string id;  // the store's own (also for payments that have no identifier yet)
        std::string product;
        int state = 0;
        std::string applicationUsername;
        bool finished = false;
    };

    explicit SandboxStorefront(std::string dataDirectory);
    // Flushes what is not on storage yet, then stops the store's thread.
    ~SandboxStorefront() override;
    SandboxStorefront(const SandboxStorefront&) = delete;
    SandboxStorefront& operator=(const SandboxStorefront&) = delete;
    // The sandbox catalogue: gift tiers of 6, 30, 68, 128, 328 and 648, each also as ".repeat".
    static std::vector<SKProduct> standardCatalogue();

    void setProducts(std::vector<SKProduct> products);
    // Adds `product`, replacing one with the same identifier.
    void addProduct(SKProduct product);
    void setPaymentsAllowed(bool allowed);
    void setProductsRequestFails(bool fails);
    // The outcome of the payments from now on (each is reported purchasing first).
    // `failure` is the error's description for Failed.
    void setOutcome(Outcome outcome, std::string failure = "Cannot connect to iTunes Store");
    void setRedeliveredFields(RedeliveredFields fields);
    // Seeds the choices made at random (which redelivered transactions lose their fields), so
    // that a test can replay them.
    void seedRandom(uint32_t seed);
    // The outcome of the next payment only; later ones go back to the outcome set above.
    void setNextOutcome(Outcome outcome, std::string failure = "Cannot connect to iTunes Store");
    // Transactions added and not finished, by identifier.
    std::vector<std::string> unfinishedTransactions() const;
    std::vector<Transaction> unfinished() const;
    std::vector<std::string> finishedTransactions() const;
    // Every purchase the store ever made for the app, oldest first.
    std::vector<Transaction> purchases() const;
    // Every payment ever added, oldest first, in its present state.
    std::vector<Transaction> payments() const;
    // Forgets the unfinished transactions without delivering them.
    void clearUnfinished();
    // Delivers every unfinished purchased or failed transaction again, as after a restart.
    void redeliverUnfinished();
    void deleteReceipt();
    // The store completes every deferred payment: they become purchases, enter the receipt,
    // and are delivered now, or, with `deliverNow` false (the game is not running), at the
    // next start.
    void completeDeferred(bool deliverNow = true);
    // The store declines every deferred payment: they fail with `description`.
    void declineDeferred(std::string description = "The purchase was declined",
                         bool deliverNow = true);

    // For tests that interleave products answers: while held, answers wait until released.
    void setHoldProductsAnswers(bool hold);
    size_t heldProductsAnswers() const;
    // Releases the held answer at `index` (oldest first) to the main queue.
    bool releaseProductsAnswer(size_t index);
    // Called before each transaction is finished, with its identifier (tests stop the
    // process there).
    void setBeforeFinish(std::function<void(const std::string&)> hook);
    // Called after a payment was added and stored, before the app hears of it.
    void setAfterAddPayment(std::function<void()> hook);

    bool canMakePayments() override;
    void requestProducts(
        const std::set<std::string>& identifiers,
        std::function<void(std::vector<SKProduct>, std::optional<Error>)> done) override;
    void addPayment(const SKPayment& payment) override;
    void finishTransaction(const SKPaymentTransaction& transaction) override;
    void setUpdateHandler(
        std::function<void(std::vector<std::shared_ptr<SKPaymentTransaction>>)> handler) override;
    std::string receiptPath() override { return receiptPath_; }
    // The transaction identifiers of the receipt's "in_app" list.
    std::optional<std::set<std::string>> receiptTransactions(const std::string& receipt) override;

private:
    void deliver(std::shared_ptr<SKPaymentTransaction> transaction);
    // The app's view of a stored transaction; `redelivered` applies the field loss.
    std::shared_ptr<SKPaymentTransaction> transactionLocked(const Json& stored,
                                                            bool redelivered) const;
    std::vector<std::shared_ptr<SKPaymentTransaction>> unfinishedToDeliverLocked() const;
    // Records the payment's present state in the history.
    void updatePaymentLocked(const Json& stored);
    // Settles every deferred payment: purchased (approve) or failed.
    void settleDeferred(bool approve, const std::string& description, bool deliverNow);
    // What a change may have to undo.
    struct Snapshot {
        Json unfinished, payments, purchases, lastPurchase;
        std::vector<std::string> finished;
        bool receiptDeleted = false;
    };
    Snapshot snapshotLocked() const;
    void restoreLocked(Snapshot snapshot);
    // Writes the receipt made from the state, then the state, and has the store's thread
    // flush them. False when the change could not be kept (the caller undoes it).
    bool saveLocked();
    Json stateLocked() const;
    bool appendLocked(const std::string& line);
    void openJournalLocked();
    size_t compactionBytesLocked() const;
    void flusherLoop();
    void recordPurchaseLocked(const SKPaymentTransaction& transaction);
    // The receipt made from the state; none when there is no purchase or it was deleted.
    std::optional<std::string> receiptTextLocked() const;
    void restoreReceiptLocked(const std::optional<std::string>& before);

    mutable std::mutex mutex_;
    std::string journalPath_;
    int journal_ = -1;                          // appended to
    size_t journalBytes_ = 0;                   // its length, to know when to shorten it
    std::string lastLine_;                      // the newest state's line
    bool owesNewline_ = false;                  // the journal ends in a line cut short
    bool journalBroken_ = false;                // it could not be read: nothing is written over it
    std::optional<std::string> receiptOnFile_;  // what the receipt file holds, when we wrote it
    std::string receiptPath_;
    std::vector<SKProduct> products_;
    bool paymentsAllowed_ = true;
    bool requestFails_ = false;
    Outcome outcome_ = Outcome::Purchased;
    std::string failure_;
    RedeliveredFields redelivered_ = RedeliveredFields::Kept;
    mutable std::mt19937 random_{std::random_device{}()};
    std::optional<std::pair<Outcome, std::string>> nextOutcome_;
    bool holdAnswers_ = false;
    std::vector<std::function<void()>> heldAnswers_;
    std::function<void(const std::string&)> beforeFinish_;
    std::function<void()> afterAddPayment_;
    Json unfinished_ = Json::array();  // [{"id", "product", "state", "username", "error"}]
    Json payments_ =
        Json::array();  // every payment: [{"id", "product", "state", "username", "finished"}]
    Json purchases_ = Json::array();  // every purchase: [{"transaction_id", "product_id"}]
    Json lastPurchase_;               // the newest purchase, which stays in the receipt
    bool receiptDeleted_ = false;
    std::vector<std::string> finished_;
    uint64_t nextId_ = 0;
    std::function<void(std::vector<std::shared_ptr<SKPaymentTransaction>>)> handler_;
    // Files written and not yet flushed, for the store's thread (the flusher): the journal,
    // and whether the receipt was written or removed since the last flush.
    bool unflushed_ = false;
    bool receiptUnflushed_ = false;
    bool stopping_ = false;
    std::condition_variable flushWake_;
    std::thread flusher_;
};

}  // namespace lomvex
