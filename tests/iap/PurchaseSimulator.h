// A deterministic simulator of the purchase core. The real IAPManager runs single-threaded
// against models of everything around it, as strict as the real parts:
// - the store: payments reported purchasing first, then purchased, failed or deferred when
//   the store decides; deferred payments approved or declined later; a product cannot be
//   bought again while a purchase of it is unfinished; the receipt file holds the
//   unfinished purchases and the newest one as of the last purchase; unfinished purchases
//   and failures delivered again at every start, with their fields kept or lost;
// - the backend: an order is paid by one unused purchase of its product found in the
//   receipt sent (the oldest, the newest or any, as the schedule chooses), idempotently;
//   it may refuse without looking, lose the request, lose its answer, or hold it, and it
//   may refuse some orders for good;
// - storage: changes in memory at once; a flush makes them durable or fails; a kill keeps
//   only what was durable;
// - the loop: tasks run first in, first out, one at a time; every outside event posts its
//   effect there (the store's reports, the backend's answers, storage's completions);
// - the page and the game: orders posted (one after another, or while one is under way),
//   the same order posted again, the re-send at each recharge.
// A schedule is a list of events, replayed from its start; the explorer tries every enabled
// event at every step up to a bound, skipping states it saw with as much budget left, and
// runs a healthy tail from every state (network and storage good, the game restarted,
// every product bought once more). One oracle judges, from the player's and the operator's
// side (see Oracle).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lomvex/Json.h"

namespace lomvex::sim {

// One order the page can post: the backend's order id and the product it is paid with.
struct SimOrder {
    std::string id;
    std::string product;
};

// A payment in the store's queue before the game starts (left by an earlier life).
struct SimPayment {
    std::string product;
    std::string username;  // the order it was made for, as the payment carries it
    int state = 1;         // SKPaymentTransactionState: 1 purchased, 2 failed, 4 deferred
};

// What a world starts with, and the bounds of its schedules.
struct Universe {
    std::string name;
    std::vector<SimOrder> orders;
    // The user defaults at the start (an earlier version's entries, a damaged record).
    Json storedValues = Json::object();
    // The store's queue at the start; each purchase was made for its `username`'s order.
    std::vector<SimPayment> payments;
    int maxKills = 1;
    int maxStorageFaults = 1;  // failed flushes
    int maxNetworkFaults = 1;  // refusals, lost requests, lost answers
    int maxReposts = 1;        // the same order posted again
    bool holdAnswers = true;   // the backend may hold an answer and send it later
    // Orders the backend refuses for good, whatever the receipt (cancelled, expired, of
    // another amount on its side).
    std::set<std::string> refusedForGood;
    int receiptMisses = 0;          // the first reads of the receipt find none (not yet written)
    bool noAppIdFirstLife = false;  // the game sets no application id before its first restart
};

struct Event {
    enum Kind {
        Recharge,  // a: order index: the next order is posted (the recharge re-sends first)
        Repost,    // a: order index: the same order is posted again
        RunTask,   // the loop runs its next task
        Answer,    // a: products request index: the store answers it
        Decide,    // a: payment index, b: 1 purchased, 2 failed, 4 deferred
        Approve,   // a: payment index (deferred): approved, or with b = 2 declined
        Serve,     // a: request index, b: mode, c: the purchase the backend uses
        Release,   // a: held answer index
        Flush,     // b: 1 ok, 0 fails
        Kill,      // b: 1 the store keeps the fields of what it delivers again, 0 loses them
        Settle,    // the loop, storage and the store's lookups run until quiet (no decisions)
    } kind;
    int a = 0, b = 0, c = 0;
    std::string text() const;
};

// The backend's ways of serving a receipt request.
enum ServeMode { Accept = 0, Refuse = 1, LoseRequest = 2, LoseAnswer = 3, Hold = 4 };

class World {
public:
    explicit World(const Universe& universe);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The events that may come next, in a fixed order.
    std::vector<Event> enabled() const;
    void apply(const Event& event);
    // Everything that decides what comes next, as a hash.
    uint64_t signature() const;
    // Runs the world to rest with everything healthy: answers come, writes succeed, deferred
    // payments are approved (or declined), the game restarts, the recharge re-sends, and
    // every product is bought once more.
    void healthyTail(bool approveDeferred);
    // The oracle's findings so far (empty: none).
    const std::vector<std::string>& violations() const { return violations_; }
    // The final checks, after a healthy tail.
    void checkAtRest();
    std::string journal() const;  // what happened, for a failure report
    // Entries left at rest whose purchase paid another order of their product (see
    // checkAtRest).
    int staleEntries() const { return stale_; }

    struct Models;

private:
    void checkSafety(const std::string& after);
    void violation(const std::string& text);
    void restart(bool fieldsKept);

    Universe universe_;
    std::unique_ptr<Models> m_;
    int stale_ = 0;
    std::vector<std::string> violations_;
    std::vector<std::string> journal_;
};

// Exhaustive exploration of a universe up to `depth` events after `prefix` (a schedule that
// sets a scene).
struct ExploreResult {
    uint64_t schedules = 0;     // leaves reached (distinct schedules to the bound)
    uint64_t states = 0;        // distinct states explored
    uint64_t events = 0;        // events applied, replays included
    uint64_t staleEntries = 0;  // tails that left an entry whose purchase paid another order
    std::vector<std::string> failures;  // each with its schedule
};
ExploreResult explore(const Universe& universe, int depth, const std::vector<Event>& prefix = {},
                      size_t maxFailures = 3);

// Random schedules of a universe: `count` schedules of up to `length` events from `seed`.
ExploreResult randomSchedules(const Universe& universe, uint64_t seed, int count, int length);

// Replays a schedule and runs the healthy tail; returns the violations.
std::vector<std::string> replay(const Universe& universe, const std::vector<Event>& schedule,
                                bool approveDeferred = true);

// A schedule from its text ("recharge(0) answer(0) flush(0,1) ...").
std::vector<Event> parseSchedule(const std::string& text);

// The products of the simulated catalogue.
std::string productSix();
std::string productSixRepeat();
std::string productThirty();

}  // namespace lomvex::sim
