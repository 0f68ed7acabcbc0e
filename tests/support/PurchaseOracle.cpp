/*
 * Checks the facts gathered after a game comes to rest against the purchase rules. Each breach
 * adds a message to Verdict.problems, and most also raise one of its lost, duplicated or stuck
 * counts. judge first indexes the ledger by order id and by the transaction that paid it. It then
 * checks charges, how often the game heard "paid", unfinished transactions, pending entries and
 * the waiting flag, and finally hands the per-life results to judgeResults. The verdict is ok only
 * when no message was added, so the stale count alone never fails it.
 */
#include "support/PurchaseOracle.h"

#include <algorithm>

#include "platform/foundation/JsonUtil.h"

namespace lomvex::oracle {

namespace {

// "paid later" is treated as a paid outcome.
bool paidOutcome(const std::string& outcome) {
    return outcome == "paid" || outcome == "paid later";
}

// toldPaid carries across lives, but paidHere resets for each order in each life. Within one life,
// any outcome after a paid one is a duplicate, even another "paid". In a later life, only a
// non-paid outcome counts: life 1 "paid" then life 2 "paid" adds nothing, while life 2 "failed"
// adds one duplicate.
void judgeResults(const Facts& facts, const std::map<std::string, const LedgerOrder*>& orders,
                  Verdict& v) {
    // An order the page posts again after its payment failed is a new attempt, which ends
    // in a result of its own; nothing follows a paid result.
    std::set<std::string> toldPaid;
    for (size_t life = 0; life < facts.results.size(); ++life)
        for (const auto& [order, outcomes] : facts.results[life]) {
            const std::string where = " (life " + std::to_string(life + 1) + ")";
            auto it = orders.find(order);
            const bool paid = it != orders.end() && !it->second->paidBy.empty();
            bool paidHere = false;
            for (const auto& outcome : outcomes) {
                if (paidHere || (toldPaid.count(order) && !paidOutcome(outcome))) {
                    ++v.duplicated;
                    v.problems.push_back("order " + order + " was told \"" + outcome +
                                         "\" after it was told paid" + where);
                }
                if (!paidOutcome(outcome)) continue;
                paidHere = true;
                toldPaid.insert(order);
                // A paid outcome the backend never paid adds a message but raises no count.
                if (!paid)
                    v.problems.push_back("the game was told order " + order +
                                         " was paid, which the backend did not pay" + where);
            }
        }
    // An order counts as lost only if the backend paid it, no life told it paid, and it is not
    // among the unrecorded orders.
    for (const auto& [id, order] : orders)
        if (!order->paidBy.empty() && !toldPaid.count(id) && !facts.unrecorded.count(id)) {
            ++v.lost;
            v.problems.push_back("order " + id + " was paid and the game was never told");
        }
}

}  // namespace

Verdict judge(const Facts& facts) {
    Verdict v;
    std::map<std::string, const LedgerOrder*> orders, paidWith;
    // A transaction that paid a second order counts as a duplicate, and paidWith then keeps the
    // later order.
    for (const auto& o : facts.ledger) {
        orders[o.id] = &o;
        if (o.paidBy.empty()) continue;
        if (paidWith.count(o.paidBy)) {
            ++v.duplicated;
            v.problems.push_back("purchase " + o.paidBy + " paid two orders");
        }
        paidWith[o.paidBy] = &o;
    }
    // The stored entry of an order refused for good, when it holds a receipt.
    const auto keptForOperator = [&](const std::string& order) {
        const Json* e =
            facts.pending.is_object() ? jsonMember(facts.pending, order.c_str()) : nullptr;
        return facts.refusedForGood.count(order) && e &&
               !jsonString(*e, "receiptBase64").value_or("").empty();
    };
    for (const auto& c : facts.charges) {
        auto it = paidWith.find(c.transaction);
        // A charge that paid nothing is excused when its order's entry is kept for the operator.
        if (it == paidWith.end() && keptForOperator(c.order)) continue;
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
    // Hearing an order more than once counts as duplicated. Hearing it paid when unpaid, or with
    // another amount, only adds a message.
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
            // A paid order must not keep its entry, so this is stuck.
            if (order != orders.end() && !order->second->paidBy.empty()) {
                ++v.stuck;
                v.problems.push_back("order " + id + " is paid and its entry is still pending");
                continue;
            }
            std::vector<const Charge*> charged;
            for (const auto& c : facts.charges)
                if (c.order == id) charged.push_back(&c);
            // An entry whose payments all failed or never reached the store may stay.
            if (charged.empty() && !facts.ordersWithPayments.count(id)) continue;
            if (keptForOperator(id)) continue;
            // Its charge paid another order of its product that waited too.
            const bool elsewhere =
                !charged.empty() &&
                std::all_of(charged.begin(), charged.end(), [&](const Charge* c) {
                    auto used = paidWith.find(c->transaction);
                    return used != paidWith.end() && used->second->product == c->product;
                });
            // Stale only if every charge of the order paid some order of its own product and the
            // entry holds no receipt. With no receipt there is no money left attached to it.
            if (elsewhere && jsonString(it.value(), "receiptBase64").value_or("").empty()) {
                ++v.stale;
                continue;
            }
            ++v.stuck;
            v.problems.push_back("the SDK still keeps order " + id + ", whose payment is over");
        }
    // A waiting player adds a message only and raises no count.
    if (facts.playerWaiting) v.problems.push_back("the player is left waiting");
    judgeResults(facts, orders, v);
    return v;
}

}  // namespace lomvex::oracle
