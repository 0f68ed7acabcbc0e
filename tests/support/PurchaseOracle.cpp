#include "support/PurchaseOracle.h"

#include <algorithm>

#include "platform/foundation/JsonUtil.h"

namespace lomvex::oracle {

Verdict judge(const Facts& facts) {
    Verdict v;
    std::map<std::string, const LedgerOrder*> orders, paidWith;
    for (const auto& o : facts.ledger) {
        orders[o.id] = &o;
        if (o.paidBy.empty()) continue;
        if (paidWith.count(o.paidBy)) {
            ++v.duplicated;
            v.problems.push_back("purchase " + o.paidBy + " paid two orders");
        }
        paidWith[o.paidBy] = &o;
    }
    for (const auto& c : facts.charges) {
        auto it = paidWith.find(c.transaction);
        if (it == paidWith.end()) {
            ++v.lost;
            v.problems.push_back("purchase " + c.transaction + " of " + c.product +
                                 " paid no order");
        } else if (it->second->product != c.product) {
            ++v.lost;
            v.problems.push_back("purchase " + c.transaction + " of " + c.product + " paid order " +
                                 it->second->id + " of " + it->second->product);
        }
    }
    for (const auto& [order, n] : facts.toldPaid) {
        auto it = orders.find(order);
        if (n > 1) {
            ++v.duplicated;
            v.problems.push_back("the game heard " + std::to_string(n) + " times that order " +
                                 order + " was paid");
        }
        if (it == orders.end() || it->second->paidBy.empty())
            v.problems.push_back("the game heard that order " + order +
                                 " was paid, which the backend did not pay");
        else if (facts.toldAmount.count(order) && facts.toldAmount.at(order) != it->second->amount)
            v.problems.push_back("the game heard that order " + order + " was paid " +
                                 facts.toldAmount.at(order) + ", not " + it->second->amount);
    }
    for (const auto& t : facts.unfinished) {
        ++v.stuck;
        v.problems.push_back("transaction " + t + " is left unfinished");
    }
    if (facts.pending.is_object())
        for (auto it = facts.pending.begin(); it != facts.pending.end(); ++it) {
            const std::string& id = it.key();
            auto order = orders.find(id);
            if (order != orders.end() && !order->second->paidBy.empty()) {
                ++v.stuck;
                v.problems.push_back("order " + id + " is paid and its entry is still pending");
                continue;
            }
            std::vector<const Charge*> charged;
            for (const auto& c : facts.charges)
                if (c.order == id) charged.push_back(&c);
            if (charged.empty() && !facts.ordersWithPayments.count(id)) continue;
            // Its charge paid another order of its product that waited too.
            const bool elsewhere =
                !charged.empty() &&
                std::all_of(charged.begin(), charged.end(), [&](const Charge* c) {
                    auto used = paidWith.find(c->transaction);
                    return used != paidWith.end() && used->second->product == c->product;
                });
            if (elsewhere && jsonString(it.value(), "receiptBase64").value_or("").empty()) {
                ++v.stale;
                continue;
            }
            ++v.stuck;
            v.problems.push_back("the SDK still keeps order " + id + ", whose payment is over");
        }
    if (facts.playerWaiting) v.problems.push_back("the player is left waiting");
    return v;
}

}  // namespace lomvex::oracle
