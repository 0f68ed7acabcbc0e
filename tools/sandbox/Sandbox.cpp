#include "Sandbox.h"

#include "SandboxConnections.h"
#include "SandboxPages.h"
#include "platform/foundation/RegularFile.h"

#include <httplib.h>
#include <stb_image_write.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <list>
#include <locale>
#include <sstream>
#include <system_error>
#include <tuple>

namespace lomvex::sandbox {
namespace {

const std::pair<Fault, const char*> kFaultNames[] = {
    {Fault::None, "none"},        {Fault::NoAnswer, "no-answer"}, {Fault::Slow, "slow"},
    {Fault::Http500, "http-500"}, {Fault::NotJson, "not-json"},   {Fault::Reset, "reset"},
};

// A round PNG picture of `size` pixels: a filled disc for the ball, a ring for the border.
std::string makePng(int size, bool ring) {
    std::vector<unsigned char> pixels(size_t(size) * size * 4, 0);
    const double c = (size - 1) / 2.0, r = size / 2.0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double d = std::hypot(x - c, y - c);
            bool inside = ring ? (d <= r && d >= r - size / 10.0) : d <= r * 0.8;
            unsigned char* p = &pixels[(size_t(y) * size + x) * 4];
            if (!inside) continue;
            p[0] = ring ? 255 : 40;
            p[1] = ring ? 200 : 120;
            p[2] = ring ? 40 : 230;
            p[3] = 255;
        }
    }
    std::string png;
    stbi_write_png_to_func(
        [](void* context, void* data, int length) {
            static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                                       size_t(length));
        },
        &png, size, size, 4, pixels.data(), size * 4);
    return png;
}

std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

std::string base64Decode(const std::string& text) {
    std::string out(text.size() * 3 / 4 + 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0) return {};
    out.resize(size_t(n));
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    out.resize(out.size() >= pad ? out.size() - pad : 0);
    return out;
}

// The amount in hundredths as the recharge sign carries it.
long hundredths(const std::string& amount) {
    // The amount's leading decimal number in the C locale, whatever the process's locale.
    std::istringstream in(amount);
    in.imbue(std::locale::classic());
    float units = 0.0f;
    if (!(in >> units)) units = 0.0f;
    const float value = units * 100.0f;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", double(value));
    return std::strtol(text, nullptr, 10);
}

// How deep JSON text nests its arrays and objects, and about how many values it holds (each
// array, object, element and member counted, and no fewer than there are), found without
// building anything.
struct JsonShape {
    std::size_t depth = 0;
    std::size_t values = 1;
};
JsonShape jsonShape(std::string_view text) {
    JsonShape shape;
    std::size_t depth = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            shape.depth = std::max(shape.depth, ++depth);
            ++shape.values;
        } else if (c == ',' || c == ':') {
            ++shape.values;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return shape;
}

// Parses JSON text whose arrays and objects nest at most `maxDepth` deep, of at most
// Sandbox::kMaxJsonValues values; nullopt for text that is not JSON or is beyond either.
// Both are counted before anything is built: a value nested much deeper could not even be
// copied or printed, which recurses, and each value built takes tens of bytes, however few
// its text has.
std::optional<Json> parseJsonBounded(std::string_view text, std::size_t maxDepth = 512) {
    const JsonShape shape = jsonShape(text);
    if (shape.depth > maxDepth || shape.values > Sandbox::kMaxJsonValues) return std::nullopt;
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// A request's JSON; null when the text is not JSON or nests too deep.
Json requestJson(std::string_view text) {
    return parseJsonBounded(text, Sandbox::kMaxJsonDepth).value_or(Json());
}

// Hands each accepted connection over to the sandbox's connections at once (the job is a
// call of the server's process_and_close_socket, which does only that).
class Handoff : public httplib::TaskQueue {
public:
    explicit Handoff(SandboxConnections& connections) : connections_(connections) {}
    void enqueue(std::function<void()> job) override { job(); }
    void shutdown() override { connections_.shutdown(); }

private:
    SandboxConnections& connections_;
};

// Why a request is refused before its body is read, or 0: a body in chunks (411; it would be
// read whole before its length is known), a length given more than once or not as a number
// (400: which one would count?), a body longer than Sandbox::kMaxBodyBytes (413).
int headProblem(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return 411;
    const std::size_t lengths = req.get_header_value_count("Content-Length");
    if (lengths == 0) return 0;
    const std::string length = req.get_header_value("Content-Length");
    if (lengths > 1 || length.empty() || length.size() > 18 ||
        length.find_first_not_of("0123456789") != std::string::npos)
        return 400;
    return std::stoull(length) > Sandbox::kMaxBodyBytes ? 413 : 0;
}

// A request for more byte ranges than this is answered with the whole content: each range
// is a part of its own, with its own head.
constexpr std::size_t kMaxRanges = 8;

// Joins the byte ranges from a known first byte that overlap or touch, so that no byte is
// sent twice ("0-,0-,0-" is the content once, not three times); in the order of their first
// bytes, ranges of the last bytes ("-500", whose start depends on the length) after them.
void mergeRanges(httplib::Ranges& ranges) {
    httplib::Ranges fromStart, fromEnd;
    for (const auto& range : ranges) (range.first >= 0 ? fromStart : fromEnd).push_back(range);
    std::sort(fromStart.begin(), fromStart.end());
    httplib::Ranges merged;
    for (const auto& range : fromStart) {
        // A last byte of -1 is the content's end.
        if (!merged.empty() &&
            (merged.back().second < 0 || range.first <= merged.back().second + 1)) {
            if (merged.back().second >= 0 &&
                (range.second < 0 || range.second > merged.back().second))
                merged.back().second = range.second;
            continue;
        }
        merged.push_back(range);
    }
    merged.insert(merged.end(), fromEnd.begin(), fromEnd.end());
    ranges = std::move(merged);
}

// Replaces the file at `path` with `text` so that a crash or a power cut leaves either the
// old content or the new one whole: written beside it and flushed, renamed over it, and the
// rename flushed. Empty, or why it failed.
std::string replaceFileDurably(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    // Whatever lies at the temporary name (left by a crash, or put there) goes: written
    // through, a link would carry the ledger elsewhere, and a pipe would hold the write.
    // The file is made anew, and written only when it is a regular file.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::strerror(errno);
    const int fd = ::open(temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return "the temporary file " + temporary + " is not a regular file";
    }
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return std::strerror(error ? error : EIO);
    }
    const std::string directory = std::filesystem::path(path).parent_path().string();
    const int dir =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) error = errno;
    if (dir >= 0) ::close(dir);
    return error ? std::strerror(error) : std::string();
}

// Why a request refused by its head was refused (headProblem's answer), for the log.
std::string headRefusal(int problem) {
    switch (problem) {
        case 411:
            return "refused 411: a body in chunks";
        case 413:
            return "refused 413: a body longer than " + std::to_string(Sandbox::kMaxBodyBytes) +
                   " bytes";
        default:
            return "refused 400: a body length given twice or not as a number";
    }
}

// The length of the well-formed UTF-8 sequence at `at` that is not a control character
// (C1 included), or 0.
std::size_t printableUtf8At(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead >= 0x20 && lead < 0x7f) return 1;
    std::size_t length = 0;
    uint32_t point = 0;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2, point = lead & 0x1f;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3, point = lead & 0x0f;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4, point = lead & 0x07;
    else
        return 0;
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
        point = (point << 6) | (byte(at + i) & 0x3f);
    }
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < shortest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff) ||
        (point >= 0x80 && point <= 0x9f))
        return 0;
    return length;
}

// `text` for one line of a terminal: at most about `limit` bytes of it, with control
// characters, backslashes and bytes that are not UTF-8 escaped.
std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size() && out.size() < limit) {
        if (const std::size_t length = printableUtf8At(text, at); length && text[at] != '\\') {
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
        char escaped[8];
        if (text[at] == '\\')
            std::snprintf(escaped, sizeof escaped, "\\\\");
        else
            std::snprintf(escaped, sizeof escaped, "\\x%02x",
                          unsigned(static_cast<unsigned char>(text[at])));
        out += escaped;
        ++at;
    }
    if (at < text.size()) out += "... (" + std::to_string(text.size() - at) + " more bytes)";
    return out;
}

// The first Sandbox::kRecordedTextBytes of `text`: what a decision keeps of the order id a
// receipt request named (it may be as long as the body).
std::string clipped(std::string text) {
    if (text.size() > Sandbox::kRecordedTextBytes) text.resize(Sandbox::kRecordedTextBytes);
    return text;
}

// JSON text for outside eyes: text that is not UTF-8 is shown, with U+FFFD in its place.
std::string jsonText(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What the record keeps of a request.
RecordedRequest recordOf(const httplib::Request& req) {
    RecordedRequest request;
    request.method = req.method;
    request.path = req.path;
    request.target = req.target;
    request.body = req.body;
    request.bodySize = req.body.size();
    for (const auto& [field, value] : req.headers) request.headers.emplace_back(field, value);
    return request;
}

}  // namespace

std::optional<Fault> parseFault(std::string_view name) {
    for (const auto& [fault, text] : kFaultNames)
        if (name == text) return fault;
    return std::nullopt;
}

std::string faultName(Fault fault) {
    for (const auto& [value, text] : kFaultNames)
        if (value == fault) return text;
    return "none";
}

std::string faultNames() {
    std::string names;
    for (const auto& [fault, text] : kFaultNames)
        names += (names.empty() ? "" : ", ") + std::string(text);
    return names;
}

std::string requestLine(const RecordedRequest& request) {
    std::string line = printable(request.method, 16) + " " + printable(request.target, 400);
    if (request.bodySize > 0) line += " (" + std::to_string(request.bodySize) + " bytes)";
    if (!request.outcome.empty()) line += ": " + printable(request.outcome, 400);
    return line;
}

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [field, value] : headers) {
        if (field.size() == name.size() &&
            std::equal(field.begin(), field.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return value;
    }
    return {};
}

struct Sandbox::Server {
    struct Http : httplib::Server {
        // Lets a burst of connections wait to be accepted (the library listens with a
        // backlog of 5, and refuses more).
        bool widenBacklog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }

        // Serves the connections through SandboxConnections, with the server's time-outs and
        // `requestSeconds` for each request's head and body.
        void serveConnections(double requestSeconds) {
            SandboxConnections::Limits limits;
            limits.requestSeconds = requestSeconds;
            limits.readSeconds = double(read_timeout_sec_) + double(read_timeout_usec_) / 1e6;
            limits.writeSeconds = double(write_timeout_sec_) + double(write_timeout_usec_) / 1e6;
            limits.keepAliveSeconds = double(keep_alive_timeout_sec_);
            limits.keepAliveRequests = keep_alive_max_count_;
            connections = std::make_unique<SandboxConnections>(
                limits, [this](httplib::Stream& stream, bool last) { return serve(stream, last); });
            new_task_queue = [this] { return new Handoff(*connections); };
        }

        std::unique_ptr<SandboxConnections> connections;

    private:
        bool process_and_close_socket(socket_t sock) override {
            connections->add(sock);
            return true;
        }

        // One request; false when its connection is to close.
        bool serve(httplib::Stream& stream, bool last) {
            bool closed = false, refused = false;
            const bool served = process_request(stream, last, closed, [&](httplib::Request& req) {
                // A request refused before its body was read leaves the body on the
                // connection, where it must not be taken for a request.
                refused = headProblem(req) != 0;
                mergeRanges(req.ranges);
                if (req.ranges.size() > kMaxRanges) req.ranges.clear();
            });
            if (refused) drainBeforeClose(stream.socket());
            return served && !closed && !refused;
        }

        // The refusal is sent; the client may still be sending the body it announced. Closing
        // with that body unread would reset the connection, and a reset can take the refusal
        // with it before the client reads it. So the rest is read and dropped first, for a
        // short while and up to a bound, then the connection closes.
        static void drainBeforeClose(socket_t fd) {
            if (fd < 0) return;
            ::shutdown(fd, SHUT_WR);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            std::size_t dropped = 0;
            char buffer[16384];
            while (dropped < 2 * Sandbox::kMaxBodyBytes) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      until - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) return;
                pollfd readable{fd, POLLIN, 0};
                if (::poll(&readable, 1, int(left)) <= 0) return;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) return;
                dropped += std::size_t(n);
            }
        }
    } http;
    // The JSON values of the bodies being served at once (see Sandbox::kJsonValuesAtOnce).
    std::atomic<std::size_t> jsonValues{0};
    std::string ballPng = makePng(100, false);
    std::string borderPng = makePng(100, true);
};

// The login page as the operator serves it. A browser host runs its script; the headless
// device's sandbox page driver does what the script does.
// A page of the sandbox with its style sheet put in.
std::string page(const char* html) {
    std::string text = html;
    const std::string marker = "/*STYLE*/";
    if (auto at = text.find(marker); at != std::string::npos)
        text.replace(at, marker.size(), pages::style_css);
    return text;
}

Sandbox::Sandbox(SandboxOptions options) : options_(std::move(options)) {
    accounts_.push_back({"demo", Account{"demo123", std::to_string(nextUid_++)}});
    std::lock_guard lock(mutex_);
    loadLocked();
}

std::string Sandbox::addAccount(const std::string& account, const std::string& password) {
    std::lock_guard lock(mutex_);
    std::string uid = std::to_string(nextUid_++);
    accounts_.push_back({account, Account{password, uid}});
    return uid;
}

std::vector<std::pair<std::string, int>> Sandbox::acceptedOrders() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, int>> out;
    for (const auto& order : orders_) out.emplace_back(order.id, order.paidBy.empty() ? 0 : 1);
    return out;
}

OrderRecord Sandbox::createOrder(const std::string& uid, const std::string& amount,
                                 std::string* url, bool repeatable, const std::string& cpOrderID) {
    std::unique_lock lock(mutex_);
    if (nextOrder_ > kLastOrderNumber) {
        std::fprintf(stderr,
                     "lomvex-sandbox: no order id is left (the last one, %s, is issued); the "
                     "order is refused\n",
                     kLastOrderId);
        return {};
    }
    OrderRecord order{"P" + std::to_string(kFirstOrderId + nextOrder_++),
                      uid,
                      amount,
                      std::string(kProductPrefix) + amount + (repeatable ? ".repeat" : ""),
                      "",
                      cpOrderID};
    orders_.push_back(order);
    const std::optional<LedgerText> ledger = saveLocked();
    lock.unlock();
    store(ledger);
    if (url) *url = "applepay://pay?productid=" + order.product;
    return order;
}

std::vector<OrderRecord> Sandbox::orders() const {
    std::lock_guard lock(mutex_);
    return orders_;
}

void Sandbox::scriptReceipts(std::vector<ReceiptBehaviour> behaviours) {
    std::lock_guard lock(mutex_);
    receiptScript_ = std::move(behaviours);
}

void Sandbox::setReceiptObserver(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard lock(mutex_);
    receiptObserver_ = std::move(observer);
}

void Sandbox::setRequestObserver(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard lock(mutex_);
    requestObserver_ = std::move(observer);
}

void Sandbox::observe(const RecordedRequest& request) const {
    std::function<void(const RecordedRequest&)> observer;
    {
        std::lock_guard lock(mutex_);
        observer = requestObserver_;
    }
    if (observer) observer(request);
}

void Sandbox::noteDecision(const std::string& body, const std::string& decision,
                           const std::string& answer) {
    const Json request = requestJson(body);
    const Json* order =
        request.is_object() && request.contains("order_id") ? &request["order_id"] : nullptr;
    std::lock_guard lock(mutex_);
    decisions_.push_back(
        {clipped(order && order->is_string() ? order->get<std::string>() : std::string()),
         clipped(decision), answer});
    if (decisions_.size() > kRecordedDecisions) {
        decisions_.pop_front();
        ++droppedDecisions_;
    }
}

std::vector<ReceiptDecision> Sandbox::receiptDecisions() const {
    std::lock_guard lock(mutex_);
    return {decisions_.begin(), decisions_.end()};
}

std::size_t Sandbox::droppedDecisions() const {
    std::lock_guard lock(mutex_);
    return droppedDecisions_;
}

Json Sandbox::requestsJson() const {
    Json list = Json::array();
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        dropped = droppedRequests_;
        for (const auto& request : requests_)
            list.push_back({{"method", request.method},
                            {"target", request.target},
                            {"bodySize", request.bodySize},
                            {"body", request.body},
                            {"outcome", request.outcome}});
    }
    return {{"requests", std::move(list)}, {"dropped", dropped}};
}

Json Sandbox::ledgerJson() const {
    Json orders = Json::array(), receipts = Json::array();
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& order : orders_)
            orders.push_back({{"id", order.id},
                              {"cpOrderID", order.cpOrderID},
                              {"uid", order.uid},
                              {"product", order.product},
                              {"amount", order.amount},
                              {"state", order.paidBy.empty() ? "open" : "paid"},
                              {"paidBy", order.paidBy}});
        for (const auto& decision : decisions_)
            receipts.push_back({{"order", decision.order},
                                {"decision", decision.decision},
                                {"answer", decision.answer}});
        dropped = droppedDecisions_;
    }
    return {{"roles", reportedRoles()},
            {"orders", std::move(orders)},
            {"receipts", std::move(receipts)},
            {"droppedReceipts", dropped}};
}

std::pair<std::string, std::string> Sandbox::decideReceiptLocked(const std::string& text,
                                                                 std::optional<LedgerText>& save) {
    const Json body = requestJson(text);
    auto field = [](const Json& object, const char* key) {
        return object.is_object() && object.contains(key) && object[key].is_string()
                   ? object[key].get<std::string>()
                   : std::string();
    };
    const std::string orderId = field(body, "order_id");
    auto order = std::find_if(orders_.begin(), orders_.end(),
                              [&](const OrderRecord& o) { return o.id == orderId; });
    if (order == orders_.end()) return {"fail", "refused: no order " + orderId};
    if (field(body, "app_id") != options_.appId)
        return {"fail", "refused: wrong app id for " + orderId};
    if (field(body, "total_amount") != order->amount)
        return {"fail", "refused: wrong amount for " + orderId};
    // The receipt must be the store's own: signed over its list of purchases.
    const Json receipt = requestJson(base64Decode(field(body, "receipt_data")));
    if (!receipt.is_object() || !receipt.contains("in_app") || !receipt["in_app"].is_array() ||
        field(receipt, "signature") != md5Hex(std::string(kStoreKey) + receipt["in_app"].dump()))
        return {"fail", "refused: the receipt is not signed by the store"};
    if (!order->paidBy.empty())
        return {"订单已支付", "already paid " + orderId + " with " + order->paidBy};
    // An order is paid by one purchase of its product that no other order has used.
    // The newest purchase first: a receipt sent for an order is most likely its last one's.
    std::string usedBy;
    const Json& inApp = receipt["in_app"];
    for (auto it = inApp.rbegin(); it != inApp.rend(); ++it) {
        const Json& item = *it;
        if (field(item, "product_id") != order->product) continue;
        const std::string transaction = field(item, "transaction_id");
        auto user = std::find_if(orders_.begin(), orders_.end(),
                                 [&](const OrderRecord& o) { return o.paidBy == transaction; });
        if (user != orders_.end()) {
            usedBy = transaction + " already paid " + user->id;
            continue;
        }
        order->paidBy = transaction;
        save = saveLocked();
        changed_.notify_all();
        return {"success", "paid " + orderId + " with " + transaction};
    }
    return {"fail", "refused: no unused purchase of " + order->product + " for " + orderId +
                        (usedBy.empty() ? std::string() : " (" + usedBy + ")")};
}

void Sandbox::loadLocked() {
    if (options_.dataFile.empty()) return;
    const std::string& path = options_.dataFile;
    // Named by the sandbox's owner, so a link there is followed; anything but a regular file
    // of a sane size is not read.
    const RegularFileRead read = readRegularFile(path);
    const std::optional<std::string>& text = read.bytes;
    if (!text) {
        // None yet: the first order makes it.
        if (read.error != ENOENT)
            dataFileProblem_ =
                "cannot read the data file " + path + ": " +
                (read.refusal.empty() ? std::string(std::strerror(read.error)) : read.refusal);
        return;
    }
    // The file as the sandbox writes it, whole; anything else (cut short by a crash, edited)
    // is kept for its owner to look at, and the sandbox does not start on it.
    const Json data = parseJsonBounded(*text).value_or(Json());
    const bool ledger =
        data.is_object() &&
        (!data.contains("orders") ||
         (data["orders"].is_array() && std::all_of(data["orders"].begin(), data["orders"].end(),
                                                   [](const Json& o) { return o.is_object(); }))) &&
        (!data.contains("next_order") || data["next_order"].is_number_integer());
    if (!ledger) {
        dataFileProblem_ = "the data file " + path +
                           " is not an order ledger the sandbox can read (cut short or damaged); "
                           "it is left as it is";
        return;
    }
    auto field = [](const Json& object, const char* key) {
        return object.is_object() && object.contains(key) && object[key].is_string()
                   ? object[key].get<std::string>()
                   : std::string();
    };
    // The next order's number: a count from 1 whose id ("P" and 100000 more) is still one
    // the sandbox issues.
    constexpr int64_t kLastNumber = kLastOrderNumber;
    if (data.contains("next_order")) {
        const int64_t next = data["next_order"].is_number_unsigned()
                                 ? int64_t(std::min<uint64_t>(data["next_order"].get<uint64_t>(),
                                                              uint64_t(kLastNumber) + 1))
                                 : data["next_order"].get<int64_t>();
        if (next < 1 || next > kLastNumber) {
            dataFileProblem_ = "the data file " + path + " has a next_order of " +
                               data["next_order"].dump() + ", not a number from 1 to " +
                               std::to_string(kLastNumber) + "; it is left as it is";
            return;
        }
        nextOrder_ = int(next);
    }
    if (data.contains("orders") && data["orders"].is_array())
        for (const auto& o : data["orders"])
            // Ledgers written before orders kept the game's order id have none.
            orders_.push_back({field(o, "id"), field(o, "uid"), field(o, "amount"),
                               field(o, "product"), field(o, "paid_by"), field(o, "cp_order_id")});
    // Ids are issued above every id the ledger holds, whatever its next_order says (an edit
    // or a crash of an older sandbox may have left it behind): an id is never issued twice.
    int64_t highest = 0;
    std::string highestId;
    for (const auto& order : orders_) {
        const std::string& id = order.id;
        if (id.size() < 2 || id.size() > 11 || id[0] != 'P' ||
            id.find_first_not_of("0123456789", 1) != std::string::npos)
            continue;
        const int64_t number = std::stoll(id.substr(1)) - kFirstOrderId;
        if (number > highest) highest = number, highestId = id;
    }
    // At or past the last id, every id left to issue is one the ledger already holds.
    if (highest >= kLastNumber) {
        orders_.clear();
        dataFileProblem_ = "the data file " + path + " holds the order " + highestId +
                           ", and the last order id the sandbox issues is " + kLastOrderId +
                           ": no id is left for a new order; it is left as it is";
        return;
    }
    const int before = nextOrder_;
    if (highest >= nextOrder_) nextOrder_ = int(highest + 1);
    if (nextOrder_ != before && data.contains("next_order"))
        std::fprintf(stderr,
                     "lomvex-sandbox: the data file %s holds %s, beyond its next order "
                     "number (%d); new orders start at P%lld\n",
                     path.c_str(), highestId.c_str(), before,
                     (long long)(kFirstOrderId + nextOrder_));
}

std::optional<Sandbox::LedgerText> Sandbox::saveLocked() {
    if (options_.dataFile.empty() || !dataFileProblem_.empty()) return std::nullopt;
    // Once the last id is issued, the next order number stays the last one the file may
    // name: the ledger is read as full again, not as damaged.
    Json data = {{"orders", Json::array()},
                 {"next_order", std::min<int64_t>(nextOrder_, kLastOrderNumber)}};
    for (const auto& o : orders_)
        data["orders"].push_back({{"id", o.id},
                                  {"uid", o.uid},
                                  {"amount", o.amount},
                                  {"product", o.product},
                                  {"paid_by", o.paidBy},
                                  {"cp_order_id", o.cpOrderID}});
    return LedgerText{++ledgerVersion_, data.dump(1)};
}

void Sandbox::store(const std::optional<LedgerText>& ledger) {
    if (!ledger) return;
    std::lock_guard lock(storing_);
    // A newer ledger, taken later, holds this one's change too.
    if (ledger->version <= storedVersion_) return;
    const std::string error = replaceFileDurably(options_.dataFile, ledger->text);
    if (!error.empty()) {
        std::fprintf(stderr, "lomvex-sandbox: cannot save the data file %s: %s\n",
                     options_.dataFile.c_str(), error.c_str());
        return;
    }
    storedVersion_ = ledger->version;
}

std::string Sandbox::dataFileProblem() const {
    std::lock_guard lock(mutex_);
    return dataFileProblem_;
}

bool Sandbox::waitForAcceptance(const std::string& order, double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] {
        for (const auto& o : orders_)
            if (o.id == order && !o.paidBy.empty()) return true;
        return false;
    });
}

std::vector<Json> Sandbox::reportedRoles() const {
    std::deque<std::string> bodies;
    {
        std::lock_guard lock(mutex_);
        bodies = roles_;
    }
    std::vector<Json> roles;
    roles.reserve(bodies.size());
    for (const auto& body : bodies) roles.push_back(requestJson(body));
    return roles;
}

Sandbox::~Sandbox() {
    stop();
}

std::string Sandbox::baseUrl() const {
    return "http://" + options_.host + ":" + std::to_string(port_);
}

void Sandbox::setFault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
}

Fault Sandbox::fault() const {
    std::lock_guard lock(mutex_);
    return fault_;
}

void Sandbox::setReceiptAnswerDelay(double seconds) {
    std::lock_guard lock(mutex_);
    receiptAnswerDelay_ = seconds;
}

void Sandbox::setInitReply(std::optional<Json> reply) {
    if (!reply) return setReply(kInitPath, std::nullopt);
    setReply(kInitPath, RawReply{200, "application/json", reply->dump()});
}

void Sandbox::setReply(const std::string& path, std::optional<RawReply> reply) {
    std::lock_guard lock(mutex_);
    std::erase_if(replies_, [&](const auto& entry) { return entry.first == path; });
    if (reply) replies_.emplace_back(path, std::move(*reply));
}

std::optional<RawReply> Sandbox::replyFor(const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& [p, reply] : replies_)
        if (p == path) return reply;
    return std::nullopt;
}

Json Sandbox::defaultInitReply() const {
    return Json{{"status", 1},
                {"msg", "ok"},
                {"engineid", options_.engineId},
                {"ball", baseUrl() + "/images/ball.png"},
                {"border", baseUrl() + "/images/border.png"},
                {"metainfname", options_.metainfname}};
}

void Sandbox::record(RecordedRequest request) {
    if (request.body.size() > kRecordedBodyBytes) request.body.resize(kRecordedBodyBytes);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (requests_.size() > kRecordedRequests) {
            requests_.pop_front();
            ++droppedRequests_;
        }
    }
    changed_.notify_all();
    observe(request);
}

std::vector<RecordedRequest> Sandbox::requests() const {
    std::lock_guard lock(mutex_);
    return {requests_.begin(), requests_.end()};
}

std::size_t Sandbox::droppedRequests() const {
    std::lock_guard lock(mutex_);
    return droppedRequests_;
}

std::vector<RecordedRequest> Sandbox::requestsTo(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> matching;
    for (const auto& request : requests_)
        if (request.path == path) matching.push_back(request);
    return matching;
}

bool Sandbox::waitForRequests(const std::string& path, size_t count, double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] {
        size_t n = 0;
        for (const auto& request : requests_) n += request.path == path;
        return n >= count;
    });
}

void Sandbox::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void Sandbox::hold(double seconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

bool Sandbox::start() {
    if (!dataFileProblem().empty()) return false;
    server_ = std::make_unique<Server>();
    auto& http = server_->http;
    http.set_keep_alive_max_count(100000);
    http.set_keep_alive_timeout(2);
    // An answer leaves at once, as from a production server: the library writes a reply's
    // head and body apart, and held back for the client's delayed acknowledgement the body
    // would wait about 40 ms on a kept-alive connection.
    http.set_tcp_nodelay(true);
    http.set_read_timeout(std::chrono::duration<double>(options_.readTimeoutSeconds));
    http.set_payload_max_length(kMaxBodyBytes);
    http.serveConnections(options_.requestTimeoutSeconds);
    // Requests refused by their head are refused before their body is read, and a client
    // waiting to send its body is not asked for it first.
    // Refused requests are not recorded; the observer hears of them.
    auto refuse = [this](const httplib::Request& req, httplib::Response& res, int problem) {
        res.status = problem;
        res.set_header("Connection", "close");
        RecordedRequest request = recordOf(req);
        request.body.clear();
        request.bodySize = 0;
        request.outcome = headRefusal(problem);
        observe(request);
    };
    http.set_pre_routing_handler([refuse](const httplib::Request& req, httplib::Response& res) {
        const int problem = headProblem(req);
        if (problem == 0) return httplib::Server::HandlerResponse::Unhandled;
        refuse(req, res, problem);
        return httplib::Server::HandlerResponse::Handled;
    });
    http.set_expect_100_continue_handler(
        [refuse](const httplib::Request& req, httplib::Response& res) {
            const int problem = headProblem(req);
            if (problem == 0) return 100;
            refuse(req, res, problem);
            return problem;
        });

    // The JSON endpoints: a body of more values than kMaxJsonValues is refused (413), and one
    // of many values while others hold kJsonValuesAtOnce in all waits for none (503). Such
    // refusals are not recorded; the observer hears of them.
    auto json = [this](httplib::Server::Handler handler) {
        return [this, handler = std::move(handler)](const httplib::Request& req,
                                                    httplib::Response& res) {
            const std::size_t values = jsonShape(req.body).values;
            auto& budget = server_->jsonValues;
            const bool counted = values > kSmallJsonValues;
            bool room = values <= kMaxJsonValues;
            if (room && counted) {
                std::size_t held = budget.load();
                do room = held + values <= kJsonValuesAtOnce;
                while (room && !budget.compare_exchange_weak(held, held + values));
            }
            if (!room) {
                RecordedRequest request = recordOf(req);
                request.body.clear();
                res.status = values > kMaxJsonValues ? 413 : 503;
                request.outcome = res.status == 413
                                      ? "refused 413: JSON of more than " +
                                            std::to_string(kMaxJsonValues) + " values"
                                      : "refused 503: too much JSON being read at once";
                observe(request);
                return;
            }
            struct Release {
                std::atomic<std::size_t>& budget;
                std::size_t values;
                ~Release() { budget -= values; }
            } release{budget, counted ? values : 0};
            handler(req, res);
        };
    };

    auto jsonRoute = [&http, json](const char* path, httplib::Server::Handler handler) {
        http.Post(path, json(std::move(handler)));
    };

    auto recordRequest = [this](const httplib::Request& req) { record(recordOf(req)); };

    // Applies the fault mode, then any canned reply; true when the answer is complete.
    auto applyFault = [this](const httplib::Request& req, httplib::Response& res) {
        auto canned = [&] {
            auto reply = replyFor(req.path);
            if (!reply) return false;
            res.status = reply->status;
            res.set_content(reply->body, reply->contentType);
            return true;
        };
        switch (fault()) {
            case Fault::None:
                return canned();
            case Fault::Slow:
                hold(options_.slowSeconds);
                return canned();
            case Fault::NoAnswer:
                hold(options_.noAnswerHoldSeconds);
                res.status = 504;
                return true;
            case Fault::Http500:
                res.status = 500;
                res.set_content(R"({"status":0,"msg":"internal server error"})",
                                "application/json");
                return true;
            case Fault::NotJson:
                res.set_content("<html><body><h1>Service Unavailable</h1></body></html>",
                                "text/html");
                return true;
            case Fault::Reset:
                // Headers go out, then the connection drops before the body.
                res.set_content_provider(1024, "application/json",
                                         [](size_t, size_t, httplib::DataSink&) { return false; });
                return true;
        }
        return false;
    };

    jsonRoute(kInitPath, [this, recordRequest, applyFault](const httplib::Request& req,
                                                           httplib::Response& res) {
        recordRequest(req);
        if (applyFault(req, res)) return;
        if (req.get_param_value("action") != "get_init_par") {
            res.set_content(R"({"status":0,"msg":"unknown action"})", "application/json");
            return;
        }
        Json body = requestJson(req.body);
        if (!body.is_object() || !body.contains("app_id") || body["app_id"] != options_.appId) {
            res.set_content(R"({"status":0,"msg":"unknown app_id"})", "application/json");
            return;
        }
        res.set_content(defaultInitReply().dump(), "application/json");
    });

    jsonRoute(kReceiptPath, [this, recordRequest, applyFault](const httplib::Request& req,
                                                              httplib::Response& res) {
        ReceiptBehaviour behaviour = ReceiptBehaviour::Normal;
        {
            std::lock_guard lock(mutex_);
            if (!receiptScript_.empty()) {
                behaviour = receiptScript_.front();
                receiptScript_.erase(receiptScript_.begin());
            }
        }
        auto dropConnection = [&] {
            // Headers go out, then the connection drops before the body.
            res.set_content_provider(1024, "text/plain",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
        };
        RecordedRequest request = recordOf(req);
        if (behaviour == ReceiptBehaviour::Reset) {
            request.outcome = "reset before a decision";
            noteDecision(req.body, request.outcome, "");
            record(request);
            dropConnection();
            return;
        }
        if (fault() != Fault::None || replyFor(req.path)) {
            recordRequest(req);
            applyFault(req, res);
            return;
        }
        if (behaviour == ReceiptBehaviour::Refuse) {
            request.outcome = "refused: the backend is in trouble";
            noteDecision(req.body, request.outcome, "fail");
            record(request);
            res.set_content("fail", "text/plain; charset=utf-8");
            return;
        }
        std::string answer;
        double delay = 0;
        std::function<void(const RecordedRequest&)> observer;
        std::optional<LedgerText> ledger;
        {
            std::lock_guard lock(mutex_);
            std::tie(answer, request.outcome) = decideReceiptLocked(req.body, ledger);
            request.outcome = clipped(std::move(request.outcome));
            delay = receiptAnswerDelay_;
            observer = receiptObserver_;
        }
        // The payment is stored before it is answered.
        store(ledger);
        noteDecision(req.body, request.outcome,
                     behaviour == ReceiptBehaviour::Drop ? std::string() : answer);
        record(request);
        if (observer) observer(request);
        if (behaviour == ReceiptBehaviour::Drop) {
            dropConnection();
            return;
        }
        if (behaviour == ReceiptBehaviour::Slow) delay = std::max(delay, options_.slowSeconds);
        if (delay > 0) hold(delay);
        res.set_content(answer, "text/plain; charset=utf-8");
    });

    jsonRoute(kOrderApiPath, [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest request = recordOf(req);
        Json body = requestJson(req.body);
        auto text = [&](const Json& object, const char* key) {
            return object.is_object() && object.contains(key) && object[key].is_string()
                       ? object[key].get<std::string>()
                       : std::string();
        };
        Json recharge = requestJson(text(body, "rechargeData"));
        const std::string amount = text(recharge, "amount");
        const std::string expected = md5Hex(
            "amount=" + std::to_string(hundredths(amount)) + "&app_id=" + text(body, "app_id") +
            "&cporder=" + text(recharge, "cporderid") + "&timestamp=" + text(body, "timestamp") +
            "&uid=" + text(body, "uid") + options_.clientKey);
        if (text(body, "app_id") != options_.appId || text(body, "sign") != expected) {
            request.outcome = "refused: sign error";
            record(request);
            res.set_content(R"({"status":0,"msg":"sign error"})", "application/json");
            return;
        }
        std::string url;
        // Goods whose id ends in ".repeat" are the amount's repeatable product.
        const std::string goods = text(recharge, "goodsid");
        const bool repeatable =
            goods.size() >= 7 && goods.compare(goods.size() - 7, 7, ".repeat") == 0;
        const std::string cpOrderID = text(recharge, "cporderid");
        const OrderRecord order =
            createOrder(text(body, "uid"), amount, &url, repeatable, cpOrderID);
        if (order.id.empty()) {
            request.outcome = "refused: no order id is left";
            record(request);
            res.set_content(R"({"status":0,"msg":"no order id is left"})", "application/json");
            return;
        }
        request.outcome = clipped("created " + order.id + " for cpOrderID " + cpOrderID);
        record(request);
        // Goods whose id starts with "web." are paid on the cashier page, the rest in the App
        // Store.
        if (text(recharge, "goodsid").rfind("web.", 0) == 0)
            url = std::string(kCashierPagePath) + "?order=" + order.id;
        res.set_content(Json{{"status", 1}, {"order_id", order.id}, {"url", url}}.dump(),
                        "application/json");
    });

    auto servePage = [recordRequest](const char* html) {
        return [recordRequest, html](const httplib::Request& req, httplib::Response& res) {
            recordRequest(req);
            res.set_content(page(html), "text/html; charset=utf-8");
        };
    };
    http.Get(kCashierPagePath, servePage(pages::cashier_html));
    http.Get(kLoginPagePath, servePage(pages::login_html));
    http.Get(kNoticePagePath, servePage(pages::notice_html));
    http.Get(kHelpPagePath, servePage(pages::help_html));
    // The web checkout of Alipay answers with a redirect into the Alipay app.
    http.Get(kAlipayWebPath, [recordRequest](const httplib::Request& req, httplib::Response& res) {
        recordRequest(req);
        res.status = 302;
        res.set_header("Location",
                       "alipays://platformapi/startapp?appId=20000067&order=" +
                           httplib::detail::encode_query_param(req.get_param_value("order")));
    });

    jsonRoute(kLoginApiPath, [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest request = recordOf(req);
        Json body = requestJson(req.body);
        auto text = [&](const char* key) {
            return body.is_object() && body.contains(key) && body[key].is_string()
                       ? body[key].get<std::string>()
                       : std::string();
        };
        std::string reply = R"({"status":0,"msg":"wrong account or password"})";
        request.outcome = "refused: wrong account or password";
        if (text("app_id") != options_.appId) {
            reply = R"({"status":0,"msg":"unknown app_id"})";
            request.outcome = "refused: unknown app_id";
        } else {
            std::lock_guard lock(mutex_);
            for (const auto& [name, account] : accounts_) {
                if (name == text("account") && account.password == text("password")) {
                    reply = Json{{"status", 1},
                                 {"uid", account.uid},
                                 {"token", "t-" + account.uid + "-" + text("deviceid")}}
                                .dump();
                    request.outcome = "uid " + account.uid;
                    break;
                }
            }
        }
        record(request);
        res.set_content(reply, "application/json");
    });

    jsonRoute(kRoleApiPath, [this, recordRequest](const httplib::Request& req,
                                                  httplib::Response& res) {
        recordRequest(req);
        Json body = requestJson(req.body);
        if (!body.is_object()) {
            res.set_content(R"({"status":0,"msg":"not JSON"})", "application/json");
            return;
        }
        {
            std::lock_guard lock(mutex_);
            roles_.push_back(req.body);
            roleBytes_ += req.body.size();
            while (roles_.size() > kRecordedRequests ||
                   (roleBytes_ > kRecordedRoleBytes && roles_.size() > 1)) {
                roleBytes_ -= roles_.front().size();
                roles_.pop_front();
            }
        }
        // The role as stored, so that a game can see what arrived.
        res.set_content(Json{{"status", 1}, {"gamerole", body.value("gamerole", Json())}}.dump(),
                        "application/json");
    });

    // The sandbox's own views, for outside eyes: not recorded, and in no fault mode.
    auto inspect = [this](Json (Sandbox::*view)() const) {
        return [this, view](const httplib::Request& req, httplib::Response& res) {
            observe(recordOf(req));
            res.set_content(jsonText((this->*view)()), "application/json");
        };
    };
    http.Get(kRequestsPath, inspect(&Sandbox::requestsJson));
    http.Get(kLedgerPath, inspect(&Sandbox::ledgerJson));

    http.Get("/images/ball.png",
             [this, recordRequest](const httplib::Request& req, httplib::Response& res) {
                 recordRequest(req);
                 res.set_content(server_->ballPng, "image/png");
             });
    http.Get("/images/border.png",
             [this, recordRequest](const httplib::Request& req, httplib::Response& res) {
                 recordRequest(req);
                 res.set_content(server_->borderPng, "image/png");
             });
    http.set_error_handler([recordRequest](const httplib::Request& req, httplib::Response& res) {
        if (res.status == 404) recordRequest(req);
    });

    if (options_.port == 0) {
        port_ = http.bind_to_any_port(options_.host);
        if (port_ <= 0) return false;
    } else {
        if (!http.bind_to_port(options_.host, options_.port)) return false;
        port_ = options_.port;
    }
    if (!http.widenBacklog())
        std::fprintf(stderr, "lomvex-sandbox: keeping the short backlog: %s\n",
                     std::strerror(errno));
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    // The socket already listens: connections made before the loop starts wait in its backlog.
    thread_ = std::thread([this] { server_->http.listen_after_bind(); });
    // stop() only takes effect once the accept loop runs, so start() returns after that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->http.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return server_->http.is_running();
}

void Sandbox::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (server_) server_->http.stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

}  // namespace lomvex::sandbox
