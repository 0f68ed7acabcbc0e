// What the purchase core needs from around it, as four small interfaces: the storage of its
// book, the store, the backend's receipt endpoint, and the one loop it runs on. Everything
// nondeterministic reaches the core through them as an event (a write ending, a store
// report, a backend answer, a task of the loop), so the same core runs against the
// platform in a game and against models in a deterministic simulator, single-threaded,
// with no files, sockets or threads.
//
// The core runs on its loop only: every call into it, and every completion it is handed,
// comes on that loop. The implementations below post there what arrives elsewhere. Each
// step the core leaves waiting is named (`what`) by everything it will act on, so that a
// simulator can tell two states apart by what waits in them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lomvex/Json.h"
#include "platform/storefront/Storefront.h"

namespace lomvex {

// The one loop the core runs on (the game's main run loop).
class PurchaseLoop {
public:
    virtual ~PurchaseLoop() = default;
    // Runs `task` later on the loop, after the tasks posted before it.
    virtual void post(std::string what, std::function<void()> task) = 0;
    // Runs `task` on the loop about `seconds` later.
    virtual void postAfter(double seconds, std::string what, std::function<void()> task) = 0;
    // The caller runs on the loop.
    virtual bool isCurrent() const = 0;
};

// The storage of the core's book: a few keys of a key-value store, changed in memory at
// once and written in the background.
class PurchaseStorage {
public:
    virtual ~PurchaseStorage() = default;
    // The value under `key` as changed so far, or null.
    virtual Json value(const std::string& key) const = 0;
    // Changes several keys in one step (`values` is the whole store, an object; a key set
    // to null is removed). `change` must not call out.
    virtual void change(const std::function<void(Json& values)>& change) = 0;
    // Calls `done` on the loop once every change made so far had its write: true when they
    // are on storage, false when the write failed (it is tried again later).
    virtual void whenDurable(std::string what, std::function<void(bool durable)> done) = 0;
};

// The store, as the core uses it; its reports reach IAPManager::updatedTransactions.
class PurchaseStore {
public:
    virtual ~PurchaseStore() = default;
    // Where the store's reports go, on the loop; transactions never finished are delivered
    // again (as after a restart).
    virtual void observe(std::weak_ptr<SKPaymentTransactionObserver> observer) = 0;
    virtual bool canMakePayments() = 0;
    // Looks up the products of `request`; `done` runs on the loop. A newer request may be
    // started before it answers.
    virtual void requestProducts(
        const std::shared_ptr<SKProductsRequest>& request,
        std::function<void(std::vector<SKProduct> products, std::optional<Error> error)> done) = 0;
    virtual void addPayment(const SKPayment& payment) = 0;
    virtual void finish(const std::shared_ptr<SKPaymentTransaction>& transaction) = 0;
    // The App Store receipt as one line of Base64, or nullopt when there is none.
    virtual OptString receipt() = 0;
    // The identifiers of the purchases a receipt holds, when the store can read it.
    virtual std::optional<std::set<std::string>> receiptTransactions(
        const std::string& receipt) = 0;
};

// The backend's receipt endpoint.
class ReceiptBackend {
public:
    virtual ~ReceiptBackend() = default;
    // Sends one receipt for one order; `done` runs once, on the loop, with the reply
    // dictionary ("code", "reason"; a transport failure is a reply too).
    virtual void validate(const OptString& appId, const std::string& orderId,
                          const std::string& receipt, const std::string& amount,
                          std::function<void(const Json& reply)> done) = 0;
};

struct PurchaseEnvironment {
    std::shared_ptr<PurchaseLoop> loop;
    std::shared_ptr<PurchaseStorage> storage;
    std::shared_ptr<PurchaseStore> store;
    std::shared_ptr<ReceiptBackend> backend;
    // The application id a purchase is recorded and validated with (nullopt: none set).
    std::function<OptString()> appId;
};

// The environment of a game: the main run loop, the user defaults, the process's store
// (SKPaymentQueue) and the backend client (PyxNetWork), of the installed process context.
PurchaseEnvironment platformPurchaseEnvironment();

}  // namespace lomvex
