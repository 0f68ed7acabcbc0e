/*
 * Sends one order's receipt to the backend at a time and gathers, per order, everything that waits
 * for that answer. send adds the purchase and the waiting player to the order's flight before
 * deciding whether a request goes out. reply turns the backend's dictionary into a ReceiptAnswer
 * that carries that flight, then hands it to the callback. park and unpark keep purchases of
 * unaccepted orders apart from the wire, and describe prints both maps in key order.
 */
#include "iap/ReceiptSender.h"

#include "lomvex/Log.h"
#include "platform/foundation/JsonUtil.h"

namespace lomvex {

bool ReceiptSender::send(ReceiptSending sending) {
    auto [at, first] = wire_.try_emplace(sending.orderId);
    Flight& flight = at->second;
    // The purchase and liveness join the flight even when the order is already on the wire, so the
    // one answer reports them all; the amount and the request come only from the first sending.
    if (sending.transaction) flight.transactions.emplace_back(sending.transaction, sending.stored);
    flight.live = flight.live || sending.live;
    if (!first) {
        log("PyxSDK order " + sending.orderId +
            " is on its way already; its answer settles this one too");
        return false;
    }
    flight.amount = sending.amount;
    backend_->validate(
        sending.appId, sending.orderId, sending.receipt, sending.amount,
        [this, alive = std::weak_ptr<bool>(alive_), orderId = sending.orderId](const Json& answer) {
            if (alive.lock()) reply(orderId, answer);
        });
    return true;
}

void ReceiptSender::reply(const std::string& orderId, const Json& answer) {
    log("PyxSDK validateReceipt:" + lomvex::describe(answer));
    log("PyxSDK answer for order_id == " + orderId);
    ReceiptAnswer result;
    result.orderId = orderId;
    result.reply = answer;
    const Json* code = jsonMember(answer, "code");
    // Accepted only when the reply's code reads as 200; a reply without a code is not accepted.
    result.accepted = code && jsonIntValue(*code) == 200;
    result.reason = jsonString(answer, "reason").value_or("");
    // The flight leaves the wire before answered_ runs, so a sending made from inside that
    // callback goes out as a new request.
    if (auto it = wire_.find(orderId); it != wire_.end()) {
        result.amount = std::move(it->second.amount);
        result.transactions = std::move(it->second.transactions);
        result.live = it->second.live;
        wire_.erase(it);
    }
    answered_(std::move(result));
}

void ReceiptSender::park(const std::string& orderId,
                         const std::vector<std::shared_ptr<SKPaymentTransaction>>& transactions) {
    if (transactions.empty()) return;
    // Duplicates are compared by pointer, so the same transaction object parked twice is kept
    // once.
    auto& parked = parked_[orderId];
    for (const auto& t : transactions)
        if (std::find(parked.begin(), parked.end(), t) == parked.end()) parked.push_back(t);
}

std::vector<std::shared_ptr<SKPaymentTransaction>> ReceiptSender::unpark(
    const std::string& orderId) {
    std::vector<std::shared_ptr<SKPaymentTransaction>> out;
    if (auto it = parked_.find(orderId); it != parked_.end()) {
        out = std::move(it->second);
        parked_.erase(it);
    }
    return out;
}

std::string ReceiptSender::describe() const {
    std::string text;
    for (const auto& [order, flight] : wire_) {
        text += "wire " + order + (flight.live ? " live" : "") + ":";
        for (const auto& [t, stored] : flight.transactions)
            text += " " + t->transactionIdentifier + (stored ? "" : "?");
        text += ";";
    }
    for (const auto& [order, transactions] : parked_) {
        text += "parked " + order + ":";
        for (const auto& t : transactions) text += " " + t->transactionIdentifier;
        text += ";";
    }
    return text;
}

}  // namespace lomvex
