// The operator sandbox: a small backend on loopback with the endpoints, pages and images
// the SDK talks to, for the demo, the tests and developers.
//
// It keeps a record of the requests it receives (the newest ones), and has fault modes that
// make its backend endpoints misbehave the way real networks and servers do. What it received
// and decided can be seen from outside as JSON: GET /sandbox/requests (the request record)
// and GET /sandbox/ledger (the roles reported, the orders and the receipt decisions).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lomvex::sandbox {

using Json = nlohmann::json;

enum class Fault {
    None,      // answer normally
    NoAnswer,  // accept the request and never answer it
    Slow,      // answer normally after a delay
    Http500,   // HTTP 500 with a JSON body
    NotJson,   // HTTP 200 with an HTML body
    Reset,     // drop the connection in the middle of the answer
};

std::optional<Fault> parseFault(std::string_view name);
std::string faultName(Fault fault);
// "none, no-answer, slow, http-500, not-json, reset"
std::string faultNames();

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // What the backend decided, for the endpoints that decide something (the receipt
    // endpoint: "paid P100001 with 1000000001", "already paid", "refused: ..."; the order
    // endpoint: "created P100001 for cpOrderID CP-7"; the login endpoint: "uid 100001").
    std::string outcome;
    // The body's full length: the record keeps at most Sandbox::kRecordedBodyBytes of it.
    std::size_t bodySize = 0;

    std::string header(const std::string& name) const;
};

// The request on one line, for a log: method, target, body size and outcome, with control
// characters and bytes that are not UTF-8 escaped (\xNN) and long parts shortened.
std::string requestLine(const RecordedRequest& request);

// A canned answer that replaces an endpoint's own.
struct RawReply {
    int status = 200;
    std::string contentType = "text/plain";
    std::string body;
};

struct SandboxOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0 picks a free port
    std::string appId = "10001";
    std::string clientKey = "sandbox-client-key";
    int64_t engineId = 2;
    std::string metainfname = "pyx_3_40_88";
    double slowSeconds = 1.5;
    // How long a request is held in the no-answer mode before the sandbox gives up on it.
    double noAnswerHoldSeconds = 120;
    // Where orders and the receipt ledger are kept, so that a restarted sandbox remembers
    // them; empty keeps them in memory only.
    std::string dataFile;
    // How long a request may pause between its bytes, and a new connection wait before its
    // first request begins, before the connection is closed.
    double readTimeoutSeconds = 5;
    // How long a request's head and body may take to arrive, from its first byte, however
    // steadily they come: one past it is answered 408 and its connection closed. A client
    // slow to send holds no serving thread meanwhile (see SandboxConnections.h).
    double requestTimeoutSeconds = 10;
};

// How the receipt endpoint treats the next receipt (a script for tests that need exact
// control; without one, every receipt is treated normally).
enum class ReceiptBehaviour {
    Normal,  // decide and answer
    Refuse,  // answer a refusal without looking at the receipt, as a backend in trouble does
    Slow,    // decide, then answer after the slow delay
    Drop,    // decide, then drop the connection without an answer (the answer is lost)
    Reset,   // drop the connection before anything is decided
};

// One order as the backend keeps it.
struct OrderRecord {
    std::string id;
    std::string uid;
    std::string amount;
    std::string product;
    std::string paidBy;     // the store transaction that paid it, or empty
    std::string cpOrderID;  // the game's own order id, as the order request carried it
};

// One decision of the receipt endpoint.
struct ReceiptDecision {
    std::string order;     // the order id the receipt was sent for
    std::string decision;  // as RecordedRequest::outcome
    std::string answer;    // the answer's text; empty when none was sent (dropped, reset)
};

class Sandbox {
public:
    explicit Sandbox(SandboxOptions options = {});
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Binds and starts serving on its own threads. False when the port cannot be bound or
    // the data file cannot be read (see dataFileProblem()).
    bool start();
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:PORT", the value for the app's "domain" setting.
    std::string baseUrl() const;
    const SandboxOptions& options() const { return options_; }
    // Why the data file could not be read (naming it), or empty. A sandbox with such a file
    // does not start and never writes the file.
    std::string dataFileProblem() const;

    void setFault(Fault fault);
    // Holds the receipt endpoint's answer this long after the order was accepted, as a
    // reply lost on its way back would be.
    void setReceiptAnswerDelay(double seconds);
    Fault fault() const;
    // Replaces the initialisation reply (sent as JSON) until reset with nullopt.
    void setInitReply(std::optional<Json> reply);
    // Replaces the answer of the backend endpoint at `path` until reset with nullopt.
    void setReply(const std::string& path, std::optional<RawReply> reply);
    // The initialisation reply the sandbox sends for a known app.
    Json defaultInitReply() const;

    // The record of requests received: the newest kRecordedRequests, oldest first.
    std::vector<RecordedRequest> requests() const;
    // How many requests were left out of the record, the oldest first, to keep it bounded.
    std::size_t droppedRequests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    // Waits (bounded, in real time) until `count` requests to `path` have arrived.
    bool waitForRequests(const std::string& path, size_t count, double timeoutSeconds) const;
    void clearRequests();

    // Sandbox accounts: "demo" / "demo123" exists from the start; others are made with
    // addAccount. Returns the new account's uid.
    std::string addAccount(const std::string& account, const std::string& password);
    // Roles that pages reported through the role endpoint, newest last: the newest ones, at
    // most kRecordedRequests of them and kRecordedRoleBytes of their bodies.
    std::vector<Json> reportedRoles() const;

    // The bounds of the request record (and of the reported roles).
    static constexpr std::size_t kRecordedRequests = 1000;
    static constexpr std::size_t kRecordedBodyBytes = 64 * 1024;
    static constexpr std::size_t kRecordedRoleBytes = 8 * 1024 * 1024;
    // Longer request bodies are refused (413) without being kept, as are bodies sent in
    // chunks (411: the sandbox's clients always send a length) and bodies whose length is
    // given twice or not as a number (400), before the body is read or asked for.
    static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
    // Request JSON nested deeper (arrays and objects) is answered as text that is not JSON.
    static constexpr std::size_t kMaxJsonDepth = 512;
    // JSON of more values (arrays, objects, elements and members) is not read: a body of more
    // is refused (413), other JSON of more is taken as text that is not JSON. Bodies of more
    // than kSmallJsonValues count towards kJsonValuesAtOnce while they are served; one that
    // would take the count past it is refused (503). Each value read takes tens of bytes.
    static constexpr std::size_t kMaxJsonValues = 100000;
    static constexpr std::size_t kSmallJsonValues = 1024;
    static constexpr std::size_t kJsonValuesAtOnce = 1000000;

    static constexpr const char* kInitPath = "/controller/init.ashx";
    static constexpr const char* kLoginPagePath = "/sdktools/login.aspx";
    static constexpr const char* kLoginApiPath = "/sdktools/api/login";
    static constexpr const char* kRoleApiPath = "/sdktools/api/role";
    static constexpr const char* kNoticePagePath = "/sdktools/notice.aspx";
    static constexpr const char* kOrderApiPath = "/sdktools/api/order";
    static constexpr const char* kCashierPagePath = "/pay/cashier.aspx";
    static constexpr const char* kHelpPagePath = "/sdktools/help.aspx";
    static constexpr const char* kAlipayWebPath = "/pay/alipay.aspx";
    // The key the sandbox store signs receipts with.
    static constexpr const char* kStoreKey = "sandbox-store-key";
    static constexpr const char* kProductPrefix = "com.fenrow.brassvale.gift.tier";
    // The last order id the sandbox issues.
    static constexpr const char* kLastOrderId = "P2147483647";

    // For each order, 1 when it has been paid and 0 otherwise (an order is paid once: a
    // receipt for a paid order is answered "订单已支付").
    std::vector<std::pair<std::string, int>> acceptedOrders() const;
    // Creates an order as the order endpoint does for a signed request, for tests that play
    // the recharge page's part: the order and its payment address.
    // `repeatable` orders the ".repeat" product of the amount. Once the last id the sandbox
    // issues (kLastOrderId) is taken, no order is made: the record returned has no id.
    OrderRecord createOrder(const std::string& uid, const std::string& amount,
                            std::string* url = nullptr, bool repeatable = false,
                            const std::string& cpOrderID = {});
    // Every order with the transaction that paid it (the ledger), oldest first.
    std::vector<OrderRecord> orders() const;
    // Scripts how the next receipts are treated, one behaviour per receipt, then Normal.
    void scriptReceipts(std::vector<ReceiptBehaviour> behaviours);
    // Called on the serving thread after a receipt was decided and before it is answered
    // (not for Reset), with the recorded request and its outcome.
    void setReceiptObserver(std::function<void(const RecordedRequest&)> observer);
    // The receipt endpoint's decisions, oldest first: the newest kRecordedDecisions of them
    // (scripted refusals and resets included; answers from a fault mode or a canned reply
    // decide nothing).
    std::vector<ReceiptDecision> receiptDecisions() const;
    // How many decisions were left out to keep them bounded, the oldest first.
    std::size_t droppedDecisions() const;
    static constexpr std::size_t kRecordedDecisions = 10000;
    // Decisions and outcomes keep at most this much of their text (an order id named in a
    // request may be as long as its body).
    static constexpr std::size_t kRecordedTextBytes = 1024;
    // Called on a serving thread with each request received, as it is recorded (or, for one
    // refused by its head or asking the sandbox's own GET /sandbox/ pages, as it would be;
    // those are not recorded), after the sandbox's lock is released. Calls from different
    // connections may come at once.
    void setRequestObserver(std::function<void(const RecordedRequest&)> observer);
    // JSON views for outside eyes (GET, never recorded, answered in every fault mode):
    // {"requests": [{"method", "target", "bodySize", "body", "outcome"}], "dropped"} and
    // {"roles": [...], "orders": [{"id", "cpOrderID", "uid", "product", "amount", "state"
    // ("open" or "paid"), "paidBy"}], "receipts": [{"order", "decision", "answer"}],
    // "droppedReceipts"}. Text that is not UTF-8 is shown with U+FFFD in its place.
    static constexpr const char* kRequestsPath = "/sandbox/requests";
    static constexpr const char* kLedgerPath = "/sandbox/ledger";
    // Waits (bounded, in real time) until `order` has been accepted.
    bool waitForAcceptance(const std::string& order, double timeoutSeconds) const;
    static constexpr const char* kReceiptPath = "/payment/polymerize/notify/notify_apple.aspx";

private:
    struct Server;
    void record(RecordedRequest request);
    // Tells the request observer, if there is one.
    void observe(const RecordedRequest& request) const;
    void noteDecision(const std::string& body, const std::string& decision,
                      const std::string& answer);
    Json requestsJson() const;
    Json ledgerJson() const;
    // Sleeps for `seconds` unless the sandbox stops first.
    void hold(double seconds);
    std::optional<RawReply> replyFor(const std::string& path) const;
    // The ledger's text as the data file keeps it, numbered in the order it was taken.
    struct LedgerText {
        uint64_t version = 0;
        std::string text;
    };
    // Decides one receipt-validation request: the answer text and what was decided; `save`
    // is set when the ledger changed.
    std::pair<std::string, std::string> decideReceiptLocked(const std::string& body,
                                                            std::optional<LedgerText>& save);
    void loadLocked();
    // The ledger to write to the data file, or nullopt when it is kept in memory only.
    std::optional<LedgerText> saveLocked();
    // Writes `ledger` to the data file, unless a newer one was written already; without the
    // sandbox's lock, so that a slow disk holds up only the request whose change it stores.
    void store(const std::optional<LedgerText>& ledger);

    SandboxOptions options_;
    int port_ = 0;
    std::unique_ptr<Server> server_;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    Fault fault_ = Fault::None;
    double receiptAnswerDelay_ = 0;
    std::vector<std::pair<std::string, RawReply>> replies_;
    std::deque<RecordedRequest> requests_;
    std::size_t droppedRequests_ = 0;
    struct Account {
        std::string password;
        std::string uid;
    };
    std::vector<std::pair<std::string, Account>> accounts_;
    int nextUid_ = 100001;
    // The bodies of the roles reported, kept as sent (their parsed form can be many times
    // larger), and their total size.
    std::deque<std::string> roles_;
    std::size_t roleBytes_ = 0;
    std::vector<OrderRecord> orders_;
    // Order n has the id "P" followed by kFirstOrderId + n, for n from 1 to kLastOrderNumber
    // (ids that are ints).
    static constexpr int64_t kFirstOrderId = 100000;
    static constexpr int64_t kLastOrderNumber = std::numeric_limits<int>::max() - kFirstOrderId;
    int nextOrder_ = 1;
    std::string dataFileProblem_;
    uint64_t ledgerVersion_ = 0;
    // Held while the data file is written; the newest version written.
    std::mutex storing_;
    uint64_t storedVersion_ = 0;
    std::vector<ReceiptBehaviour> receiptScript_;
    std::function<void(const RecordedRequest&)> receiptObserver_;
    std::function<void(const RecordedRequest&)> requestObserver_;
    std::deque<ReceiptDecision> decisions_;
    std::size_t droppedDecisions_ = 0;
};

}  // namespace lomvex::sandbox
