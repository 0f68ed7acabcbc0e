// The sandbox backend checks receipts as an operator's backend does: each order is paid by
// one purchase of its product that no other order has used, and it remembers which.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "Sandbox.h"
#include "config/DeviceIdentity.h"
#include "sdk/Recharge.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

using sandbox::Sandbox;

const std::string kSix = std::string(Sandbox::kProductPrefix) + "6";
const std::string kThirty = std::string(Sandbox::kProductPrefix) + "30";

// A receipt as the sandbox store writes it, listing `purchases` (transaction, product).
std::string receipt(const std::vector<std::pair<std::string, std::string>>& purchases,
                    bool signedByStore = true) {
    // The in_app list is built first because the signature is computed over exactly its serialised
    // text. Purchases keep the order they are given in.
    Json inApp = Json::array();
    for (const auto& [transaction, product] : purchases)
        inApp.push_back({{"product_id", product}, {"transaction_id", transaction}});
    const Json file = {
        {"bundle_id", "lomvex.sandbox"},
        {"in_app", inApp},
        {"signature",
         signedByStore ? md5(std::string(Sandbox::kStoreKey) + inApp.dump()) : "forged"}};
    const std::string text = file.dump();
    // Base64 gives four characters for each started group of three bytes, so a 10-byte text needs
    // 4*((10+2)/3) = 16 characters. The buffer is sized to that and then cut to the count
    // EVP_EncodeBlock returns.
    std::string out(4 * ((text.size() + 2) / 3), '\0');
    out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      int(text.size()))));
    return out;
}

// Posts one receipt to the receipt endpoint and returns the raw reply body. "no answer" stands for
// a request that got no reply at all, which is how the Reset and Drop behaviours show up.
std::string send(Sandbox& backend, const std::string& order, const std::string& amount,
                 const std::string& data) {
    httplib::Client client(backend.baseUrl());
    const Json body = {
        {"app_id", "10001"}, {"order_id", order}, {"receipt_data", data}, {"total_amount", amount}};
    auto reply = client.Post(Sandbox::kReceiptPath, body.dump(), "application/json");
    return reply ? reply->body : "no answer";
}

// Eight receipts are sent against four orders, then a second backend is started on the same data
// file and must still know which purchase paid which order.
TEST(SandboxLedger, EachOrderIsPaidByOneUnusedPurchaseOfItsProductAndRemembersItAcrossRestarts) {
    test::TemporaryDirectory root;
    sandbox::SandboxOptions options;
    options.dataFile = root.path() + "/ledger.json";
    // The ids are kept outside the block so the restarted backend can be asked about the same
    // orders after the first one is destroyed.
    std::string a, b, c, d;
    {
        Sandbox backend(options);
        ASSERT_TRUE(backend.start());
        a = backend.createOrder("u1", "6").id;
        b = backend.createOrder("u1", "6").id;
        c = backend.createOrder("u1", "30").id;
        d = backend.createOrder("u1", "6").id;
        struct Case {
            std::string order, amount, data, answer, outcome;
        };
        // The cases run in order and build on each other: a is paid by T1 in the third case, and
        // every later case sees T1 as used. Each "fail" answer here comes with a "refused:"
        // outcome. An order that is already paid gets its own answer string instead.
        const Case cases[] = {
            {a, "6", receipt({{"T1", kSix}}, false), "fail",
             "refused: the receipt is not signed by the store"},
            {a, "30", receipt({{"T1", kSix}}), "fail", "refused: wrong amount for " + a},
            {a, "6", receipt({{"T1", kSix}}), "success", "paid " + a + " with T1"},
            {a, "6", receipt({{"T1", kSix}}), "订单已支付", "already paid " + a + " with T1"},
            {b, "6", receipt({{"T1", kSix}}), "fail",
             "refused: no unused purchase of " + kSix + " for " + b + " (T1 already paid " + a +
                 ")"},
            {c, "30", receipt({{"T1", kSix}}), "fail",
             "refused: no unused purchase of " + kThirty + " for " + c},
            // The newest unused purchase of the product pays.
            {b, "6", receipt({{"T1", kSix}, {"T2", kSix}, {"T3", kThirty}}), "success",
             "paid " + b + " with T2"},
            {"P999", "6", receipt({{"T4", kSix}}), "fail", "refused: no order P999"},
        };
        // b is first refused because its only purchase, T1, already paid a. It is paid later by
        // T2, because T1 is used and T3 is a purchase of the other product.
        for (const auto& one : cases) {
            SCOPED_TRACE(one.outcome);
            EXPECT_EQ(send(backend, one.order, one.amount, one.data), one.answer);
            // requestsTo lists the receipt requests in arrival order, so back() is the one just
            // sent. Its outcome is the sandbox's own account of the decision, checked beside the
            // HTTP answer.
            EXPECT_EQ(backend.requestsTo(Sandbox::kReceiptPath).back().outcome, one.outcome);
        }
    }
    // The second Sandbox has no memory of the first except what it reloads from dataFile.
    Sandbox restarted(options);
    ASSERT_TRUE(restarted.start());
    EXPECT_EQ(send(restarted, a, "6", receipt({{"T1", kSix}})), "订单已支付");
    // d is refused although the receipt holds two purchases of its product, because T1 paid a and
    // T2 paid b before the restart.
    EXPECT_EQ(send(restarted, d, "6", receipt({{"T1", kSix}, {"T2", kSix}})), "fail");
    // T5 is the only unused kSix purchase here, so it pays d.
    EXPECT_EQ(send(restarted, d, "6", receipt({{"T1", kSix}, {"T5", kSix}})), "success");
    std::map<std::string, std::string> paid;
    for (const auto& order : restarted.orders()) paid[order.id] = order.paidBy;
    // c stays unpaid with an empty paidBy because its one receipt held no kThirty purchase. Ids
    // count up from P100001, so after these four orders the next free one is P100005.
    EXPECT_EQ(paid, (std::map<std::string, std::string>{{a, "T1"}, {b, "T2"}, {c, ""}, {d, "T5"}}));
    // New orders do not reuse the ids of the remembered ones.
    EXPECT_EQ(restarted.createOrder("u1", "6").id, "P100005");
}

// Creates an order through the order endpoint, as the recharge page does; its id.
std::string order(Sandbox& backend, const std::string& cpOrderID, const std::string& amount) {
    // The uid "100001" is what the ledger later shows for orders made through this helper.
    const std::string ts = "1700000000000", uid = "100001";
    const Json recharge = {
        {"cporderid", cpOrderID}, {"goodsid", "gift"}, {"amount", amount}, {"count", "1"}};
    // The sign covers the amount times 100, so "6" is signed as 600. It also covers the app id,
    // the game's order id, the timestamp and the uid, all under the backend's clientKey.
    const Json request = {{"uid", uid},
                          {"app_id", "10001"},
                          {"timestamp", ts},
                          {"sign", rechargeSign(std::stol(amount) * 100, "10001", cpOrderID, ts,
                                                uid, backend.options().clientKey)},
                          {"rechargeData", recharge.dump()}};
    httplib::Client client(backend.baseUrl());
    auto reply = client.Post(Sandbox::kOrderApiPath, request.dump(), "application/json");
    // An empty string means either no reply or a reply without order_id; the refused-order test
    // relies on this.
    return reply ? Json::parse(reply->body, nullptr, false).value("order_id", "") : "";
}

Json getJson(Sandbox& backend, const char* path) {
    httplib::Client client(backend.baseUrl());
    auto reply = client.Get(path);
    // A missing reply or any status other than 200 gives a null Json, which matches none of the
    // expected values the tests compare against.
    if (!reply || reply->status != 200) return Json();
    // Parsing without exceptions turns malformed text into a discarded value instead of throwing.
    return Json::parse(reply->body, nullptr, false);
}

TEST(SandboxLedger, TheLedgerShowsTheRolesTheOrdersAndEveryReceiptDecision) {
    Sandbox backend;
    ASSERT_TRUE(backend.start());
    httplib::Client client(backend.baseUrl());
    // The role body is stored as sent; the ledger's roles list shows it back unchanged.
    ASSERT_TRUE(client.Post(Sandbox::kRoleApiPath, R"({"gamerole":{"roleName":"Ayla"}})",
                            "application/json"));
    const std::string a = order(backend, "CP-1", "6"), b = order(backend, "CP-2", "30");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // The behaviours are used up one per receipt request, in order: normal, reset, refused,
    // dropped. Receipts after the fourth are handled normally again.
    backend.scriptReceipts({sandbox::ReceiptBehaviour::Normal, sandbox::ReceiptBehaviour::Reset,
                            sandbox::ReceiptBehaviour::Refuse, sandbox::ReceiptBehaviour::Drop});
    const std::string paidBy1 = receipt({{"T1", kSix}}), paidBy2 = receipt({{"T2", kThirty}});
    // Handled normally: a is paid with T1 and answered "success".
    send(backend, a, "6", paidBy1);
    // Reset: recorded as "reset before a decision", with an empty answer.
    send(backend, b, "30", paidBy2);
    // Refused with "fail", although T2 would have paid b.
    send(backend, b, "30", paidBy2);
    // Dropped: b is paid with T2, but the recorded answer is empty because none was sent.
    send(backend, b, "30", paidBy2);
    // The script is used up, so a is answered as already paid.
    send(backend, a, "6", paidBy1);
    // What a fault mode answers decides nothing; the views answer all the same.
    backend.setFault(sandbox::Fault::Http500);
    // Under Http500 this receipt adds a request with an empty outcome and adds nothing to the
    // receipts list, as the lists below show.
    send(backend, a, "6", paidBy1);

    // Each order shows the game's order id, the uid from the signed request and the product chosen
    // by its amount.
    const Json ledger = getJson(backend, Sandbox::kLedgerPath);
    EXPECT_EQ(ledger["roles"], Json::parse(R"([{"gamerole":{"roleName":"Ayla"}}])"));
    EXPECT_EQ(ledger["orders"], Json::array({
                                    {{"id", a},
                                     {"cpOrderID", "CP-1"},
                                     {"uid", "100001"},
                                     {"product", kSix},
                                     {"amount", "6"},
                                     {"state", "paid"},
                                     {"paidBy", "T1"}},
                                    {{"id", b},
                                     {"cpOrderID", "CP-2"},
                                     {"uid", "100001"},
                                     {"product", kThirty},
                                     {"amount", "30"},
                                     {"state", "paid"},
                                     {"paidBy", "T2"}},
                                }));
    // There is one entry per receipt request that was decided or reset, with the answer actually
    // sent.
    const Json decisions = Json::array({
        {{"order", a}, {"decision", "paid " + a + " with T1"}, {"answer", "success"}},
        {{"order", b}, {"decision", "reset before a decision"}, {"answer", ""}},
        {{"order", b}, {"decision", "refused: the backend is in trouble"}, {"answer", "fail"}},
        {{"order", b}, {"decision", "paid " + b + " with T2"}, {"answer", ""}},
        {{"order", a}, {"decision", "already paid " + a + " with T1"}, {"answer", "订单已支付"}},
    });
    EXPECT_EQ(ledger["receipts"], decisions);
    // This stays 0 although one answer was dropped, so it does not count Drop behaviours.
    EXPECT_EQ(ledger["droppedReceipts"], 0);

    // The request record, with what each endpoint decided; the views themselves are not in it.
    const Json record = getJson(backend, Sandbox::kRequestsPath);
    ASSERT_TRUE(record["requests"].is_array()) << record;
    std::vector<std::string> outcomes;
    for (const auto& request : record["requests"]) {
        // rfind starting at position 0 can only match at the start, so this checks that no
        // recorded target begins with "/sandbox/".
        EXPECT_EQ(request["target"].get<std::string>().rfind("/sandbox/", 0), std::string::npos);
        outcomes.push_back(request["method"].get<std::string>() + " " +
                           request["outcome"].get<std::string>());
    }
    // The first "POST " is the role request, which records an empty outcome. The last is the
    // receipt answered under Http500.
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{
                  "POST ", "POST created " + a + " for cpOrderID CP-1",
                  "POST created " + b + " for cpOrderID CP-2", "POST paid " + a + " with T1",
                  "POST reset before a decision", "POST refused: the backend is in trouble",
                  "POST paid " + b + " with T2", "POST already paid " + a + " with T1", "POST "}));
    // Index 1 is the first order creation; the view must report the same body and bodySize the
    // backend holds in memory.
    EXPECT_EQ(record["requests"][1]["bodySize"], backend.requests()[1].bodySize);
    EXPECT_EQ(record["requests"][1]["body"], backend.requests()[1].body);
    EXPECT_EQ(record["dropped"], 0);

    // An order id as long as a body is kept only in part.
    backend.setFault(sandbox::Fault::None);
    // The 600 KiB id names no order, yet it still adds a decision entry, hence the size check
    // below.
    send(backend, std::string(600 * 1024, 'P'), "6", paidBy1);
    const auto kept = backend.receiptDecisions();
    ASSERT_EQ(kept.size(), decisions.size() + 1);
    // The order text is cut to exactly kRecordedTextBytes; the decision and outcome texts must
    // only stay within that bound.
    EXPECT_EQ(kept.back().order, std::string(Sandbox::kRecordedTextBytes, 'P'));
    EXPECT_LE(kept.back().decision.size(), Sandbox::kRecordedTextBytes);
    EXPECT_LE(backend.requests().back().outcome.size(), Sandbox::kRecordedTextBytes);
}

TEST(SandboxLedger, TheGamesOrderIdIsKeptAcrossRestartsAndOlderLedgersWithoutItLoad) {
    test::TemporaryDirectory root;
    sandbox::SandboxOptions options;
    options.dataFile = root.path() + "/ledger.json";
    std::string a;
    {
        Sandbox backend(options);
        ASSERT_TRUE(backend.start());
        // The game's order id holds a quote and non-ASCII text, so it must survive JSON escaping
        // when it is written and read back.
        a = order(backend, "CP-\"7\" 订单", "6");
        ASSERT_FALSE(a.empty());
    }
    {
        Sandbox restarted(options);
        ASSERT_TRUE(restarted.start());
        ASSERT_EQ(restarted.orders().size(), 1u);
        EXPECT_EQ(restarted.orders()[0].cpOrderID, "CP-\"7\" 订单");
        EXPECT_EQ(getJson(restarted, Sandbox::kLedgerPath)["orders"][0]["cpOrderID"],
                  "CP-\"7\" 订单");
    }
    // A ledger written before orders kept the game's order id.
    std::ofstream(options.dataFile, std::ios::binary | std::ios::trunc)
        << R"({"orders":[{"id":"P100001","uid":"u1","amount":"6","product":")" << kSix
        << R"(","paid_by":"T1"}],"next_order":2})";
    // The hand-written file uses paid_by and next_order and has no cpOrderID. It must load with an
    // empty cpOrderID and keep its payment.
    Sandbox older(options);
    ASSERT_TRUE(older.start()) << older.dataFileProblem();
    ASSERT_EQ(older.orders().size(), 1u);
    EXPECT_EQ(older.orders()[0].paidBy, "T1");
    EXPECT_EQ(older.orders()[0].cpOrderID, "");
    // T1 paid this order according to the file, so the already-paid answer comes back.
    EXPECT_EQ(send(older, "P100001", "6", receipt({{"T1", kSix}})), "订单已支付");
    // Written again with the next order, the older order keeps what it had.
    const std::string next = order(older, "CP-8", "6");
    // Creating CP-8 rewrote the file. Reading it again shows both orders, with the old one first
    // and still paid by T1.
    Sandbox again(options);
    ASSERT_TRUE(again.start());
    ASSERT_EQ(again.orders().size(), 2u);
    EXPECT_EQ(again.orders()[0].paidBy, "T1");
    EXPECT_EQ(again.orders()[1].id, next);
    EXPECT_EQ(again.orders()[1].cpOrderID, "CP-8");
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SandboxLedger, ADataFileItCannotReadStopsItFromStartingAndIsNeverWritten) {
    test::TemporaryDirectory root;
    sandbox::SandboxOptions options;
    options.dataFile = root.path() + "/ledger.json";
    {
        // createOrder is called without start, and the file it leaves behind is the valid ledger
        // that the first case cuts in half.
        Sandbox backend(options);
        backend.createOrder("u1", "6");
    }
    const std::string whole = contents(options.dataFile);
    struct Case {
        const char* what;
        std::string text;
    };
    // Each text is a different kind of unreadable ledger: broken JSON, no bytes at all, the wrong
    // top-level type, and an orders field of the wrong type.
    const Case cases[] = {
        {"cut short", whole.substr(0, whole.size() / 2)},
        {"empty", ""},
        {"not an object", "[]"},
        {"orders not a list", R"({"orders":5,"next_order":2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(options.dataFile, std::ios::binary | std::ios::trunc) << c.text;
        Sandbox backend(options);
        EXPECT_FALSE(backend.start());
        EXPECT_NE(backend.dataFileProblem().find(options.dataFile), std::string::npos)
            << backend.dataFileProblem();
        // Even after a refused start, createOrder must not touch the file: its bytes must still
        // equal what the case wrote.
        backend.createOrder("u1", "6");
        EXPECT_EQ(contents(options.dataFile), c.text);
    }
    // Something in its place that is not a file at all.
    options.dataFile = root.path();
    Sandbox backend(options);
    EXPECT_FALSE(backend.start());
    EXPECT_NE(backend.dataFileProblem().find(root.path()), std::string::npos);
}

TEST(SandboxLedger, NewOrdersGetIdsAboveEveryIdTheLedgerHolds) {
    // A ledger whose next order number lies below an order it holds (edited, or written by
    // an older sandbox) used to give the next order a paid order's id: two P100001 entries.
    test::TemporaryDirectory root;
    sandbox::SandboxOptions options;
    options.dataFile = root.path() + "/ledger.json";
    // problem defaults to "next_order"; only the two id-limit cases expect the refusal to name the
    // held id instead.
    struct Case {
        const char* what;
        std::string ledger;
        std::string next;  // the next order's id, or empty when the file is refused
        const char* problem = "next_order";  // named by the refusal
    };
    const std::string paid =
        R"({"id":"P100001","uid":"u1","amount":"6","product":")" + kSix + R"(","paid_by":"T1"})";
    const std::string high =
        R"({"id":"P100007","uid":"u1","amount":"6","product":")" + kSix + R"(","paid_by":""})";
    // The next id is P followed by 100000 plus the larger of next_order and the highest held
    // number plus one. next_order 1 with P100001 gives P100002. next_order 2 with P100007 gives
    // P100008. next_order 5 over P100001 gives P100005. A missing next_order gives P100002.
    const Case cases[] = {
        {"next order below a paid one", R"({"orders":[)" + paid + R"(],"next_order":1})",
         "P100002"},
        {"next order below the highest of several",
         R"({"orders":[)" + high + "," + paid + R"(],"next_order":2})", "P100008"},
        {"next order above every id", R"({"orders":[)" + paid + R"(],"next_order":5})", "P100005"},
        {"no next order", R"({"orders":[)" + paid + "]}", "P100002"},
        {"next order not a count", R"({"orders":[],"next_order":-3})", ""},
        {"next order beyond the ids", R"({"orders":[],"next_order":99999999999})", ""},
        // No id is left above the last one the sandbox issues: it would be issued again.
        {"the last id already issued",
         R"({"orders":[{"id":"P2147483647","uid":"u1","amount":"6","paid_by":"T9"}],)"
         R"("next_order":5})",
         "", "P2147483647"},
        {"an id beyond the last one",
         R"({"orders":[{"id":"P9999999999","uid":"u1","amount":"6"}],"next_order":5})", "",
         "P9999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(options.dataFile, std::ios::binary | std::ios::trunc) << c.ledger;
        Sandbox backend(options);
        // An empty next marks a ledger that must be refused, with the file left exactly as
        // written.
        if (c.next.empty()) {
            EXPECT_FALSE(backend.start());
            EXPECT_NE(backend.dataFileProblem().find(c.problem), std::string::npos)
                << backend.dataFileProblem();
            EXPECT_EQ(contents(options.dataFile), c.ledger);
            continue;
        }
        ASSERT_TRUE(backend.start()) << backend.dataFileProblem();
        const std::string id = backend.createOrder("u2", "6").id;
        EXPECT_EQ(id, c.next);
        // The new order stands beside the old ones, whose payments it does not take.
        std::map<std::string, int> seen;
        for (const auto& order : backend.orders()) ++seen[order.id];
        for (const auto& [order, count] : seen) EXPECT_EQ(count, 1) << order;
        // T1 already paid P100001, so it cannot also pay the new order.
        EXPECT_EQ(send(backend, id, "6", receipt({{"T1", kSix}})), "fail");
        EXPECT_EQ(send(backend, "P100001", "6", receipt({{"T1", kSix}})), "订单已支付");
    }
}

TEST(SandboxLedger, TheLastOrderIdIsIssuedOnceAndThenOrdersAreRefused) {
    test::TemporaryDirectory root;
    sandbox::SandboxOptions options;
    options.dataFile = root.path() + "/ledger.json";
    // 2147383647 plus 100000 is 2147483647, the largest signed 32-bit value, so the first order
    // takes the last id there is.
    std::ofstream(options.dataFile) << R"({"orders":[],"next_order":2147383647})";
    {
        Sandbox backend(options);
        ASSERT_TRUE(backend.start()) << backend.dataFileProblem();
        EXPECT_EQ(backend.createOrder("u1", "6").id, "P2147483647");
        // None is left: the order is refused, through the endpoint too, and not kept.
        EXPECT_EQ(backend.createOrder("u1", "6").id, "");
        EXPECT_EQ(order(backend, "CP-1", "6"), "");
        ASSERT_EQ(backend.orders().size(), 1u);
        // Only the endpoint call is recorded as a request; the direct createOrder calls are not,
        // so there is exactly one entry.
        const auto requests = backend.requestsTo(Sandbox::kOrderApiPath);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].outcome, "refused: no order id is left");
    }
    // The file it wrote is its own; a restart reads it and names why it cannot go on.
    const std::string written = contents(options.dataFile);
    EXPECT_NE(written.find("P2147483647"), std::string::npos);
    // The file now holds P2147483647, which leaves no id to issue. The restart is refused and
    // names that id, as the hand-written case above does.
    Sandbox again(options);
    EXPECT_FALSE(again.start());
    EXPECT_NE(again.dataFileProblem().find("P2147483647"), std::string::npos)
        << again.dataFileProblem();
    EXPECT_EQ(contents(options.dataFile), written);
}

TEST(SandboxLedger, WhatLiesWhereTheLedgerIsWrittenFirstNeitherHoldsNorRedirectsIt) {
    // Something left beside the data file under the name its new content is first written
    // to: a pipe nobody reads held the order (and the sandbox's lock) for good; a link made
    // the write land in the file it points to.
    test::TemporaryDirectory root;
    const std::string victim = root.path() + "/victim.txt";
    std::ofstream(victim) << "keep me";
    // plant puts something at the temporary name before the backend starts; each case runs with
    // its own data file named after the case.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
    };
    const Case cases[] = {
        {"a pipe", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
        {"a link",
         [&](const std::string& at) { ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::SandboxOptions options;
        options.dataFile = root.path() + "/" + c.what + ".json";
        // The temporary name is the data file's path with ".tmp" added.
        const std::string temporary = options.dataFile + ".tmp";
        c.plant(temporary);
        Sandbox backend(options);
        ASSERT_TRUE(backend.start());
        const std::string id = order(backend, "CP-1", "6");
        // lstat does not follow links, so only a pipe still lying at the temporary name counts as
        // the stuck case. A link there is not mistaken for its target.
        struct stat at {};
        if (lstat(temporary.c_str(), &at) == 0 && S_ISFIFO(at.st_mode)) {
            ADD_FAILURE() << "the order waits on the pipe at " << temporary;
            // Lets the write go on so that the sandbox can stop: read what it writes.
            std::atomic<bool> stopped{false};
            // Opening with O_NONBLOCK returns at once even with no writer yet. The loop drains
            // whatever arrives and sleeps 5 ms after each empty read until stopped is set.
            std::thread reader([&] {
                const int fd = open(temporary.c_str(), O_RDONLY | O_NONBLOCK);
                char buffer[4096];
                while (!stopped)
                    if (read(fd, buffer, sizeof buffer) <= 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                close(fd);
            });
            // stop must return before stopped is set, so the reader keeps draining for as long as
            // the blocked write needs.
            backend.stop();
            stopped = true;
            reader.join();
            continue;
        }
        EXPECT_EQ(id, "P100001");
        // The ledger holds the order, and the file linked to is as it was.
        EXPECT_NE(contents(options.dataFile).find("\"P100001\""), std::string::npos);
        // A write that followed the link would have replaced "keep me".
        EXPECT_EQ(contents(victim), "keep me");
        backend.stop();
        // A fresh backend must read back exactly the one order from the file.
        Sandbox again(options);
        ASSERT_TRUE(again.start()) << again.dataFileProblem();
        ASSERT_EQ(again.orders().size(), 1u);
        EXPECT_EQ(again.orders()[0].id, "P100001");
    }
}

// Reset gives no reply and decides nothing. Refuse answers "fail" without paying. Drop pays but
// sends no reply. The fourth request, handled normally, finds the order already paid with T1,
// which shows the dropped request did pay it.
TEST(SandboxLedger, ScriptedReceiptsMisbehaveOneAtATime) {
    Sandbox backend;
    ASSERT_TRUE(backend.start());
    const std::string order = backend.createOrder("u1", "6").id;
    backend.scriptReceipts({sandbox::ReceiptBehaviour::Reset, sandbox::ReceiptBehaviour::Refuse,
                            sandbox::ReceiptBehaviour::Drop});
    const std::string data = receipt({{"T1", kSix}});
    EXPECT_EQ(send(backend, order, "6", data), "no answer");  // nothing decided
    EXPECT_EQ(send(backend, order, "6", data), "fail");
    EXPECT_EQ(send(backend, order, "6", data), "no answer");  // decided, the answer lost
    EXPECT_EQ(send(backend, order, "6", data), "订单已支付");
    std::vector<std::string> outcomes;
    // These are the outcomes of all four receipt requests in order, including the two that got no
    // reply.
    for (const auto& request : backend.requestsTo(Sandbox::kReceiptPath))
        outcomes.push_back(request.outcome);
    EXPECT_EQ(outcomes, (std::vector<std::string>{
                            "reset before a decision", "refused: the backend is in trouble",
                            "paid " + order + " with T1", "already paid " + order + " with T1"}));
}

}  // namespace
}  // namespace lomvex
