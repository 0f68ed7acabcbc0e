// The one oracle of purchases, written from the player's side and the operator's: what must
// hold once a game has come to rest (the network and storage healthy, the game running,
// every answer in). It judges the simulator's schedules and the schedules run in real
// processes with real kills alike, from the facts each gathers:
// - every charge pays exactly one order, of its own product (and so of its amount);
// - no order is paid twice (the backend's ledger), and the game hears an order was paid at
//   most once, only when the backend paid it, and with its amount;
// - nothing stays unfinished in the store's queue (its product could not be bought again);
// - no entry stays pending for an order that was paid or charged (an entry may stay for an
//   order whose payments all failed or never reached the store);
// - the player is not left waiting;
// - the game hears "paid" or "paid later" only for an order the backend paid, nothing of
//   the order after it in that life, and no failure of it after it in any; every order the
//   backend paid is told paid in some life.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lomvex/Json.h"

namespace lomvex::oracle {

// A charge: a purchase the store made.
struct Charge {
    std::string transaction;
    std::string product;
    std::string order;  // the order its payment was made for, "" when unknown
};

// An order in the backend's ledger.
struct LedgerOrder {
    std::string id;
    std::string product;
    std::string amount;
    std::string paidBy;  // the transaction that paid it, "" when unpaid
};

struct Facts {
    std::vector<Charge> charges;
    std::vector<LedgerOrder> ledger;
    // Transactions left in the store's queue, described.
    std::vector<std::string> unfinished;
    // The pending table as stored: order id -> entry.
    Json pending = Json::object();
    // Orders with a payment made for them that did not fail (charged or still open).
    std::set<std::string> ordersWithPayments;
    // How often the game heard each order was paid, and the amount it heard.
    std::map<std::string, int> toldPaid;
    std::map<std::string, std::string> toldAmount;
    bool playerWaiting = false;
    // The payment results the game heard, life by life: order id -> outcome names, in order.
    std::vector<std::map<std::string, std::vector<std::string>>> results;
    // Orders an earlier version stored without records: whether the game heard of them
    // cannot be known across a kill.
    std::set<std::string> unrecorded;
    // Orders the backend refuses for good: a charge made for one pays nothing, and its entry
    // stays, holding the charge's receipt, for the operator to settle.
    std::set<std::string> refusedForGood;
};

struct Verdict {
    int lost = 0;        // charges that paid no order, or another product's
    int duplicated = 0;  // a charge paying two orders, an order told twice
    int stuck = 0;       // unfinished transactions, entries left pending
    // Entries left without a receipt whose charge paid another order of their product that
    // waited too (told apart only by records a kill took): no money is attached to them.
    int stale = 0;
    std::vector<std::string> problems;
    bool ok() const { return problems.empty(); }
};

Verdict judge(const Facts& facts);

}  // namespace lomvex::oracle
