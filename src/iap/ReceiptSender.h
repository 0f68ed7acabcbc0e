// The receipt sender: sends an order's receipt to the backend, one order on the wire at a
// time. A second sending of an order whose answer is awaited is not sent: it waits for that
// answer, which speaks for it too (its purchase and its player join the first). Purchases
// sent for an order that was not accepted are parked until an acceptance of that order.
//
// Runs on the purchase core's loop only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "iap/PurchaseEnvironment.h"

namespace lomvex {

struct ReceiptSending {
    std::string orderId;
    std::string receipt;
    OptString appId;
    std::string amount;
    // The purchase the receipt was sent for, or null for a stored entry sent again.
    std::shared_ptr<SKPaymentTransaction> transaction;
    // The purchase's receipt is on storage with its order.
    bool stored = true;
    // The player waits for this answer (the current purchase).
    bool live = false;
};

// What came back for one order, with everything that waited for it.
struct ReceiptAnswer {
    std::string orderId;
    std::string amount;  // as sent
    Json reply;
    bool accepted = false;
    std::string reason;  // the reply's "reason", or ""
    // The purchases sent with the receipt or waiting for this answer, with whether each
    // one's receipt was on storage with the order.
    std::vector<std::pair<std::shared_ptr<SKPaymentTransaction>, bool>> transactions;
    bool live = false;  // a player waited for it
};

class ReceiptSender {
public:
    ReceiptSender(std::shared_ptr<ReceiptBackend> backend,
                  std::function<void(ReceiptAnswer)> answered)
        : backend_(std::move(backend)), answered_(std::move(answered)) {}

    // Sends, unless the order is on the wire already (then the sending waits for that
    // answer). Returns whether a request went out.
    bool send(ReceiptSending sending);
    bool onWire(const std::string& orderId) const { return wire_.count(orderId) > 0; }
    // The purchases wait, unfinished, for an acceptance of their order.
    void park(const std::string& orderId,
              const std::vector<std::shared_ptr<SKPaymentTransaction>>& transactions);
    // The purchases parked for the order (they leave the parking).
    std::vector<std::shared_ptr<SKPaymentTransaction>> unpark(const std::string& orderId);
    // A canonical text of what is in flight and parked (the simulator compares states).
    std::string describe() const;

private:
    struct Flight {
        std::string amount;
        std::vector<std::pair<std::shared_ptr<SKPaymentTransaction>, bool>> transactions;
        bool live = false;
    };
    void reply(const std::string& orderId, const Json& reply);

    std::shared_ptr<ReceiptBackend> backend_;
    std::function<void(ReceiptAnswer)> answered_;
    std::map<std::string, Flight> wire_;
    std::map<std::string, std::vector<std::shared_ptr<SKPaymentTransaction>>> parked_;
    // Answers that come after the sender is gone are dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lomvex
