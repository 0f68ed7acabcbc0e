/*
 * A deterministic simulator for the purchase core, IAPManager. World owns one Models: a FIFO task
 * loop, storage with a memory and a durable copy, a store of payments and a receipt file, a
 * backend of orders and pending requests, and a game delegate that counts what it hears. Nothing
 * moves on its own; World::apply runs one Event, and enabled() lists the events possible next.
 * checkSafety judges invariants after every applied event. healthyTail drives the world to rest,
 * restarts it, buys every product again, and hands the result to the oracle. explore searches
 * schedules depth first, pruning by signature(); randomSchedules draws schedules at random from a
 * seed.
 */
#include "iap/PurchaseSimulator.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <sstream>
#include <unordered_map>

#include "iap/IAPManager.h"
#include "lomvex/Log.h"
#include "platform/foundation/JsonUtil.h"
#include "support/PurchaseOracle.h"

namespace lomvex::sim {

// The three products the test worlds draw their orders from. The backend's amount for an order is
// derived from its product id by amountFromProductIdentifier, here and in the World constructor.
std::string productSix() {
    return std::string(kProductIdentifierPrefix) + "6";
}
std::string productSixRepeat() {
    return std::string(kProductIdentifierPrefix) + "6.repeat";
}
std::string productThirty() {
    return std::string(kProductIdentifierPrefix) + "30";
}

namespace {

// The only application id the simulated backend accepts; decide refuses any request that carries
// another one or none. restart hands it to the core, except in the first life of a
// noAppIdFirstLife world.
constexpr const char* kAppId = "10001";

// A backend answer. "200" is an acceptance, "500" a refusal, and Serve uses "1000" for a request
// or answer lost on the network.
Json reply(const std::string& code, const std::string& reason) {
    return Json{{"code", code}, {"reason", reason}};
}

// The receipt file's text: the purchases it holds, by store index.
std::string receiptText(const std::vector<int>& purchases) {
    // For example {0, 2} gives "rcpt:0,2", and an empty list gives "rcpt:". signature() uses the
    // same text.
    std::string text = "rcpt:";
    for (size_t i = 0; i < purchases.size(); ++i)
        text += (i ? "," : "") + std::to_string(purchases[i]);
    return text;
}

// The inverse of receiptText. The result is nullopt when the prefix is missing or an item does not
// parse as a number. Empty items are skipped, so "rcpt:" gives an empty list, which differs from
// nullopt. For example "rcpt:0,2" gives {0, 2}, and "junk" gives nullopt.
std::optional<std::vector<int>> parseReceipt(const std::string& text) {
    if (text.rfind("rcpt:", 0) != 0) return std::nullopt;
    std::vector<int> out;
    std::stringstream in(text.substr(5));
    for (std::string item; std::getline(in, item, ',');) {
        if (item.empty()) continue;
        try {
            out.push_back(std::stoi(item));
        } catch (...) {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

// names is indexed by kind, so it must follow the order of Event::Kind. parseSchedule reads the
// same words, so a printed schedule reads back as it was. For example Decide with a=0 and b=4
// prints "decide(0,4)", while Recharge and Settle print only a.
std::string Event::text() const {
    static const char* names[] = {"recharge", "repost",  "run",   "answer", "decide", "approve",
                                  "serve",    "release", "flush", "kill",   "settle"};
    std::string t = std::string(names[kind]) + "(" + std::to_string(a);
    if (kind == Decide || kind == Approve || kind == Serve || kind == Flush || kind == Kill)
        t += "," + std::to_string(b);
    if (kind == Serve) t += "," + std::to_string(c);
    return t + ")";
}

// ---------------------------------------------------------------------------------------
// The models.

struct World::Models {
    // The loop: tasks run first in, first out.
    struct Task {
        std::string what;
        std::function<void()> run;
    };
    // Core callbacks, store reports, storage completions and backend answers all wait here. They
    // run only when a RunTask or Settle event pops the front task.
    std::deque<Task> tasks;

    // Storage.
    Json memory = Json::object(), durable = Json::object();
    // True when memory holds changes that were never copied to durable. A successful Flush copies
    // them; a Kill rolls memory back to durable and loses them.
    bool dirty = false;
    // whenDurable callbacks waiting for the next Flush. The Flush answers each one true or false,
    // through a task on the loop.
    std::vector<std::pair<std::string, std::function<void(bool)>>> waiters;

    // The store.
    struct Payment {
        std::string product, username;
        // Every payment begins as purchasing, until a Decide event or addPayment's blocking
        // changes it.
        int state = SKPaymentTransactionStatePurchasing;
        // Set once the store has made its first decision. enabled() offers Decide only while a
        // payment is undecided and still purchasing.
        bool decided = false;
        // Set by finish(). restart redelivers purchased and failed payments whose flag is still
        // clear.
        bool finished = false;
        std::string error;
    };
    // A payment's index is its store identity: it is the transaction id "t<index>", the
    // storeReference, and the number written into the receipt text.
    std::vector<Payment> payments;
    std::vector<int> receipt;  // the receipt file, by payment index
    // Until the first purchase there is no receipt file, and receipt() returns nothing.
    bool receiptWritten = false;
    // The store's reports waiting to be posted: none (each goes to the loop at once).
    std::weak_ptr<SKPaymentTransactionObserver> observer;
    // The store reports a transaction: a task on the loop.
    void deliver(int payment, int state, bool fieldsKept) {
        // The report runs only as a task. The observer is held weakly and locked when the task
        // runs, so the report reaches whichever observer is registered by then. When fieldsKept is
        // false the transaction's applicationUsername comes back empty.
        tasks.push_back({"deliver " + std::to_string(payment) + "/" + std::to_string(state) +
                             (fieldsKept ? "k" : "l"),
                         [this, payment, state, fieldsKept] {
                             if (auto o = observer.lock())
                                 o->updatedTransactions(queue,
                                                        {transaction(payment, state, fieldsKept)});
                         }});
    }
    SKPaymentQueue queue;
    struct ProductsRequest {
        // The request, and the callback the core gave with it, which gets the catalogue on an
        // Answer event.
        std::shared_ptr<SKProductsRequest> request;
        std::function<void(std::vector<SKProduct>, std::optional<Error>)> done;
        // Cleared when a newer request arrives. The Answer task's name and the signature mark the
        // latest request with "*".
        bool latest = true;
    };
    std::vector<ProductsRequest> productRequests;

    // The backend.
    struct Order {
        // amount is derived from product when the order is created.
        std::string id, product, amount;
        // The payment index the backend used to pay this order, or -1 while the order is unpaid.
        int paidBy = -1;
    };
    std::vector<Order> orders;
    // Orders that decide refuses with a 500 whatever the request carries.
    std::set<std::string> refusedForGood;
    // How many more times receipt() returns nothing even though a receipt has been written.
    int receiptMisses = 0;
    // A validate call the core made; it stays unanswered until a Serve event takes it.
    struct Request {
        OptString appId;
        std::string order, receipt, amount;
        std::function<void(const Json&)> done;
    };
    std::vector<Request> requests;
    // A backend answer already decided, and its payment already recorded, but not delivered until
    // a Release event. enabled() allows only one held answer at a time.
    struct Held {
        std::string order;
        Json reply;
        std::function<void(const Json&)> done;
    };
    std::vector<Held> held;

    // The game.
    struct Game : IAPManagerDelegate {
        // The back-pointer the World constructor sets, so the delegate's callbacks can record into
        // the models.
        World::Models* m = nullptr;
        // The player's waiting state. It must be false once everything is settled; healthyTail and
        // the oracle both check it.
        bool waiting = false;
        // checkSafety requires that successes never outnumber the orders the game was told were
        // paid.
        void payISuccess(const std::string& amount) override {
            ++m->successes;
            m->successAmounts.push_back(amount);
        }
        void payIFail(const std::string&) override { ++m->failures; }
        void purchaseWaiting() override { waiting = true; }
        void purchaseWaitEnded() override { waiting = false; }
        void purchaseFailed(const std::string&) override {}
        // Counts each notice per order, with live and quiet notices kept apart, and records the
        // amount given with the latest notice.
        void orderPaid(const std::string& orderId, const std::string& amount, bool live) override {
            (live ? m->toldLive : m->told)[orderId] += 1;
            m->toldAmount[orderId] = amount;
            if (live) ++m->liveTold;
        }
        // Records into the current life's map. restart appends a new map for each life after the
        // first.
        void paymentResult(const PaymentResult& result) override {
            m->results.back()[result.orderId].push_back(paymentOutcomeName(result.outcome));
        }
    };
    std::shared_ptr<Game> game = std::make_shared<Game>();
    std::map<std::string, int> told, toldLive;
    std::map<std::string, std::string> toldAmount;
    int successes = 0, liveTold = 0, failures = 0;
    std::vector<std::string> successAmounts;
    // The payment results the game heard, life by life.
    std::vector<std::map<std::string, std::vector<std::string>>> results{1};
    int lives = 0;

    std::shared_ptr<IAPManager> core;
    // The counts of kills, storage faults, network faults and reposts are bounded by the
    // Universe's max* fields. nextOrder is the index of the next order to recharge.
    int kills = 0, storageFaults = 0, networkFaults = 0, reposts = 0, nextOrder = 0;

    // Lookups.
    int orderIndex(const std::string& id) const {
        // The constructor adds each id only once, so the first match is the only match.
        for (size_t i = 0; i < orders.size(); ++i)
            if (orders[i].id == id) return int(i);
        return -1;
    }
    // The order the backend paid with this payment, or -1 if the payment has not been used.
    int usedBy(int payment) const {
        for (size_t i = 0; i < orders.size(); ++i)
            if (orders[i].paidBy == payment) return int(i);
        return -1;
    }
    // Only a purchased transaction gets an identifier, "t<index>", the same form
    // receiptTransactions returns. storeReference carries the index, which is how finish() finds
    // the payment again.
    std::shared_ptr<SKPaymentTransaction> transaction(int index, int state, bool fieldsKept) const {
        const Payment& p = payments[size_t(index)];
        auto t = std::make_shared<SKPaymentTransaction>();
        if (state == SKPaymentTransactionStatePurchased)
            t->transactionIdentifier = "t" + std::to_string(index);
        t->payment = {p.product, fieldsKept ? p.username : std::string()};
        t->transactionState = state;
        if (state == SKPaymentTransactionStateFailed) t->error = Error{"SKErrorDomain", 2, p.error};
        t->storeReference = uint64_t(index);
        return t;
    }
    // Rebuilds the receipt file. For example, with payment 0 purchased and finished and payment 1
    // purchased but unfinished, purchased(2) writes {1, 2}. Calling purchased(0) again would bring
    // 0 back into the file, because the newest purchase is always included.
    void purchased(int index) {
        payments[size_t(index)].state = SKPaymentTransactionStatePurchased;
        // The receipt holds every purchase not finished, and the newest.
        receipt.clear();
        for (size_t i = 0; i < payments.size(); ++i)
            if (payments[i].state == SKPaymentTransactionStatePurchased &&
                (!payments[i].finished || int(i) == index))
                receipt.push_back(int(i));
        receiptWritten = true;
    }
    // Used by addPayment to fail a new payment of a product while an earlier purchase of that
    // product is still unfinished.
    bool unfinishedPurchaseOf(const std::string& product) const {
        return std::any_of(payments.begin(), payments.end(), [&](const Payment& p) {
            return p.product == product && p.state == SKPaymentTransactionStatePurchased &&
                   !p.finished;
        });
    }
    // What the backend decides for a request: the reply, and the purchase it pays with.
    std::pair<Json, int> decide(const Request& r, int choice) const {
        // The checks run in order, and the first refusal wins. An unknown order, or one refused
        // for good, gets a 500 and uses no payment.
        const int o = orderIndex(r.order);
        if (o < 0 || refusedForGood.count(r.order)) return {reply("500", "请求失败"), -1};
        // An order paid already is answered so whatever else the request says.
        if (orders[size_t(o)].paidBy >= 0) return {reply("200", "订单已支付"), -1};
        // A missing or different application id, or an amount other than the order's own, is
        // refused.
        if (r.appId.value_or("") != kAppId || orders[size_t(o)].amount != r.amount)
            return {reply("500", "请求失败"), -1};
        const auto held = parseReceipt(r.receipt);
        if (!held) return {reply("500", "请求失败"), -1};
        // candidates repeats the order checks and parses the receipt again, so an empty result
        // here means no purchase in the receipt can pay this order.
        const auto c = candidates(r);
        if (c.empty()) return {reply("500", "请求失败"), -1};
        // The choice wraps around, so a hand-written schedule may give any number. For example,
        // candidates {1, 3} with choice 3 gives 3 % 2 = 1, so the order is paid with payment 3.
        return {reply("200", "success"), c[size_t(choice) % c.size()]};
    }
    // The unused purchases of the order's product in the receipt sent, oldest first.
    std::vector<int> candidates(const Request& r) const {
        std::vector<int> out;
        const int o = orderIndex(r.order);
        const auto held = parseReceipt(r.receipt);
        if (o < 0 || !held || orders[size_t(o)].paidBy >= 0 || refusedForGood.count(r.order))
            return out;
        // The receipt text may come from damaged stored data, so each index is range-checked
        // before it is used. It must also be of the order's product, purchased, and used by no
        // other order.
        for (int p : *held)
            if (p >= 0 && size_t(p) < payments.size() &&
                payments[size_t(p)].product == orders[size_t(o)].product &&
                payments[size_t(p)].state == SKPaymentTransactionStatePurchased && usedBy(p) < 0)
                out.push_back(p);
        return out;
    }
};

namespace {

// The delay given to postAfter is dropped, so a timer runs as a plain FIFO task and can fire
// before any store report or answer that comes later. isCurrent is always true, since every task
// runs when the test applies an event.
class SimLoop final : public PurchaseLoop {
public:
    explicit SimLoop(World::Models& m) : m_(m) {}
    void post(std::string what, std::function<void()> task) override {
        m_.tasks.push_back({std::move(what), std::move(task)});
    }
    void postAfter(double, std::string what, std::function<void()> task) override {
        m_.tasks.push_back({std::move(what), std::move(task)});
    }
    bool isCurrent() const override { return true; }

private:
    World::Models& m_;
};

class SimStorage final : public PurchaseStorage {
public:
    explicit SimStorage(World::Models& m) : m_(m) {}
    // The core reads memory and not durable, so it sees its own writes even before they are
    // flushed.
    Json value(const std::string& key) const override { return m_.memory.value(key, Json()); }
    void change(const std::function<void(Json&)>& change) override {
        change(m_.memory);
        m_.dirty = true;
    }
    void whenDurable(std::string what, std::function<void(bool)> done) override {
        // With nothing unflushed and no one waiting, the callback is answered true at once, though
        // still through a task. Otherwise it waits behind the earlier waiters for the next Flush.
        if (!m_.dirty && m_.waiters.empty()) {
            m_.tasks.push_back({what + " (stored)", [done = std::move(done)] { done(true); }});
            return;
        }
        m_.waiters.emplace_back(std::move(what), std::move(done));
    }

private:
    World::Models& m_;
};

class SimStore final : public PurchaseStore {
public:
    explicit SimStore(World::Models& m) : m_(m) {}
    // Only records the observer. restart queues the redeliveries itself, before the core starts.
    void observe(std::weak_ptr<SKPaymentTransactionObserver> observer) override {
        m_.observer = std::move(observer);
        // What was never finished comes again (delivered with the restart's field choice;
        // see World::restart).
    }
    bool canMakePayments() override { return true; }
    void requestProducts(
        const std::shared_ptr<SKProductsRequest>& request,
        std::function<void(std::vector<SKProduct>, std::optional<Error>)> done) override {
        // Every earlier request loses its latest mark; all of them can still be answered, in any
        // order.
        for (auto& r : m_.productRequests) r.latest = false;
        m_.productRequests.push_back({request, std::move(done), true});
    }
    void addPayment(const SKPayment& payment) override {
        World::Models::Payment p;
        p.product = payment.productIdentifier;
        p.username = payment.applicationUsername;
        const int index = int(m_.payments.size());
        // Checked before the new payment is pushed, so the new payment never blocks itself. A
        // blocked payment is still reported as purchasing first, and then as failed. It is marked
        // decided, so enabled() never offers a Decide for it.
        const bool blocked = m_.unfinishedPurchaseOf(p.product);
        m_.payments.push_back(p);
        m_.deliver(index, SKPaymentTransactionStatePurchasing, true);
        if (blocked) {
            auto& stored = m_.payments.back();
            stored.state = SKPaymentTransactionStateFailed;
            stored.decided = true;
            stored.error = "An earlier purchase of this product has not been finished";
            m_.deliver(index, SKPaymentTransactionStateFailed, true);
        }
    }
    void finish(const std::shared_ptr<SKPaymentTransaction>& transaction) override {
        // A null transaction, or a reference outside the payments, is ignored.
        if (transaction && transaction->storeReference < m_.payments.size())
            m_.payments[transaction->storeReference].finished = true;
    }
    OptString receipt() override {
        // Misses are counted only once a receipt exists; a call with no receipt yet does not use
        // one up.
        if (m_.receiptMisses > 0 && m_.receiptWritten) {
            --m_.receiptMisses;
            return std::nullopt;
        }
        if (!m_.receiptWritten) return std::nullopt;
        return receiptText(m_.receipt);
    }
    // Turns a receipt back into the transaction ids "t<n>", which transaction() gives purchased
    // payments. Unparseable text gives nullopt.
    std::optional<std::set<std::string>> receiptTransactions(const std::string& receipt) override {
        const auto held = parseReceipt(receipt);
        if (!held) return std::nullopt;
        std::set<std::string> ids;
        for (int p : *held) ids.insert("t" + std::to_string(p));
        return ids;
    }

private:
    World::Models& m_;
};

// The backend only queues the call; nothing answers it until a Serve event.
class SimBackend final : public ReceiptBackend {
public:
    explicit SimBackend(World::Models& m) : m_(m) {}
    void validate(const OptString& appId, const std::string& orderId, const std::string& receipt,
                  const std::string& amount, std::function<void(const Json&)> done) override {
        m_.requests.push_back({appId, orderId, receipt, amount, std::move(done)});
    }

private:
    World::Models& m_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// The world.

World::World(const Universe& universe) : universe_(universe), m_(std::make_unique<Models>()) {
    // Lets the game delegate record into the models.
    m_->game->m = m_.get();
    // The backend knows an order id once, of the product it was first posted with (the page
    // may post the same id again for another product).
    for (const auto& o : universe.orders)
        if (m_->orderIndex(o.id) < 0)
            m_->orders.push_back({o.id, o.product, amountFromProductIdentifier(o.product)});
    m_->refusedForGood = universe.refusedForGood;
    m_->receiptMisses = universe.receiptMisses;
    // Stored values that are not a JSON object become an empty table. The copy into durable makes
    // the initial values count as already on storage, so a kill cannot lose them.
    m_->memory = universe.storedValues.is_object() ? universe.storedValues : Json::object();
    m_->durable = m_->memory;
    // The universe's payments are already decided, so no Decide is offered for them. A payment
    // given as purchased goes through purchased(), which writes it into the receipt.
    for (const auto& p : universe.payments) {
        Models::Payment payment;
        payment.product = p.product;
        payment.username = p.username;
        payment.decided = true;
        payment.state = p.state == SKPaymentTransactionStateFailed ? SKPaymentTransactionStateFailed
                        : p.state == SKPaymentTransactionStateDeferred
                            ? SKPaymentTransactionStateDeferred
                            : SKPaymentTransactionStatePurchasing;
        if (payment.state == SKPaymentTransactionStateFailed) payment.error = "Payment cancelled";
        m_->payments.push_back(payment);
        if (p.state == SKPaymentTransactionStatePurchased)
            m_->purchased(int(m_->payments.size()) - 1);
    }
    // If start throws, the exception becomes a violation instead of escaping the constructor.
    try {
        restart(true);
    } catch (const std::exception& e) {
        violation(std::string("the start threw: ") + e.what());
    }
}

World::~World() {
    // The core's waiting steps hold it; they go first.
    m_->tasks.clear();
    m_->waiters.clear();
    m_->requests.clear();
    m_->held.clear();
    m_->productRequests.clear();
    m_->core.reset();
}

// Builds new adapters around the same Models. The store, storage and backend state survive the
// restart, while the core and its in-memory state are new.
void World::restart(bool fieldsKept) {
    PurchaseEnvironment environment;
    environment.loop = std::make_shared<SimLoop>(*m_);
    environment.storage = std::make_shared<SimStorage>(*m_);
    environment.store = std::make_shared<SimStore>(*m_);
    environment.backend = std::make_shared<SimBackend>(*m_);
    // lives is still 0 only during the constructor's first restart, so only the first life of a
    // noAppIdFirstLife world runs without an application id.
    if (universe_.noAppIdFirstLife && m_->lives == 0)
        environment.appId = [] { return OptString(); };
    else
        environment.appId = [] { return OptString(kAppId); };
    m_->core = std::make_shared<IAPManager>(environment);
    m_->core->setDelegate(m_->game);
    // The first life uses the map the results start with; each later life gets a new one.
    if (m_->lives++ > 0) m_->results.emplace_back();
    // A new process shows no waiting screen, so the flag starts false.
    m_->game->waiting = false;
    // The store delivers again what was never finished, purchases and failures.
    for (size_t i = 0; i < m_->payments.size(); ++i) {
        const auto& p = m_->payments[i];
        if (!p.finished && (p.state == SKPaymentTransactionStatePurchased ||
                            p.state == SKPaymentTransactionStateFailed))
            m_->deliver(int(i), p.state, fieldsKept);
    }
    m_->core->start();
}

// The order of this list is the branching order of explore, and randomSchedules draws from it.
std::vector<Event> World::enabled() const {
    std::vector<Event> out;
    const Models& m = *m_;
    // Only the front task can run, so the loop's FIFO order is never broken.
    if (!m.tasks.empty()) out.push_back({Event::RunTask});
    if (m.dirty || !m.waiters.empty()) {
        // A successful flush is always possible while anything is pending. A failing flush is
        // offered only while storage faults are left.
        out.push_back({Event::Flush, 0, 1});
        if (m.storageFaults < universe_.maxStorageFaults) out.push_back({Event::Flush, 0, 0});
    }
    for (size_t r = 0; r < m.productRequests.size(); ++r) out.push_back({Event::Answer, int(r)});
    for (size_t p = 0; p < m.payments.size(); ++p) {
        const auto& pay = m.payments[p];
        // 1, 2 and 4 are the outcomes apply's Decide handles: purchased, failed and deferred.
        if (!pay.decided && pay.state == SKPaymentTransactionStatePurchasing)
            for (int outcome : {1, 2, 4}) out.push_back({Event::Decide, int(p), outcome});
        // 1 approves the deferred payment and 2 declines it.
        if (pay.state == SKPaymentTransactionStateDeferred && !pay.finished)
            for (int b : {1, 2}) out.push_back({Event::Approve, int(p), b});
    }
    for (size_t q = 0; q < m.requests.size(); ++q) {
        const auto c = m.candidates(m.requests[q]);
        // One Accept per candidate purchase, and at least one even when there are none.
        for (size_t choice = 0; choice < std::max<size_t>(1, c.size()); ++choice)
            out.push_back({Event::Serve, int(q), Accept, int(choice)});
        if (m.networkFaults < universe_.maxNetworkFaults)
            for (int mode : {Refuse, LoseRequest, LoseAnswer})
                out.push_back({Event::Serve, int(q), mode, 0});
        // A Hold is offered only while no other answer is held.
        if (universe_.holdAnswers && m.held.empty()) out.push_back({Event::Serve, int(q), Hold, 0});
    }
    for (size_t h = 0; h < m.held.size(); ++h) out.push_back({Event::Release, int(h)});
    // Orders are recharged in their listed order, one at a time.
    if (m.nextOrder < int(universe_.orders.size())) out.push_back({Event::Recharge, m.nextOrder});
    // Any order already recharged may be posted again, while reposts are left.
    if (m.reposts < universe_.maxReposts)
        for (int k = 0; k < m.nextOrder; ++k) out.push_back({Event::Repost, k});
    // Kill with kept=1 comes first; kept=0 drops the payment usernames in the redelivered reports.
    if (m.kills < universe_.maxKills)
        for (int kept : {1, 0}) out.push_back({Event::Kill, 0, kept});
    return out;
}

void World::apply(const Event& e) {
    // Even ignored events go into the journal, so it shows the schedule exactly as it was given.
    journal_.push_back(e.text());
    // A schedule written by hand may name what is not there: a step that does nothing.
    const Models& cm = *m_;
    auto within = [](int index, size_t size) { return index >= 0 && size_t(index) < size; };
    if ((e.kind == Event::Decide || e.kind == Event::Approve) && !within(e.a, cm.payments.size()))
        return;
    if (e.kind == Event::Serve && !within(e.a, cm.requests.size())) return;
    if (e.kind == Event::Release && !within(e.a, cm.held.size())) return;
    if (e.kind == Event::Answer && !within(e.a, cm.productRequests.size())) return;
    if (e.kind == Event::RunTask && cm.tasks.empty()) return;
    if ((e.kind == Event::Recharge || e.kind == Event::Repost) &&
        !within(e.a, universe_.orders.size()))
        return;
    // Events skipped above are never traced, and never reach checkSafety.
    if (std::getenv("LOMVEX_SIM_TRACE")) log("sim: " + e.text());
    Models& m = *m_;
    try {
        switch (e.kind) {
            case Event::RunTask: {
                // The task is taken off the queue before it runs, because running it may push new
                // tasks.
                auto task = std::move(m.tasks.front());
                m.tasks.pop_front();
                task.run();
                break;
            }
            case Event::Flush: {
                // A failed flush leaves durable and dirty as they were, but its waiters are still
                // answered, with false.
                if (e.b) {
                    m.durable = m.memory;
                    m.dirty = false;
                } else {
                    ++m.storageFaults;
                }
                // The list is moved out first, so that a callback that registers again waits for
                // the following flush. The answers are queued as tasks and do not run here.
                auto waiters = std::move(m.waiters);
                m.waiters.clear();
                for (auto& [what, done] : waiters)
                    m.tasks.push_back({what + (e.b ? " (stored)" : " (failed)"),
                                       [done = std::move(done), ok = e.b != 0] { done(ok); }});
                break;
            }
            case Event::Answer: {
                // Whatever was asked, every answer carries the full three-product catalogue. The
                // task name takes the first identifier of the request.
                auto r = std::move(m.productRequests[size_t(e.a)]);
                m.productRequests.erase(m.productRequests.begin() + e.a);
                std::vector<SKProduct> catalogue;
                for (const auto& p : {productSix(), productSixRepeat(), productThirty()})
                    catalogue.push_back({p, amountFromProductIdentifier(p), "gift " + p});
                m.tasks.push_back(
                    {std::string("products ") + *r.request->identifiers().begin() +
                         (r.latest ? "*" : ""),
                     [done = std::move(r.done), catalogue] { done(catalogue, std::nullopt); }});
                break;
            }
            case Event::Decide: {
                auto& p = m.payments[size_t(e.a)];
                // Any outcome other than 1 or 2 counts as deferred.
                p.decided = true;
                if (e.b == 1) {
                    m.purchased(e.a);
                } else if (e.b == 2) {
                    p.state = SKPaymentTransactionStateFailed;
                    p.error = "Payment cancelled";
                } else {
                    p.state = SKPaymentTransactionStateDeferred;
                }
                m.deliver(e.a, p.state, true);
                break;
            }
            case Event::Approve: {
                auto& p = m.payments[size_t(e.a)];
                if (e.b == 1) {
                    m.purchased(e.a);
                } else {
                    p.state = SKPaymentTransactionStateFailed;
                    p.error = "The purchase was declined";
                }
                m.deliver(e.a, p.state, true);
                break;
            }
            case Event::Serve: {
                // The request is taken off the queue whatever the outcome. Accept and Hold are the
                // only outcomes that do not count as network faults.
                auto r = std::move(m.requests[size_t(e.a)]);
                m.requests.erase(m.requests.begin() + e.a);
                if (e.b != Accept && e.b != Hold) ++m.networkFaults;
                auto answer = [&](const Json& text) {
                    m.tasks.push_back({"answer " + r.order + " " + text.dump(),
                                       [done = std::move(r.done), text] { done(text); }});
                };
                // A refused request never reaches the backend's books, and no payment is used.
                if (e.b == Refuse) {
                    answer(reply("500", "请求失败"));
                    break;
                }
                // A lost request also leaves the order untouched; the core hears "1000".
                if (e.b == LoseRequest) {
                    answer(reply("1000", "请求失败"));
                    break;
                }
                auto [decided, paidWith] = m.decide(r, e.c);
                // The payment is recorded before the answer is sent or withheld. After a
                // LoseAnswer the backend has paid the order while the core hears "1000"; a Hold
                // records the payment as well.
                if (paidWith >= 0) m.orders[size_t(m.orderIndex(r.order))].paidBy = paidWith;
                if (e.b == LoseAnswer)
                    answer(reply("1000", "请求失败"));
                else if (e.b == Hold)
                    m.held.push_back({r.order, decided, std::move(r.done)});
                else
                    answer(decided);
                break;
            }
            case Event::Release: {
                auto h = std::move(m.held[size_t(e.a)]);
                m.held.erase(m.held.begin() + e.a);
                m.tasks.push_back({"answer " + h.order + " " + h.reply.dump(),
                                   [done = std::move(h.done), text = h.reply] { done(text); }});
                break;
            }
            case Event::Recharge: {
                // A recharge does three things in order: validate stored receipts, set the order,
                // then ask for the product. It also advances nextOrder.
                const auto& order = universe_.orders[size_t(e.a)];
                ++m.nextOrder;
                m.core->validateReceipt();
                m.core->setOrder_id(order.id);
                m.core->fetchProducts({order.product});
                break;
            }
            case Event::Repost: {
                // A repost sets the order and asks for the product again, but does not validate
                // receipts or advance nextOrder.
                const auto& order = universe_.orders[size_t(e.a)];
                ++m.reposts;
                m.core->setOrder_id(order.id);
                m.core->fetchProducts({order.product});
                break;
            }
            case Event::Settle:
                // Settle runs tasks; when there are none it flushes successfully, and then answers
                // the oldest product request. It never decides payments or serves the backend, so
                // "settle(0)" in a scene stops where the store or the backend must act. At most
                // 1000 steps are taken.
                for (int round = 0; round < 1000; ++round) {
                    if (!m.tasks.empty()) {
                        auto task = std::move(m.tasks.front());
                        m.tasks.pop_front();
                        task.run();
                    } else if (m.dirty || !m.waiters.empty()) {
                        apply({Event::Flush, 0, 1});
                    } else if (!m.productRequests.empty()) {
                        apply({Event::Answer, 0});
                    } else {
                        break;
                    }
                }
                break;
            case Event::Kill: {
                // A kill drops everything in flight: tasks, waiters, unflushed writes, product
                // requests, backend requests and held answers. A payment already recorded for a
                // held answer stays recorded.
                ++m.kills;
                m.tasks.clear();
                m.waiters.clear();
                m.memory = m.durable;
                m.dirty = false;
                m.productRequests.clear();
                m.requests.clear();
                m.held.clear();
                m.core.reset();
                restart(e.b != 0);
                break;
            }
        }
    } catch (const std::exception& ex) {
        violation("the SDK threw after " + e.text() + ": " + ex.what());
    }
    // Runs after every event that was not skipped, even when the event threw.
    checkSafety(e.text());
}

// Each distinct text is kept only once, in the order it first appeared.
void World::violation(const std::string& text) {
    if (std::find(violations_.begin(), violations_.end(), text) == violations_.end())
        violations_.push_back(text);
}

void World::checkSafety(const std::string& after) {
    const Models& m = *m_;
    // A charge the backend has not used is never lost from the device: it is unfinished in
    // the store's queue, or a receipt that holds it is on storage with an order of its
    // product that is still to be paid.
    const Json table = m.durable.value(kPendingValidationKey, Json::object());
    for (size_t p = 0; p < m.payments.size(); ++p) {
        const auto& pay = m.payments[p];
        // Only purchases that are finished and paid no order need a stored receipt to keep them.
        if (pay.state != SKPaymentTransactionStatePurchased || !pay.finished ||
            m.usedBy(int(p)) >= 0)
            continue;
        bool kept = false;
        if (table.is_object())
            for (auto it = table.begin(); it != table.end() && !kept; ++it) {
                const int o = m.orderIndex(it.key());
                if (o < 0 || m.orders[size_t(o)].paidBy >= 0 ||
                    m.orders[size_t(o)].product != pay.product)
                    continue;
                const auto held =
                    parseReceipt(jsonString(it.value(), "receiptBase64").value_or(""));
                // The purchase counts as kept when some pending entry holds it, and that entry's
                // order is known, unpaid, and of the purchase's product.
                kept = held && std::count(held->begin(), held->end(), int(p));
            }
        if (!kept)
            violation("after " + after + ": purchase t" + std::to_string(p) + " of " + pay.product +
                      " is finished, paid no order, and no stored receipt of an unpaid order of "
                      "its product holds it");
    }
    // The game hears of an order's payment at most once, only when the backend paid it, and
    // with its amount.
    std::map<std::string, int> all = m.told;
    for (const auto& [order, n] : m.toldLive) {
        all[order];
        if (n > 1)
            violation("the player heard order " + order + " was paid " + std::to_string(n) +
                      " times");
    }
    for (const auto& [order, n] : all) {
        if (n > 1)
            violation("the game heard order " + order + " was paid quietly " + std::to_string(n) +
                      " times");
        const int o = m.orderIndex(order);
        // orderPaid records an amount with every notice, so at() finds one for each order checked
        // here.
        if (o < 0 || m.orders[size_t(o)].paidBy < 0)
            violation("the game heard order " + order + " was paid, which the backend did not pay");
        else if (m.toldAmount.at(order) != m.orders[size_t(o)].amount)
            violation("the game heard order " + order + " was paid " + m.toldAmount.at(order));
    }
    // For example, one order told quietly and another told live allow at most two payISuccess
    // calls.
    if (m.successes > int(m.told.size() + m.toldLive.size()))
        violation("payISuccess more often than orders were paid");
    // An order goes out with the amount it was made with.
    for (const auto& r : m.requests)
        if (const int o = m.orderIndex(r.order); o >= 0 && r.amount != m.orders[size_t(o)].amount)
            violation("after " + after + ": order " + r.order + " of " +
                      m.orders[size_t(o)].amount + " was sent with the amount " + r.amount);
    // An order is on the wire once at a time.
    std::map<std::string, int> onWire;
    for (const auto& r : m.requests) ++onWire[r.order];
    for (const auto& h : m.held) ++onWire[h.order];
    for (const auto& t : m.tasks)
        if (t.what.rfind("answer ", 0) == 0) ++onWire[t.what.substr(7, t.what.find(' ', 7) - 7)];
    for (const auto& [order, n] : onWire)
        if (n > 1)
            violation("after " + after + ": order " + order + " is on the wire " +
                      std::to_string(n) + " times");
}

// Each settle round does at most one step of each kind. It decides every undecided payment as
// purchased, releases the first held answer, and serves the front request with its newest
// candidate. It stops when a round does nothing, and reports a violation after 1000 rounds.
void World::healthyTail(bool approveDeferred) {
    Models& m = *m_;
    auto settle = [&] {
        for (int round = 0; round < 1000; ++round) {
            bool acted = false;
            if (!m.tasks.empty()) apply({Event::RunTask}), acted = true;
            if (m.dirty || !m.waiters.empty()) apply({Event::Flush, 0, 1}), acted = true;
            if (!m.productRequests.empty()) apply({Event::Answer, 0}), acted = true;
            for (size_t p = 0; p < m.payments.size(); ++p)
                if (!m.payments[p].decided &&
                    m.payments[p].state == SKPaymentTransactionStatePurchasing)
                    apply({Event::Decide, int(p), 1}), acted = true;
            if (!m.held.empty()) apply({Event::Release, 0}), acted = true;
            if (!m.requests.empty()) {
                // The backend's own choice: the newest unused purchase.
                const auto c = m.candidates(m.requests.front());
                apply({Event::Serve, 0, Accept, c.empty() ? 0 : int(c.size()) - 1});
                acted = true;
            }
            if (!acted) return;
        }
        violation("the world did not come to rest");
    };
    settle();
    // Everything answered and stored: nobody waits for anything any more (a restart would
    // hide a loading screen left up).
    if (m.game->waiting) violation("the player is left waiting with everything settled");
    // Deferred payments are approved or declined, as approveDeferred says, and the world settles
    // again.
    for (size_t p = 0; p < m.payments.size(); ++p)
        if (m.payments[p].state == SKPaymentTransactionStateDeferred && !m.payments[p].finished)
            apply({Event::Approve, int(p), approveDeferred ? 1 : 2});
    settle();
    // The game starts again: what was never finished comes again, stored receipts go out.
    for (int restart = 0; restart < 2; ++restart) {
        const int kills = m.kills;
        apply({Event::Kill, 0, 1});
        m.kills = kills;
        settle();
        m.core->validateReceipt();  // as the next recharge does
        settle();
    }
    // Every product can be bought again, and is.
    std::set<std::string> products;
    for (const auto& o : universe_.orders) products.insert(o.product);
    for (const auto& p : universe_.payments) products.insert(p.product);
    int n = 0;
    for (const auto& product : products) {
        const std::string id = "TAIL" + std::to_string(++n);
        m.orders.push_back({id, product, amountFromProductIdentifier(product)});
        m.core->validateReceipt();
        m.core->setOrder_id(id);
        m.core->fetchProducts({product});
        settle();
    }
    checkAtRest();
}

void World::checkAtRest() {
    const Models& m = *m_;
    // Builds the facts the oracle judges from the models: charges, unfinished transactions,
    // ledger, stored pending table, notices and results.
    oracle::Facts facts;
    for (size_t p = 0; p < m.payments.size(); ++p) {
        const auto& pay = m.payments[p];
        const std::string id = "t" + std::to_string(p);
        if (pay.state == SKPaymentTransactionStatePurchased)
            facts.charges.push_back({id, pay.product, pay.username});
        // Payments still purchasing are left out here and are checked by the last loop below.
        if (!pay.finished && pay.state != SKPaymentTransactionStatePurchasing)
            facts.unfinished.push_back(id + " of " + pay.product + " (state " +
                                       std::to_string(pay.state) + ")");
        // Collects the applicationUsername of every payment that did not fail.
        if (pay.state != SKPaymentTransactionStateFailed)
            facts.ordersWithPayments.insert(pay.username);
    }
    for (const auto& o : m.orders)
        facts.ledger.push_back(
            {o.id, o.product, o.amount, o.paidBy < 0 ? "" : "t" + std::to_string(o.paidBy)});
    facts.pending = m.durable.value(kPendingValidationKey, Json::object());
    for (const auto& [order, n] : m.told) facts.toldPaid[order] += n;
    for (const auto& [order, n] : m.toldLive) facts.toldPaid[order] += n;
    facts.toldAmount = m.toldAmount;
    facts.playerWaiting = m.game->waiting;
    facts.results = m.results;
    // The keys of the pending table the universe started with; the oracle receives them as
    // unrecorded.
    const Json earlier = universe_.storedValues.value(kPendingValidationKey, Json::object());
    for (auto it = earlier.begin(); it != earlier.end(); ++it) facts.unrecorded.insert(it.key());
    facts.refusedForGood = universe_.refusedForGood;
    const auto verdict = oracle::judge(facts);
    for (const auto& p : verdict.problems) violation("at rest: " + p);
    // The oracle's stale count is added up here, and explore and randomSchedules report it.
    stale_ += verdict.stale;
    // The simulator's own: the book is on storage as it is in memory, every product can be
    // bought again (each tail order was paid), and no payment is still under way.
    if (facts.pending != m.memory.value(kPendingValidationKey, Json::object()))
        violation("at rest: the pending table is not on storage");
    for (const auto& o : m.orders)
        if (o.id.rfind("TAIL", 0) == 0 && o.paidBy < 0)
            violation("at rest: " + o.product + " cannot be bought again");
    for (size_t p = 0; p < m.payments.size(); ++p)
        if (!m.payments[p].finished && m.payments[p].state == SKPaymentTransactionStatePurchasing)
            violation("at rest: payment " + std::to_string(p) + " is still under way");
}

// Hashes a text made of every piece of state that can change what happens next, including the
// core's describe(). The journal is left out, so different paths that reach the same state get the
// same signature. The "A" marks a world whose current core was started without an application id.
uint64_t World::signature() const {
    const Models& m = *m_;
    std::string s;
    s.reserve(2048);
    s += m.memory.dump();
    s += '|';
    s += m.durable.dump();
    s += m.dirty ? "D|" : "C|";
    for (const auto& [what, done] : m.waiters) s += what + ";";
    s += '|';
    for (const auto& t : m.tasks) s += t.what + ";";
    s += '|';
    for (const auto& p : m.payments)
        s += p.product + "/" + p.username + "/" + std::to_string(p.state) + (p.decided ? "d" : "") +
             (p.finished ? "f" : "") + ";";
    s += receiptText(m.receipt) + (m.receiptWritten ? "|" : "-|");
    for (const auto& r : m.productRequests)
        s += *r.request->identifiers().begin() + (r.latest ? "*" : "") + ";";
    s += '|';
    for (const auto& o : m.orders) s += o.id + "=" + std::to_string(o.paidBy) + ";";
    for (const auto& r : m.requests)
        s += r.order + "/" + r.receipt + "/" + r.amount + "/" + r.appId.value_or("-") + ";";
    s += '|';
    for (const auto& h : m.held) s += h.order + "/" + h.reply.dump() + ";";
    s += '|';
    s += m.core ? m.core->describe() : "";
    s += '|';
    for (const auto& [o, n] : m.told) s += o + "x" + std::to_string(n) + ";";
    for (const auto& [o, n] : m.toldLive) s += o + "X" + std::to_string(n) + ";";
    for (const auto& life : m.results) {
        for (const auto& [o, outcomes] : life) {
            s += o + ":";
            for (const auto& outcome : outcomes) s += outcome + ",";
        }
        s += "/";
    }
    s += std::to_string(m.successes) + "/" + std::to_string(m.liveTold) +
         (m.game->waiting ? "w" : "") + "|";
    s += std::to_string(m.kills) + "," + std::to_string(m.storageFaults) + "," +
         std::to_string(m.networkFaults) + "," + std::to_string(m.reposts) + "," +
         std::to_string(m.nextOrder) + "," + std::to_string(m.receiptMisses) +
         (universe_.noAppIdFirstLife && m.lives == 1 ? "A" : "");
    return std::hash<std::string>{}(s);
}

std::string World::journal() const {
    std::string text;
    for (const auto& e : journal_) text += e + " ";
    return text;
}

// ---------------------------------------------------------------------------------------
// Exploring.

namespace {

// The SDK's log is silent in the simulator, unless LOMVEX_SIM_TRACE is set.
struct QuietLog {
    // When tracing is off, a silent sink is installed and the previous one is kept, to be restored
    // at destruction. When tracing is on, previous stays empty and nothing is restored.
    LogSink previous =
        std::getenv("LOMVEX_SIM_TRACE") ? LogSink() : setLogSink([](const std::string&) {});
    ~QuietLog() {
        if (previous) setLogSink(previous);
    }
};

// Writes the same words parseSchedule reads, so a reported schedule can be replayed through
// LOMVEX_SIM_REPLAY.
std::string describeSchedule(const std::vector<Event>& schedule) {
    std::string text;
    for (const auto& e : schedule) text += e.text() + " ";
    return text;
}

}  // namespace

std::vector<Event> parseSchedule(const std::string& text) {
    static const std::map<std::string, Event::Kind> kinds = {
        {"recharge", Event::Recharge}, {"repost", Event::Repost},   {"run", Event::RunTask},
        {"answer", Event::Answer},     {"decide", Event::Decide},   {"approve", Event::Approve},
        {"serve", Event::Serve},       {"release", Event::Release}, {"flush", Event::Flush},
        {"kill", Event::Kill},         {"settle", Event::Settle}};
    std::vector<Event> out;
    std::stringstream in(text);
    for (std::string word; in >> word;) {
        const auto open = word.find('(');
        // Words with no "(", or with an unknown name, are skipped.
        if (open == std::string::npos || !kinds.count(word.substr(0, open))) continue;
        Event e{kinds.at(word.substr(0, open))};
        int values[3] = {0, 0, 0};
        std::stringstream args(word.substr(open + 1));
        std::string item;
        // atoi stops at the closing ")", so "decide(0,4)" gives a=0 and b=4. Missing arguments
        // stay 0, and anything past the third is ignored.
        for (int i = 0; i < 3 && std::getline(args, item, ','); ++i)
            values[i] = std::atoi(item.c_str());
        e.a = values[0], e.b = values[1], e.c = values[2];
        out.push_back(e);
    }
    return out;
}

// The healthy tail runs only if the schedule itself broke no rule. The violations come back in the
// order they were first found.
std::vector<std::string> replay(const Universe& universe, const std::vector<Event>& schedule,
                                bool approveDeferred) {
    QuietLog quiet;
    World world(universe);
    for (const auto& e : schedule) world.apply(e);
    if (world.violations().empty()) world.healthyTail(approveDeferred);
    return world.violations();
}

// A depth-first search over schedules. Every node builds a new World and replays its whole path,
// and events adds up the length of each replay. The prefix uses no budget. With depth 2, the
// prefix node gets budget 2, its children 1, and their children 0, and each node with budget 0 is
// counted as a schedule.
ExploreResult explore(const Universe& universe, int depth, const std::vector<Event>& prefix,
                      size_t maxFailures) {
    QuietLog quiet;
    ExploreResult result;
    std::unordered_map<uint64_t, int> visited;
    std::vector<Event> path = prefix;
    std::function<void(int)> dfs = [&](int budget) {
        // The search stops once maxFailures schedules have failed.
        if (result.failures.size() >= maxFailures) return;
        std::vector<Event> next;
        {
            World world(universe);
            for (const auto& e : path) world.apply(e);
            result.events += path.size();
            if (!world.violations().empty()) {
                result.failures.push_back(universe.name + ": " + describeSchedule(path) + "\n    " +
                                          world.violations().front());
                return;
            }
            const uint64_t sig = world.signature();
            // visited keeps, for each signature, the largest budget it was reached with. A state
            // reached again with no more budget than before is pruned, because everything below it
            // was already explored.
            auto [it, fresh] = visited.try_emplace(sig, budget);
            if (!fresh && it->second >= budget) return;
            it->second = budget;
            ++result.states;
            // The next events are taken before the tail changes this world; the tail then judges
            // this prefix at rest, and the world is discarded.
            next = world.enabled();
            world.healthyTail(true);
            // Counts nodes whose tail left stale entries, not how many entries were stale.
            result.staleEntries += world.staleEntries() > 0;
            if (world.staleEntries() > 0 && std::getenv("LOMVEX_SIM_SHOW_STALE") &&
                result.staleEntries == 1)
                std::printf("stale: %s\n", describeSchedule(path).c_str());
            if (!world.violations().empty()) {
                result.failures.push_back(universe.name + ": " + describeSchedule(path) +
                                          "+ healthy tail\n    " + world.violations().front());
                return;
            }
        }
        // A node with no budget left, or with nothing enabled, ends one schedule.
        if (budget == 0 || next.empty()) {
            ++result.schedules;
            return;
        }
        for (const auto& e : next) {
            path.push_back(e);
            dfs(budget - 1);
            path.pop_back();
        }
    };
    dfs(depth);
    return result;
}

// The same seed gives the same schedules, because mt19937_64 is deterministic and enabled() lists
// events in a fixed order. Each schedule starts from a new World and runs until length events, a
// violation, or no enabled event. The loop stops after three failures.
ExploreResult randomSchedules(const Universe& universe, uint64_t seed, int count, int length) {
    QuietLog quiet;
    ExploreResult result;
    std::mt19937_64 random(seed);
    for (int i = 0; i < count && result.failures.size() < 3; ++i) {
        World world(universe);
        std::vector<Event> path;
        for (int step = 0; step < length && world.violations().empty(); ++step) {
            const auto next = world.enabled();
            if (next.empty()) break;
            path.push_back(next[random() % next.size()]);
            world.apply(path.back());
        }
        // Each schedule draws at random whether its tail approves or declines deferred payments; a
        // declined run is marked in its failure report.
        const bool approve = random() % 2;
        if (world.violations().empty()) world.healthyTail(approve);
        result.staleEntries += world.staleEntries() > 0;
        ++result.schedules;
        result.events += path.size();
        if (!world.violations().empty())
            result.failures.push_back(universe.name + " seed " + std::to_string(seed) + " #" +
                                      std::to_string(i) + (approve ? "" : " (declined)") + ": " +
                                      describeSchedule(path) + "\n    " +
                                      world.violations().front());
    }
    return result;
}

}  // namespace lomvex::sim
