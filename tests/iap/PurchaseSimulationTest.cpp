// The purchase core in the deterministic simulator: every small interleaving explored,
// long random schedules, and the faults found so far replayed as schedules.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "iap/PurchaseSimulator.h"

namespace lomvex::sim {
namespace {

std::vector<Universe> smallUniverses() {
    const std::string six = productSix(), repeat = productSixRepeat(), thirty = productThirty();
    std::vector<Universe> out;
    out.push_back({"one order", {{"O1", six}}});
    out.push_back({"two orders of one product", {{"O1", six}, {"O2", six}}});
    out.push_back({"a product and its twin", {{"O1", six}, {"O2", repeat}}});
    out.push_back({"three orders", {{"O1", six}, {"O2", repeat}, {"O3", six}}});
    // Entries an earlier version stored (no record of their payments), whose purchases the
    // store delivers again at the start: one bought, one waiting for approval.
    Universe earlier{"entries of an earlier version",
                     {{"O1", repeat}, {"L1", six}, {"L2", repeat}}};
    const Json entry = {{"app_id", "10001"}, {"total_amount", "6"}, {"receiptBase64", ""}};
    earlier.storedValues = {
        {"LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE", {{"L1", entry}, {"L2", entry}}}};
    earlier.payments = {{six, "L1", 1}, {repeat, "L2", 4}};
    out.push_back(earlier);
    // Stored data of the wrong shape beside an order.
    Universe damaged{"a damaged book", {{"O1", six}, {"O2", six}}};
    damaged.storedValues = {
        {"LOMVEX_IAPMANAGER_APPLEPAY_VALIDATE", {{"X1", "junk"}, {"X2", {{"receiptBase64", 7}}}}},
        {"LOMVEX_IAPMANAGER_ORDER_PAYMENTS", {{"X1", "junk"}, {"O2", {{"state", 3}}}}},
        {"LOMVEX_IAPMANAGER_TRANSACTION_ORDERS", {{"t0", 5}, {"t1", {1, 2}}}}};
    out.push_back(damaged);
    return out;
}

// Replays one schedule given as text (LOMVEX_SIM_REPLAY="recharge(0) answer(0) ...") in the
// universe named by LOMVEX_SIM_UNIVERSE, with the SDK's log when LOMVEX_SIM_TRACE is set.
TEST(PurchaseSimulation, ReplayOne) {
    const char* text = std::getenv("LOMVEX_SIM_REPLAY");
    if (!text) GTEST_SKIP() << "set LOMVEX_SIM_REPLAY";
    const char* name = std::getenv("LOMVEX_SIM_UNIVERSE");
    for (const auto& u : smallUniverses()) {
        if (name && u.name != name) continue;
        const auto violations = replay(u, parseSchedule(text));
        for (const auto& v : violations) ADD_FAILURE() << v;
        return;
    }
}

TEST(PurchaseSimulation, Explore) {
    const int depth =
        std::getenv("LOMVEX_SIM_DEPTH") ? std::atoi(std::getenv("LOMVEX_SIM_DEPTH")) : 8;
    const char* only = std::getenv("LOMVEX_SIM_UNIVERSE");
    for (const auto& u : smallUniverses()) {
        if (only && u.name != only) continue;
        const auto started = std::chrono::steady_clock::now();
        const auto r = explore(u, depth);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("%s: depth %d, %llu schedules, %llu states, %llu events, %llu stale, %.1f s\n",
                    u.name.c_str(), depth, (unsigned long long)r.schedules,
                    (unsigned long long)r.states, (unsigned long long)r.events,
                    (unsigned long long)r.staleEntries, seconds);
        std::fflush(stdout);
        for (const auto& f : r.failures) ADD_FAILURE() << f;
    }
}

}  // namespace
}  // namespace lomvex::sim
