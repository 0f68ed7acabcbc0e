// Randomized purchase schedules: orders (double taps included, plain and ".repeat"
// products of one amount side by side), products answers, store outcomes (purchasing
// reported first, identifiers only for purchases, payment fields lost on redelivery,
// deferred payments approved or declined while the game runs or while it does not),
// validation replies and process kills interleaved at random, reproducible from a seed.
// After the backend is healthy again and the app has restarted, the backend's ledger and
// the store's record must show that no money was lost, counted twice or left stuck.
//
// The game runs in child processes on one data directory; a child is killed with SIGKILL
// at a step of its own schedule, between a payment being added and the store's report,
// inside a defaults write (written in the background), while one is held on its way to
// storage and more are queued, inside a transaction's finishing, or while the backend
// holds its receipt, and started again.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "Sandbox.h"
#include "host/device/SandboxStorefront.h"
#include "hud/ZJProgressHUD.h"
#include "iap/IAPManager.h"
#include "lomvex/PyxConfig.h"
#include "lomvex/PyxSDKManager.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/JsonUtil.h"
#include "sdk/ManagerAccess.h"
#include "sdk/Recharge.h"
#include "support/PurchaseOracle.h"
#include "support/RecordingDelegate.h"
#include "support/TestEnvironment.h"

extern char** environ;

namespace lomvex {
namespace {

using sandbox::ReceiptBehaviour;
using sandbox::Sandbox;

constexpr const char* kClientKey = "sandbox-client-key";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void appendLine(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------------------------------
// The game: one life of a schedule, or the final recovery.

struct ScheduleGame : test::RecordingDelegate {
    std::string paidFile, resultsFile;
    void OnPaymentResult(const PaymentResult& result) override {
        test::RecordingDelegate::OnPaymentResult(result);
        // One line per result: this life (the process), the order, the outcome.
        appendLine(resultsFile, std::to_string(getpid()) + " " + result.orderId + " " +
                                    paymentOutcomeName(result.outcome));
    }
    test::TestEnvironment* environment = nullptr;
    void OnPaySuccess(const Json& result) override {
        test::RecordingDelegate::OnPaySuccess(result);
        // The order and amount the SDK just reported: the last "paid" line before this call.
        std::string paid;
        for (const auto& line : environment->logLines())
            if (line.rfind("PyxSDK paid order_id == ", 0) == 0) paid = line.substr(24);
        const auto at = paid.find(" total_amount == ");
        appendLine(paidFile, at == std::string::npos
                                 ? paid
                                 : paid.substr(0, at) + " " + paid.substr(at + 17));
    }
};

// Hears the SDK's log: a validation request names its order when it goes out, and its
// answer names it when it comes back; an order sent again before its answer is a fault.
class WireWatch {
public:
    explicit WireWatch(std::string problems) : problems_(std::move(problems)) {}
    void hear(const std::string& line) {
        static const std::string sent = "initParamsString: ",
                                 answered = "PyxSDK answer for order_id == ";
        std::lock_guard lock(mutex_);
        if (line.rfind(answered, 0) == 0) {
            onTheWire_.erase(line.substr(answered.size()));
        } else if (line.rfind(sent, 0) == 0 && line.find("receipt_data") != std::string::npos) {
            const std::string order =
                jsonString(parseJson(line.substr(sent.size())), "order_id").value_or("");
            if (!onTheWire_.insert(order).second)
                appendLine(problems_, "order " + order + " sent twice at once");
        }
    }

private:
    std::mutex mutex_;
    std::set<std::string> onTheWire_;
    std::string problems_;
};

class Life {
public:
    Life(test::TestEnvironment& env, std::mt19937& random) : env_(env), random_(random) {}

    // Runs the main loop until the network and the main queue are both quiet.
    void settle() {
        auto& session = ProcessContext::current().sharedSession();
        for (int round = 0; round < 1000; ++round) {
            env_.runUntilIdle();
            if (session.outstandingTasks() == 0 && env_.loop().pendingCount() == 0) {
                env_.runUntilIdle();
                if (session.outstandingTasks() == 0) return;
            }
            env_.waitFor([&] { return session.outstandingTasks() == 0; }, 5);
        }
    }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

    // Creates an order with the backend, as the recharge page does, and returns the bridge
    // message the page then posts.
    Json createOrder(const std::string& backend, const std::string& uid, const std::string& amount,
                     bool repeatable) {
        static int counter = 0;
        const std::string cp = "CP-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        const std::string ts = "1700000000000";
        const Json recharge = {{"cporderid", cp},
                               {"goodsid", "gift." + amount + (repeatable ? ".repeat" : "")},
                               {"amount", amount},
                               {"count", "1"}};
        const Json request = {
            {"uid", uid},
            {"app_id", "10001"},
            {"timestamp", ts},
            {"sign", rechargeSign(std::stol(amount) * 100, "10001", cp, ts, uid, kClientKey)},
            {"gamerole", "{}"},
            {"rechargeData", recharge.dump()}};
        httplib::Client client(backend);
        auto reply = client.Post(Sandbox::kOrderApiPath, request.dump(), "application/json");
        const Json answer = reply ? parseJson(reply->body) : Json();
        return Json{{"orderId", jsonString(answer, "order_id").value_or("")},
                    {"url", jsonString(answer, "url").value_or("")}};
    }

    // HUDs still on the game's screen.
    size_t visibleHUDs() {
        size_t n = 0;
        for (const auto& view : env_.hostView()->subviews())
            if (std::dynamic_pointer_cast<ZJProgressHUDView>(view) && !view->isHidden()) ++n;
        return n;
    }

private:
    test::TestEnvironment& env_;
    std::mt19937& random_;
};

TEST(PurchaseSchedules, Child) {
    const std::string mode = env("LOMVEX_SCHEDULE_CHILD");
    if (mode.empty()) GTEST_SKIP() << "runs inside the schedule test";
    const std::string backend = env("LOMVEX_SCHEDULE_BACKEND"), uid = env("LOMVEX_SCHEDULE_UID");
    const std::string results = env("LOMVEX_SCHEDULE_RESULTS");
    test::EnvironmentOptions options;
    options.bundleDirectory = env("LOMVEX_SCHEDULE_BUNDLE");
    options.dataDirectory = env("LOMVEX_SCHEDULE_DATA");
    options.requestTimeout = 2.0;
    test::TestEnvironment environment(options);
    // Every line also goes to a file at once, so that a killed life leaves its whole log;
    // the environment keeps its capture, which the game reads.
    auto capture = setLogSink(nullptr);
    auto wire = std::make_shared<WireWatch>(results + "/problems");
    setLogSink([capture, results, wire](const std::string& line) {
        appendLine(results + "/log", line);
        wire->hear(line);
        if (capture) capture(line);
    });

    std::mt19937 random(uint32_t(std::stoul(env("LOMVEX_SCHEDULE_SEED"))) * 7919u +
                        uint32_t(std::stoul(env("LOMVEX_SCHEDULE_LIFE"))));
    Life life(environment, random);
    auto game = std::make_shared<ScheduleGame>();
    game->paidFile = results + "/paid";
    game->resultsFile = results + "/results";
    game->environment = &environment;
    test::initialiseSdk(environment, game, 2, uid);
    auto sdk = PyxSDKManager::sharedInstance();
    auto& store = environment.store();
    auto kill = [&](const char* where) {
        appendLine(results + "/log", std::string("schedule: killed ") + where);
        ::raise(SIGKILL);
    };

    if (mode == "recover") {
        // The backend is healthy again and the app starts: stored receipts are sent again,
        // the store delivers what was never finished, and deferred payments are approved,
        // or declined, while the game was not running.
        if (life.chance(0.5))
            store.completeDeferred(false);
        else
            store.declineDeferred("The purchase was declined", false);
        // The purchases start as a successful initialisation starts them.
        PyxSDKManagerAccess::startPurchases(*sdk);
        life.settle();
        for (int round = 0; round == 0 || (round < 4 && !IAPManager::pendingTable().empty());
             ++round) {
            IAPManager::shared()->validateReceipt();  // as the next recharge does
            life.settle();
            store.redeliverUnfinished();  // as the next start does
            life.settle();
        }
        environment.advance(10);
        life.settle();
        if (life.visibleHUDs() != 0)
            appendLine(results + "/waiting", "a HUD is left up after recovery");
        // Every payment is over now: none may stay in the queue (the store would refuse
        // the next purchase of its product), and what the SDK still keeps is checked
        // against the store's record and the ledger.
        for (const auto& t : store.unfinished())
            appendLine(results + "/unfinished", t.id + " of " + t.applicationUsername + " (state " +
                                                    std::to_string(t.state) + ")");
        appendLine(results + "/table", IAPManager::pendingTable().dump());
        for (const auto& p : store.payments())
            appendLine(results + "/payments",
                       p.id + " " + p.product + " " + std::to_string(p.state) + " " +
                           (p.applicationUsername.empty() ? "-" : p.applicationUsername));
        std::_Exit(0);
    }

    // How the store redelivers this life's leftovers.
    static const SandboxStorefront::RedeliveredFields fields[] = {
        SandboxStorefront::RedeliveredFields::Kept, SandboxStorefront::RedeliveredFields::Lost,
        SandboxStorefront::RedeliveredFields::Random};
    store.setRedeliveredFields(fields[life.pick(3)]);
    store.seedRandom(uint32_t(life.pick(1 << 30)));
    PyxSDKManagerAccess::startPurchases(*sdk);
    store.setHoldProductsAnswers(true);
    if (life.chance(0.2)) {
        const int at = 1 + life.pick(3);
        store.setBeforeFinish([&, count = 0, at](const std::string&) mutable {
            if (++count == at) kill("before finishing a transaction");
        });
    }
    if (life.chance(0.15)) {
        const int at = 1 + life.pick(2);
        store.setAfterAddPayment([&, count = 0, at]() mutable {
            if (++count == at) kill("after a payment was added, before the store's report");
        });
    }
    // Defaults are written in the background: the game is killed inside a write, or while a
    // write is held on its way to storage (the game going on, its changes queued behind it).
    if (const int writeKill = life.pick(100); writeKill < 30) {
        const int at = 1 + life.pick(6);
        const bool hold = writeKill >= 15;
        setAtomicWriteHook([&, count = 0, at, hold](const std::string& path) mutable {
            if (path.find("Preferences") == std::string::npos || ++count != at) return;
            if (!hold) kill("inside a defaults write");
            appendLine(results + "/log", "schedule: a defaults write is held");
            ProcessContext::current().mainLoop().async(
                [&] { kill("while a defaults write was held"); });
            for (;;) ::pause();
        });
    }
    const int steps = 4 + life.pick(10);
    for (int step = 0; step < steps; ++step) {
        const int kind = life.pick(100);
        if (kind < 30) {
            // The player pays on the recharge page: one order, or two at once (a double tap).
            const int taps = life.chance(0.25) ? 2 : 1;
            std::vector<Json> orders;
            for (int i = 0; i < taps; ++i)
                orders.push_back(life.createOrder(backend, uid, life.chance(0.5) ? "6" : "30",
                                                  life.chance(0.3)));
            static const SandboxStorefront::Outcome outcomes[] = {
                SandboxStorefront::Outcome::Purchased, SandboxStorefront::Outcome::Purchased,
                SandboxStorefront::Outcome::Purchased, SandboxStorefront::Outcome::Deferred,
                SandboxStorefront::Outcome::Failed,    SandboxStorefront::Outcome::Cancelled};
            store.setOutcome(outcomes[life.pick(6)], "Cannot connect to iTunes Store");
            for (const auto& order : orders) {
                appendLine(results + "/log", "schedule: order " + order.dump());
                ProcessContext::current().notificationCenter().post(
                    "js_create_order_success_callback", order);
            }
        } else if (kind < 55) {
            if (store.heldProductsAnswers() > 0)
                store.releaseProductsAnswer(size_t(life.pick(int(store.heldProductsAnswers()))));
        } else if (kind < 70) {
            life.settle();
        } else if (kind < 76) {
            store.completeDeferred(life.chance(0.7));
        } else if (kind < 80) {
            store.declineDeferred("The purchase was declined", life.chance(0.7));
        } else if (kind < 86) {
            IAPManager::shared()->validateReceipt();
        } else if (kind < 94) {
            environment.advance(0.5 + life.pick(4));
        } else if (kind < 97) {
            kill("at a step");
        } else {
            store.redeliverUnfinished();
        }
        environment.runUntilIdle();
    }
    // The life ends: every answer arrives, every timer fires; nothing may be left on screen.
    while (store.heldProductsAnswers() > 0) {
        store.releaseProductsAnswer(0);
        life.settle();
    }
    life.settle();
    environment.advance(10);
    life.settle();
    if (life.visibleHUDs() != 0) {
        appendLine(results + "/log", "schedule: a HUD is left up at the end of a life");
        std::_Exit(5);
    }
    (void)sdk;
    std::_Exit(0);
}

// ---------------------------------------------------------------------------------------
// The schedules.

struct Outcome {
    int kills = 0;
    int payments = 0;
    int lost = 0;
    int duplicated = 0;
    int stuck = 0;
    std::vector<std::string> problems;
};

class ScheduleRunner {
public:
    explicit ScheduleRunner(Sandbox& backend) : backend_(backend) {}

    Outcome run(uint32_t seed) {
        Outcome outcome;
        backend_.clearRequests();
        test::TemporaryDirectory root;
        const std::string bundle = root.path() + "/Game.app", data = root.path() + "/data",
                          results = root.path() + "/results";
        {
            test::EnvironmentOptions options;
            options.bundleDirectory = bundle;
            options.dataDirectory = data;
            test::TestEnvironment setup(options);
            setup.writePyxConfig(
                {{"AppId", "10001"}, {"ClientKey", kClientKey}, {"domain", backend_.baseUrl()}});
        }
        createDirectories(results);
        const std::string uid = "u" + std::to_string(seed);
        std::mt19937 random(seed);
        const int lives = 1 + int(random() % 3);
        for (int life = 0; life < lives; ++life) {
            // How the backend treats this life's receipts, and whether it holds one while
            // the game is killed.
            std::vector<ReceiptBehaviour> script;
            static const ReceiptBehaviour behaviours[] = {
                ReceiptBehaviour::Normal, ReceiptBehaviour::Normal, ReceiptBehaviour::Refuse,
                ReceiptBehaviour::Slow,   ReceiptBehaviour::Drop,   ReceiptBehaviour::Reset};
            for (int i = 0, n = int(random() % 6); i < n; ++i)
                script.push_back(behaviours[random() % 6]);
            backend_.scriptReceipts(script);
            const int killAt = random() % 4 == 0 ? 1 + int(random() % 3) : 0;
            pid_t child = spawn("life", seed, life, bundle, data, results, uid);
            std::atomic<int> seen{0};
            backend_.setReceiptObserver([&, child, killAt](const sandbox::RecordedRequest&) {
                if (++seen == killAt) {
                    appendLine(results + "/log",
                               "schedule: killed while the backend holds a receipt");
                    ::kill(child, SIGKILL);
                }
            });
            const int status = wait(child);
            backend_.setReceiptObserver(nullptr);
            if (status == -SIGKILL) {
                ++outcome.kills;
            } else if (status != 0) {
                outcome.problems.push_back("life " + std::to_string(life) + " ended with " +
                                           std::to_string(status));
            }
        }
        backend_.scriptReceipts({});
        const int status = wait(spawn("recover", seed, lives, bundle, data, results, uid));
        if (status != 0)
            outcome.problems.push_back("the recovery ended with " + std::to_string(status));

        check(uid, data, results, outcome);
        if (!outcome.problems.empty()) {
            std::string decisions;
            for (const auto& request : backend_.requestsTo(Sandbox::kReceiptPath))
                decisions += "    " +
                             jsonString(parseJson(request.body), "order_id").value_or("?") + ": " +
                             request.outcome + "\n";
            outcome.problems.push_back("the backend's decisions:\n" + decisions);
            std::ostringstream text;
            for (const auto& line : readLines(results + "/log")) text << "    " << line << "\n";
            outcome.problems.push_back("log of the game:\n" + text.str());
        }
        return outcome;
    }

private:
    // Gathers the facts of the schedule (the backend's ledger, the store's own record read from
    // its journal, what the SDK keeps, what the game heard) and has the oracle judge them.
    void check(const std::string& uid, const std::string& data, const std::string& results,
               Outcome& outcome) {
        oracle::Facts facts;
        for (const auto& order : backend_.orders())
            if (order.uid == uid)
                facts.ledger.push_back({order.id, order.product, order.amount, order.paidBy});
        // Every purchase the store made, in the store's own record: the newest whole line of
        // its journal (read here, not by the store).
        Json state;
        {
            std::istringstream journal(
                readFile(data + "/Library/StoreKit/transactions.journal").value_or(""));
            for (std::string line; std::getline(journal, line);)
                if (!journal.eof())
                    if (Json parsed = parseJson(line); parsed.is_object())
                        state = std::move(parsed);
        }
        std::map<std::string, std::string> orderOfPayment;
        if (const Json* payments = jsonMember(state, "payments"); payments && payments->is_array())
            for (const auto& p : *payments)
                orderOfPayment[jsonString(p, "id").value_or("")] =
                    jsonString(p, "username").value_or("");
        if (const Json* purchases = jsonMember(state, "purchases");
            purchases && purchases->is_array())
            for (const auto& item : *purchases) {
                ++outcome.payments;
                const std::string transaction = jsonString(item, "transaction_id").value_or("");
                facts.charges.push_back({transaction, jsonString(item, "product_id").value_or(""),
                                         orderOfPayment[transaction]});
            }
        facts.unfinished = readLines(results + "/unfinished");
        for (const auto& line : readLines(results + "/table")) facts.pending = parseJson(line);
        for (const auto& line : readLines(results + "/payments")) {
            std::istringstream fields(line);
            std::string id, product, stateText, order;
            fields >> id >> product >> stateText >> order;
            if (stateText != std::to_string(SKPaymentTransactionStateFailed))
                facts.ordersWithPayments.insert(order);
        }
        for (const auto& line : readLines(results + "/paid")) {
            const std::string order = line.substr(0, line.find(' '));
            facts.toldPaid[order] += 1;
            facts.toldAmount[order] =
                line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        }
        facts.playerWaiting = !readLines(results + "/waiting").empty();
        // The results, life by life (a life is one process).
        std::string life;
        for (const auto& line : readLines(results + "/results")) {
            const auto first = line.find(' '), second = line.find(' ', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            if (facts.results.empty() || line.substr(0, first) != life) {
                life = line.substr(0, first);
                facts.results.emplace_back();
            }
            facts.results.back()[line.substr(first + 1, second - first - 1)].push_back(
                line.substr(second + 1));
        }
        const auto verdict = oracle::judge(facts);
        outcome.lost += verdict.lost;
        outcome.duplicated += verdict.duplicated;
        outcome.stuck += verdict.stuck;
        outcome.problems.insert(outcome.problems.end(), verdict.problems.begin(),
                                verdict.problems.end());
        // What the child saw itself (an order on the wire twice at once).
        for (const auto& problem : readLines(results + "/problems"))
            outcome.problems.push_back(problem);
    }

    pid_t spawn(const char* mode, uint32_t seed, int life, const std::string& bundle,
                const std::string& data, const std::string& results, const std::string& uid) {
        std::string self = "/proc/self/exe", filter = "--gtest_filter=PurchaseSchedules.Child";
        char* argv[] = {self.data(), filter.data(), nullptr};
        std::vector<std::string> vars{std::string("LOMVEX_SCHEDULE_CHILD=") + mode,
                                      "LOMVEX_SCHEDULE_SEED=" + std::to_string(seed),
                                      "LOMVEX_SCHEDULE_LIFE=" + std::to_string(life),
                                      "LOMVEX_SCHEDULE_BUNDLE=" + bundle,
                                      "LOMVEX_SCHEDULE_DATA=" + data,
                                      "LOMVEX_SCHEDULE_RESULTS=" + results,
                                      "LOMVEX_SCHEDULE_UID=" + uid,
                                      "LOMVEX_SCHEDULE_BACKEND=" + backend_.baseUrl()};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("GTEST_", 0) != 0) vars.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's own output goes to its log; the parent prints it when a check fails.
        const std::string out = results + "/output";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        pid_t child = 0;
        posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return child;
    }
    static int wait(pid_t child) {
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    Sandbox& backend_;
};

// Runs `count` schedules from `first`; LOMVEX_SCHEDULES and LOMVEX_SCHEDULE_SEED override.
void runSchedules(uint32_t first, int count) {
    if (!env("LOMVEX_SCHEDULE_CHILD").empty()) GTEST_SKIP();
    if (!env("LOMVEX_SCHEDULES").empty()) count = std::stoi(env("LOMVEX_SCHEDULES"));
    if (!env("LOMVEX_SCHEDULE_SEED").empty())
        first = uint32_t(std::stoul(env("LOMVEX_SCHEDULE_SEED")));
    const auto started = std::chrono::steady_clock::now();
    test::TemporaryDirectory root;
    sandbox::SandboxOptions options;
    options.slowSeconds = 0.05;
    options.dataFile = root.path() + "/sandbox.json";
    std::unique_ptr<Sandbox> backend;
    Outcome total;
    std::vector<uint32_t> failed;
    for (uint32_t seed = first; seed < first + uint32_t(count); ++seed) {
        // A fresh backend now and then keeps its ledger small; each one remembers its
        // orders across its own restarts through its data file.
        if (!backend || (seed - first) % 200 == 0) {
            backend.reset();
            std::remove(options.dataFile.c_str());
            backend = std::make_unique<Sandbox>(options);
            ASSERT_TRUE(backend->start());
        }
        Outcome one = ScheduleRunner(*backend).run(seed);
        total.kills += one.kills;
        total.payments += one.payments;
        total.lost += one.lost;
        total.duplicated += one.duplicated;
        total.stuck += one.stuck;
        if (!one.problems.empty()) {
            // The first failure in full; the seeds of the others, to rerun one by one.
            failed.push_back(seed);
            if (failed.size() == 1) {
                std::string text;
                for (const auto& p : one.problems) text += "  " + p + "\n";
                ADD_FAILURE() << "schedule " << seed << " (rerun: LOMVEX_SCHEDULE_SEED=" << seed
                              << " LOMVEX_SCHEDULES=1):\n"
                              << text;
            } else {
                ADD_FAILURE() << "schedule " << seed
                              << " failed too (rerun: LOMVEX_SCHEDULE_SEED=" << seed
                              << " LOMVEX_SCHEDULES=1): " << one.problems.front();
            }
        }
    }
    std::printf(
        "schedules %d from seed %u, payments %d, kills %d, lost %d, duplicated %d, stuck %d, %.1f "
        "s\n",
        count, first, total.payments, total.kills, total.lost, total.duplicated, total.stuck,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// Three hundred schedules in three parts that CTest runs side by side; `./dev soak` runs
// ten thousand.
TEST(PurchaseSchedules, RandomSchedulesLoseAndDuplicateNothing) {
    runSchedules(1, 100);
}
TEST(PurchaseSchedules, MoreRandomSchedulesLoseAndDuplicateNothing) {
    runSchedules(101, 100);
}
TEST(PurchaseSchedules, YetMoreRandomSchedulesLoseAndDuplicateNothing) {
    runSchedules(201, 100);
}

}  // namespace
}  // namespace lomvex
