// The purchase core in the deterministic simulator: every small interleaving explored,
// long random schedules, and the faults found so far replayed as schedules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>

#include "iap/PurchaseSimulator.h"

namespace lomvex::sim {
namespace {

int envInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : fallback;
}

const std::string six = productSix(), repeat = productSixRepeat(), thirty = productThirty();
const Json kEntry = {{"app_id", "10001"}, {"total_amount", "6"}, {"receiptBase64", ""}};

// The small worlds, each with the bound on events to which every schedule is explored (in
// `./dev test`; LOMVEX_SIM_DEPTH_EXTRA adds to every bound).
struct World_ {
    Universe universe;
    int depth;
};
// What a test's name and a failure show of a world.
void PrintTo(const World_& w, std::ostream* out) {
    *out << w.universe.name << " to depth " << w.depth;
}
std::vector<World_> smallWorlds() {
    std::vector<World_> out;
    out.push_back({{"one order", {{"O1", six}}}, 20});
    out.push_back({{"two orders of one product", {{"O1", six}, {"O2", six}}}, 16});
    out.push_back({{"a product and its twin", {{"O1", six}, {"O2", repeat}}}, 16});
    out.push_back({{"three orders", {{"O1", six}, {"O2", repeat}, {"O3", six}}}, 14});
    // Entries an earlier version stored (no record of their payments), whose purchases the
    // store delivers again at the start: one bought, one waiting for approval.
    Universe earlier{"entries of an earlier version",
                     {{"O1", repeat}, {"L1", six}, {"L2", repeat}}};
    earlier.storedValues = {
        {"LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE", {{"L1", kEntry}, {"L2", kEntry}}}};
    earlier.payments = {{six, "L1", 1}, {repeat, "L2", 4}};
    out.push_back({earlier, 7});
    // Stored data of the wrong shape beside the orders.
    Universe damaged{"a damaged book", {{"O1", six}, {"O2", six}}};
    damaged.storedValues = {
        {"LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE", {{"X1", "junk"}, {"X2", {{"receiptBase64", 7}}}}},
        {"LOMVEX_IAPMANAGER_ORDER_PAYMENTS", {{"X1", "junk"}, {"O2", {{"state", 3}}}}},
        {"LOMVEX_IAPMANAGER_TRANSACTION_ORDERS", {{"t0", 5}, {"t1", {1, 2}}}}};
    out.push_back({damaged, 12});
    return out;
}

class Exhaustive : public ::testing::TestWithParam<World_> {};

// Every schedule of the world up to its bound, each followed by a healthy tail, judged by
// the oracle after every event and at rest.
TEST_P(Exhaustive, EveryScheduleLosesAndDuplicatesNothing) {
    const auto& w = GetParam();
    const int depth = std::max(1, w.depth + envInt("LOMVEX_SIM_DEPTH_EXTRA", 0));
    const auto started = std::chrono::steady_clock::now();
    const auto r = explore(w.universe, depth);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "%s: %d events deep, %llu schedules, %llu distinct states, %llu events run, %llu tails "
        "with a "
        "stale entry, %.1f s\n",
        w.universe.name.c_str(), depth, (unsigned long long)r.schedules,
        (unsigned long long)r.states, (unsigned long long)r.events,
        (unsigned long long)r.staleEntries, seconds);
    for (const auto& f : r.failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(PurchaseSimulation, Exhaustive, ::testing::ValuesIn(smallWorlds()),
                         [](const auto& info) {
                             std::string name;
                             for (char c : info.param.universe.name)
                                 name += std::isalnum((unsigned char)c) ? c : '_';
                             return name;
                         });

// Long schedules in larger worlds, by seed: LOMVEX_SIM_SECONDS of them (default 20; `./dev
// soak` runs longer), from LOMVEX_SIM_SEED.
TEST(PurchaseSimulation, RandomSchedulesInLargeWorlds) {
    Universe big{"twelve orders", {}};
    const std::string products[] = {six, repeat, thirty};
    for (int i = 0; i < 12; ++i)
        big.orders.push_back({"O" + std::to_string(i + 1), products[i % 3]});
    big.maxKills = 4, big.maxStorageFaults = 4, big.maxNetworkFaults = 6, big.maxReposts = 3;
    Universe earlier = big;
    earlier.name = "twelve orders beside an earlier version's entries";
    earlier.orders.push_back({"L1", six});
    earlier.orders.push_back({"L2", repeat});
    earlier.storedValues = {
        {"LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE", {{"L1", kEntry}, {"L2", kEntry}}}};
    earlier.payments = {{six, "L1", 1}, {repeat, "L2", 4}};
    const double limit = envInt("LOMVEX_SIM_SECONDS", 20);
    uint64_t seed = uint64_t(envInt("LOMVEX_SIM_SEED", 1));
    const auto started = std::chrono::steady_clock::now();
    ExploreResult total;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() <
           limit) {
        for (const Universe* u : {&big, &earlier}) {
            const auto r = randomSchedules(*u, seed, 20, 300);
            total.schedules += r.schedules, total.events += r.events,
                total.staleEntries += r.staleEntries;
            for (const auto& f : r.failures)
                ADD_FAILURE() << f << "\n    (rerun: LOMVEX_SIM_SEED=" << seed << ")";
            if (!r.failures.empty()) return;
        }
        ++seed;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "random: %llu schedules of up to 300 events (%llu events), %.0f schedules/s, %llu tails "
        "with a stale "
        "entry, seeds %d..%llu\n",
        (unsigned long long)total.schedules, (unsigned long long)total.events,
        total.schedules / seconds, (unsigned long long)total.staleEntries,
        envInt("LOMVEX_SIM_SEED", 1), (unsigned long long)seed);
}

// The faults found by outside audits, each set up by a schedule and then explored to a bound
// from there: every interleaving of what may come next (answers, kills, storage faults,
// decisions of the store, the page posting again).
struct FaultScene {
    const char* name;
    Universe universe;
    const char* prefix;
    int depth;
};
void PrintTo(const FaultScene& f, std::ostream* out) {
    *out << f.universe.name << " from \"" << f.prefix << "\" to depth " << f.depth;
}

std::vector<FaultScene> faultScenes() {
    std::vector<FaultScene> out;
    Universe crossing{"two deferred purchases of one product approved together",
                      {{"O1", six}, {"O2", six}, {"O3", thirty}}};
    out.push_back(
        {"TwoPurchasesOfOneProductCrossAndNeitherIsLost", crossing,
         "recharge(0) settle(0) decide(0,4) settle(0) recharge(1) settle(0) decide(1,4) settle(0) "
         "approve(0,1) approve(1,1)",
         10});
    Universe again{"one order posted again", {{"O1", six}}};
    again.maxReposts = 2;
    out.push_back({"PostedAgainAfterARefusedValidation", again,
                   "recharge(0) settle(0) decide(0,1) settle(0) serve(0,1,0) settle(0) repost(0)",
                   10});
    out.push_back({"PostedAgainWhileTheReceiptIsOnTheWire", again,
                   "recharge(0) settle(0) decide(0,1) settle(0) repost(0)", 10});
    out.push_back({"PostedAgainWhileWaitingForApproval", again,
                   "recharge(0) settle(0) decide(0,4) settle(0) repost(0)", 10});
    Universe declined{"a failure, then another order's decline", {{"O1", six}, {"O2", six}}};
    out.push_back({"AFailureAndAnotherOrdersDeclineEachEndTheirOwnOrder", declined,
                   "recharge(0) settle(0) recharge(1) settle(0) decide(1,4) settle(0) decide(0,2)",
                   10});
    Universe earlier{"an earlier version's entries of one amount", {{"L1", six}, {"L2", repeat}}};
    earlier.storedValues = {
        {"LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE", {{"L1", kEntry}, {"L2", kEntry}}}};
    earlier.payments = {{six, "L1", 1}, {repeat, "L2", 4}};
    out.push_back({"AnEarlierVersionsEntriesArePaidOnePurchaseEach", earlier, "", 7});
    Universe damaged{"a record of the wrong shape", {{"O1", six}}};
    damaged.storedValues = {{"LOMVEX_IAPMANAGER_ORDER_PAYMENTS", {{"O1", "junk"}, {"O2", 5}}},
                            {"LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE", {{"O2", "junk"}}}};
    out.push_back(
        {"ARecordOfTheWrongShapeCrashesNothing", damaged, "recharge(0) settle(0) decide(0,1)", 8});
    // Records whose flags are not booleans: one of an order whose purchase the store
    // delivers again at the start, one of a failed order the page posts again.
    Universe flags{"records whose flags are of the wrong type", {{"O1", six}, {"O2", repeat}}};
    flags.storedValues = {
        {"LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE", {{"O1", kEntry}}},
        {"LOMVEX_IAPMANAGER_ORDER_PAYMENTS",
         {{"O1", {{"product", six}, {"n", 1}, {"state", "purchasing"}, {"matched", "yes"}}},
          {"O2",
           {{"product", repeat},
            {"n", "2"},
            {"state", "failed"},
            {"matched", 1},
            {"tell", "no"},
            {"cp", 5}}}}}};
    flags.payments = {{six, "O1", 1}};
    out.push_back({"ARecordsFlagsOfTheWrongTypeCrashNothing", flags, "", 7});
    // More paid orders than the book keeps records of; the page posts the first again.
    Universe manyPaid{"sixty-five paid orders", {}};
    std::string paidAll;
    for (int i = 0; i < 65; ++i) {
        manyPaid.orders.push_back({"P" + std::to_string(i), six});
        const std::string n = std::to_string(i);
        paidAll +=
            "recharge(" + n + ") settle(0) decide(" + n + ",1) settle(0) serve(0,0,0) settle(0) ";
    }
    manyPaid.maxKills = 1, manyPaid.maxStorageFaults = 1, manyPaid.holdAnswers = false;
    static const std::string paidAllAgain = paidAll + "repost(0)";
    out.push_back(
        {"AnOrderPaidLongAgoPostedAgainGetsNoSecondPayment", manyPaid, paidAllAgain.c_str(), 5});
    // The backend refuses an order for good (cancelled, expired, another amount on its
    // side): its purchase is finished once its receipt is stored, and the product can be
    // bought again.
    Universe refused{"an order the backend refuses for good", {{"O1", six}, {"O2", six}}};
    refused.refusedForGood = {"O1"};
    out.push_back({"AnOrderRefusedForGoodAfterARestartBlocksNothing", refused,
                   "recharge(0) settle(0) decide(0,1) kill(0,1) settle(0)", 8});
    out.push_back({"AnOrderRefusedForGoodLiveBlocksNothing", refused,
                   "recharge(0) settle(0) decide(0,1) settle(0) serve(0,0,0) settle(0)", 8});
    // The page posts an order's id again for another product while its payment is under
    // way: the purchase is validated with the amount its order was stored with.
    Universe reused{"an order id posted again for another product", {{"O1", six}, {"O1", thirty}}};
    out.push_back({"AnOrderIdPostedForAnotherProductIsValidatedWithItsOwnAmount", reused,
                   "recharge(0) settle(0) recharge(1) settle(0) decide(0,1) settle(0)", 6});
    // The receipt is not there yet when the purchase is reported; the page posts the order
    // again.
    Universe late{"a receipt not yet written", {{"O1", six}, {"O2", six}}};
    late.receiptMisses = 1;
    out.push_back({"AReceiptMissingAtThePurchaseLeavesNobodyWaiting", late,
                   "recharge(0) settle(0) decide(0,1) settle(0)", 8});
    // The game sets no application id until its next start.
    Universe noAppId{"no application id at first", {{"O1", six}, {"O2", six}}};
    noAppId.noAppIdFirstLife = true;
    out.push_back({"AnOrderStoredWithoutAnApplicationIdIsSentOnceThereIsOne", noAppId,
                   "recharge(0) settle(0) decide(0,1) settle(0)", 8});
    Universe neverPaid{"an order stored but never paid", {{"O1", six}, {"O2", six}}};
    out.push_back({"AnOrderNeverPaidTakesNoOtherOrdersPurchase", neverPaid,
                   "recharge(0) answer(0) flush(0,1) kill(0,1) recharge(1) settle(0) decide(0,1)",
                   8});
    return out;
}

class Fault : public ::testing::TestWithParam<FaultScene> {};

TEST_P(Fault, ExploredFromItsSceneLosesNothing) {
    const auto& scene = GetParam();
    const auto prefix = parseSchedule(scene.prefix);
    const auto before = replay(scene.universe, prefix);
    ASSERT_TRUE(before.empty()) << before.front();
    const auto r = explore(scene.universe,
                           std::max(1, scene.depth + envInt("LOMVEX_SIM_DEPTH_EXTRA", 0)), prefix);
    std::printf("%s: %llu schedules, %llu states\n", scene.name, (unsigned long long)r.schedules,
                (unsigned long long)r.states);
    for (const auto& f : r.failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(PurchaseSimulation, Fault, ::testing::ValuesIn(faultScenes()),
                         [](const auto& info) { return std::string(info.param.name); });

// Replays one schedule given as text (LOMVEX_SIM_REPLAY="recharge(0) answer(0) ...") in the
// small world named by LOMVEX_SIM_UNIVERSE, with the SDK's log when LOMVEX_SIM_TRACE is set.
TEST(PurchaseSimulation, ReplayOne) {
    const char* text = std::getenv("LOMVEX_SIM_REPLAY");
    if (!text) GTEST_SKIP() << "set LOMVEX_SIM_REPLAY";
    const char* name = std::getenv("LOMVEX_SIM_UNIVERSE");
    for (const auto& w : smallWorlds()) {
        if (name && w.universe.name != name) continue;
        for (const auto& v : replay(w.universe, parseSchedule(text))) ADD_FAILURE() << v;
        return;
    }
}

}  // namespace
}  // namespace lomvex::sim
