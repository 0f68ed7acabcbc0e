// The sandbox serves anything on the machine that connects to it: no request may stop it,
// hold up everybody else's, or make it grow without bound.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "Sandbox.h"
#include "SandboxConnections.h"

namespace lomvex {
namespace {

using sandbox::Json;
using sandbox::Sandbox;

// A loopback connection to the sandbox that sends what it is told, closed with the object.
class RawConnection {
public:
    // From `source` (a loopback address of its own, when given: another peer).
    explicit RawConnection(int port, const char* source = nullptr)
        : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source, &from.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval bound{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    ~RawConnection() { close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& text) {
        return connected_ &&
               ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // True while the sandbox has neither answered nor closed the connection.
    bool waiting() const {
        char byte;
        return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
               (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // Everything the sandbox sends until it closes the connection, or until `deadline`.
    std::string answerUntilClosed(std::chrono::steady_clock::time_point deadline =
                                      std::chrono::steady_clock::now() + std::chrono::seconds(30)) {
        std::string text;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, int(left.count())) != 1) break;
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text.append(buffer, size_t(n));
        }
        return text;
    }
    int fd() const { return fd_; }
    // The head of the sandbox's answer (each read bounded).
    std::string answerHead() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; text.find("\r\n\r\n") == std::string::npos &&
                        (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;)
            text.append(buffer, size_t(n));
        return text;
    }

private:
    int fd_;
    bool connected_ = false;
};

// A role report whose value nests `depth` arrays and objects in all.
std::string roleOfDepth(size_t depth) {
    return R"({"role":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(SandboxServing, JsonNestedTooDeepIsRefusedAndTheSandboxGoesOn) {
    Sandbox backend;
    ASSERT_TRUE(backend.start());
    httplib::Client client(backend.baseUrl());
    struct Case {
        size_t depth;
        bool accepted;
    };
    const Case cases[] = {
        {Sandbox::kMaxJsonDepth, true}, {Sandbox::kMaxJsonDepth + 1, false}, {70000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const size_t before = backend.reportedRoles().size();
        auto reply = client.Post(Sandbox::kRoleApiPath, roleOfDepth(c.depth), "application/json");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, c.accepted ? R"({"gamerole":null,"status":1})"
                                          : R"({"status":0,"msg":"not JSON"})");
        EXPECT_EQ(backend.reportedRoles().size(), before + (c.accepted ? 1 : 0));
    }
    auto reply = client.Get("/images/ball.png");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// A JSON list of empty objects whose text has `values` values by the sandbox's count.
std::string jsonOfValues(size_t values) {
    const size_t objects = (values - 1) / 2;
    std::string text = "[";
    for (size_t i = 0; i < objects; ++i) text += i ? ",{}" : "{}";
    return text + "]";
}

TEST(SandboxServing, JsonOfTooManyValuesIsRefusedWithoutBeingBuilt) {
    // A body of a megabyte of "{}," grew about twelve times over as it was read, and every
    // request could send one at once.
    Sandbox backend;
    std::mutex lock;
    std::vector<std::string> refusals;
    backend.setRequestObserver([&](const sandbox::RecordedRequest& request) {
        std::lock_guard hold(lock);
        if (request.outcome.rfind("refused", 0) == 0) refusals.push_back(request.outcome);
    });
    ASSERT_TRUE(backend.start());
    httplib::Client client(backend.baseUrl());
    struct Case {
        size_t values;
        int status;
    };
    const Case cases[] = {{Sandbox::kMaxJsonValues, 200}, {Sandbox::kMaxJsonValues + 2, 413}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values);
        auto reply = client.Post(Sandbox::kRoleApiPath, jsonOfValues(c.values), "application/json");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
    }
    {
        std::lock_guard hold(lock);
        EXPECT_EQ(refusals,
                  std::vector<std::string>{"refused 413: JSON of more than " +
                                           std::to_string(Sandbox::kMaxJsonValues) + " values"});
    }
    auto reply = client.Post(Sandbox::kRoleApiPath, R"({"gamerole":"r"})", "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"gamerole":"r","status":1})");
}

TEST(SandboxServing, TheJsonReadAtOnceIsBounded) {
    // Bodies of many values held by slow answers fill what may be read at once; the next one
    // is refused, while small ones still go.
    sandbox::SandboxOptions options;
    options.slowSeconds = 60;  // until the sandbox stops
    Sandbox backend(options);
    ASSERT_TRUE(backend.start());
    backend.setFault(sandbox::Fault::Slow);
    const size_t held = Sandbox::kJsonValuesAtOnce / Sandbox::kMaxJsonValues;
    const std::string body = jsonOfValues(Sandbox::kMaxJsonValues - 1);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < held; ++i)
        clients.emplace_back([&] {
            httplib::Client client(backend.baseUrl());
            client.set_read_timeout(std::chrono::seconds(60));
            client.Post(Sandbox::kInitPath, body, "application/json");
        });
    EXPECT_TRUE(backend.waitForRequests(Sandbox::kInitPath, held, 30));
    httplib::Client client(backend.baseUrl());
    auto refused = client.Post(Sandbox::kInitPath, body, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    auto small = client.Post(Sandbox::kRoleApiPath, R"({"gamerole":"r"})", "application/json");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
    backend.stop();
    for (auto& thread : clients) thread.join();
}

TEST(SandboxServing, BodiesAreBoundedAndTheRecordKeepsTheNewestRequests) {
    Sandbox backend;
    ASSERT_TRUE(backend.start());
    httplib::Client client(backend.baseUrl());
    // A role padded to exactly `size` bytes.
    auto roleOfSize = [](size_t size) {
        const std::string head = R"({"pad":")", tail = R"("})";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };

    auto tooLong = client.Post(Sandbox::kRoleApiPath, roleOfSize(Sandbox::kMaxBodyBytes + 1),
                               "application/json");
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->status, 413);
    EXPECT_TRUE(backend.reportedRoles().empty());
    EXPECT_TRUE(backend.requests().empty());

    // A body in chunks has no length to check beforehand.
    RawConnection chunked(backend.port());
    ASSERT_TRUE(chunked.send(std::string("POST ") + Sandbox::kRoleApiPath +
                             " HTTP/1.1\r\nHost: sandbox\r\nTransfer-Encoding: chunked\r\n\r\n"));
    EXPECT_EQ(chunked.answerHead().substr(0, 12), "HTTP/1.1 411");
    EXPECT_TRUE(backend.requests().empty());

    auto longest =
        client.Post(Sandbox::kRoleApiPath, roleOfSize(Sandbox::kMaxBodyBytes), "application/json");
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->body, R"({"gamerole":null,"status":1})");
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].bodySize, Sandbox::kMaxBodyBytes);
    EXPECT_EQ(backend.requests()[0].body,
              roleOfSize(Sandbox::kMaxBodyBytes).substr(0, Sandbox::kRecordedBodyBytes));

    for (size_t i = 0; i < Sandbox::kRecordedRequests; ++i)
        ASSERT_TRUE(client.Get("/missing/" + std::to_string(i)));
    const auto record = backend.requests();
    ASSERT_EQ(record.size(), Sandbox::kRecordedRequests);
    EXPECT_EQ(backend.droppedRequests(), 1u);
    EXPECT_EQ(record.front().path, "/missing/0");
    EXPECT_EQ(record.back().path, "/missing/" + std::to_string(Sandbox::kRecordedRequests - 1));
}

TEST(SandboxServing, TheRecordedRolesStayWithinTheirByteBudget) {
    // Sixty role reports of about 1 MiB each used to be kept whole (the newest thousand,
    // whatever their size), parsed: 1.8 GB for bodies of many small values. Sixteen show it.
    Sandbox backend;
    ASSERT_TRUE(backend.start());
    httplib::Client client(backend.baseUrl());
    auto role = [](int n) {
        return R"({"n":)" + std::to_string(n) + R"(,"pad":")" +
               std::string(Sandbox::kMaxBodyBytes - 64, 'x') + R"("})";
    };
    for (int n = 0; n < 16; ++n) {
        auto reply = client.Post(Sandbox::kRoleApiPath, role(n), "application/json");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200);
    }
    const auto roles = backend.reportedRoles();
    ASSERT_FALSE(roles.empty());
    size_t bytes = 0;
    for (const auto& one : roles) bytes += one.dump().size();
    EXPECT_LE(bytes, Sandbox::kRecordedRoleBytes);
    // The newest are the ones kept, in order.
    EXPECT_EQ(roles.back().value("n", -1), 15);
    for (size_t i = 1; i < roles.size(); ++i)
        EXPECT_EQ(roles[i].value("n", -1), roles[i - 1].value("n", -1) + 1);
    // Small reports are kept by the thousand, as before.
    for (int n = 0; n < int(Sandbox::kRecordedRequests) + 5; ++n)
        ASSERT_TRUE(client.Post(Sandbox::kRoleApiPath, R"({"n":)" + std::to_string(n) + "}",
                                "application/json"));
    const auto small = backend.reportedRoles();
    ASSERT_EQ(small.size(), Sandbox::kRecordedRequests);
    EXPECT_EQ(small.front().value("n", -1), 5);
}

TEST(SandboxServing, RequestsThatContradictThemselvesOrAskTooMuchAreRefusedBeforeTheirBody) {
    Sandbox backend;
    ASSERT_TRUE(backend.start());
    const std::string role = std::string("POST ") + Sandbox::kRoleApiPath +
                             " HTTP/1.1\r\nHost: sandbox\r\nContent-Type: application/json\r\n";
    struct Case {
        const char* what;
        std::string request;
        std::string answer;  // how the answer starts
    };
    const Case cases[] = {
        // Which length counts? The first one used to: the rest of the body was the next request.
        {"two lengths", role + "Content-Length: 2\r\nContent-Length: 12\r\n\r\n{}{\"n\":\"x\"}",
         "HTTP/1.1 400"},
        {"a length that is no number", role + "Content-Length: 2x\r\n\r\n{}", "HTTP/1.1 400"},
        // A client that waits before sending its body was told to go on, then refused.
        {"waits to send a body too long",
         role + "Content-Length: " + std::to_string(Sandbox::kMaxBodyBytes + 1) +
             "\r\nExpect: 100-continue\r\n\r\n",
         "HTTP/1.1 413"},
        {"waits to send a body in chunks",
         role + "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 411"},
        {"waits to send a body of two lengths",
         role + "Content-Length: 2\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
         "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection connection(backend.port());
        ASSERT_TRUE(connection.send(c.request));
        // Answered and closed: what the client sends after is never taken as a request.
        const std::string answer = connection.answerUntilClosed();
        EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
        EXPECT_EQ(answer.find("HTTP/1.1 100"), std::string::npos) << answer;
    }
    EXPECT_TRUE(backend.reportedRoles().empty());
    EXPECT_TRUE(backend.requestsTo(Sandbox::kRoleApiPath).empty());

    // A body of an allowed length is asked for and taken.
    RawConnection waiting(backend.port());
    ASSERT_TRUE(waiting.send(role + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(waiting.answerHead().substr(0, 12), "HTTP/1.1 100");
    ASSERT_TRUE(waiting.send("{}"));
    EXPECT_EQ(waiting.answerHead().substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(backend.reportedRoles().size(), 1u);

    // Two thousand byte ranges of a picture: the answer is no larger than the picture, not
    // many times larger (it was 220 KB).
    httplib::Client client(backend.baseUrl());
    auto whole = client.Get("/images/ball.png");
    ASSERT_TRUE(whole);
    std::string ranges = "bytes=0-0";
    for (int i = 1; i < 2000; ++i) ranges += ",0-0";
    RawConnection many(backend.port());
    ASSERT_TRUE(many.send(
        "GET /images/ball.png HTTP/1.1\r\nHost: sandbox\r\nConnection: close\r\nRange: " + ranges +
        "\r\n\r\n"));
    const std::string answer = many.answerUntilClosed();
    EXPECT_LE(answer.size(), whole->body.size() + 1024) << answer.substr(0, 200);
    // A few ranges are still answered as asked.
    auto two = client.Get("/images/ball.png", {{"Range", "bytes=0-3,8-11"}});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->status, 206);
    EXPECT_NE(two->body.find(whole->body.substr(8, 4)), std::string::npos);
    // Ranges that overlap send their bytes once: eight times "0-" was eight pictures.
    struct RangeCase {
        const char* ranges;
        size_t first, length;  // the one part sent
    };
    const size_t size = whole->body.size();
    const RangeCase rangeCases[] = {
        {"bytes=0-,0-,0-,0-,0-,0-,0-,0-", 0, size},
        {"bytes=0-3,2-5", 0, 6},
        {"bytes=10-19,0-3,4-9", 0, 20},
        {"bytes=5-9,0-", 0, size},
    };
    for (const auto& c : rangeCases) {
        SCOPED_TRACE(c.ranges);
        auto reply = client.Get("/images/ball.png", {{"Range", c.ranges}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, whole->body.substr(c.first, c.length));
    }
}

TEST(SandboxServing, ClientsSlowToSendTheirRequestHoldOnlyTheirOwnConnection) {
    sandbox::SandboxOptions options;
    options.readTimeoutSeconds = 60;
    Sandbox backend(options);
    ASSERT_TRUE(backend.start());
    // Each sends half a request, then nothing.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<RawConnection>(backend.port()));
        ASSERT_TRUE(
            slow.back()->send(std::string("POST ") + Sandbox::kRoleApiPath +
                              " HTTP/1.1\r\nHost: sandbox\r\nContent-Length: 100\r\n\r\n{"));
    }
    auto normal = std::async(std::launch::async, [&] {
        httplib::Client client(backend.baseUrl());
        auto reply = client.Get("/images/ball.png");
        return reply ? reply->status : -1;
    });
    ASSERT_EQ(normal.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(normal.get(), 200);
    // Answered while the slow ones still wait, not after they were given up on.
    for (const auto& connection : slow) EXPECT_TRUE(connection->waiting());
}

TEST(SandboxServing, ConnectionsThatSendNothingCannotLockOthersOut) {
    // Connections past a peer's share, or past the total, were refused: on loopback the game
    // and whoever holds half of the connections are one peer, and two peers held them all.
    using sandbox::SandboxConnections;
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, size_t>> idle;  // peer, connections
    };
    const size_t half = SandboxConnections::kMaxConnections / 2;
    const Case cases[] = {
        {"the game's own peer past its share", {{"127.0.0.1", half + 1}}},
        {"two other peers holding every connection", {{"127.0.0.2", half}, {"127.0.0.3", half}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::SandboxOptions options;
        options.readTimeoutSeconds = 120;
        Sandbox backend(options);
        ASSERT_TRUE(backend.start());
        std::vector<std::unique_ptr<RawConnection>> idle;
        for (const auto& [peer, count] : c.idle)
            for (size_t i = 0; i < count; ++i)
                idle.push_back(std::make_unique<RawConnection>(backend.port(), peer));
        httplib::Client client(backend.baseUrl());
        auto reply = client.Get("/images/ball.png");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        // The place was taken from the oldest connection of the peer holding the most.
        EXPECT_EQ(idle.front()->answerHead().substr(0, 12), "HTTP/1.1 503");
        EXPECT_TRUE(idle.back()->waiting());
    }
}

TEST(SandboxServing, BodiesSentSlowlyLeaveWorkersForOtherRequests) {
    // Requests whose long body came slowly held a worker each: enough of them from one peer
    // (on loopback, the game's own) held all of its share until their deadline.
    using sandbox::SandboxConnections;
    sandbox::SandboxOptions options;
    options.readTimeoutSeconds = 120;
    options.requestTimeoutSeconds = 120;
    Sandbox backend(options);
    ASSERT_TRUE(backend.start());
    const std::string head = std::string("POST ") + Sandbox::kRoleApiPath +
                             " HTTP/1.1\r\nHost: sandbox\r\nContent-Length: 100000\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (size_t i = 0; i < SandboxConnections::kMaxWorkers / 2; ++i) {
        slow.push_back(std::make_unique<RawConnection>(backend.port()));
        ASSERT_TRUE(slow.back()->send(
            head + std::string(SandboxConnections::kIntakeBodyBytes + 1000, ' ')));
    }
    auto normal = std::async(std::launch::async, [&] {
        httplib::Client client(backend.baseUrl());
        client.set_read_timeout(std::chrono::seconds(120));
        auto reply = client.Get("/images/ball.png");
        return reply ? reply->status : -1;
    });
    ASSERT_EQ(normal.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a request waits while slow bodies hold the workers";
    EXPECT_EQ(normal.get(), 200);
    for (const auto& connection : slow) EXPECT_TRUE(connection->waiting());
}

// Requests a normal client makes while others misbehave: how many of `count` were answered
// (each awaited with a bound).
int normalRequestsAnswered(const Sandbox& backend, int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        auto reply = std::async(std::launch::async, [&] {
            httplib::Client client(backend.baseUrl());
            client.set_connection_timeout(5);
            client.set_read_timeout(5);
            auto result = client.Get("/images/ball.png");
            return result && result->status == 200;
        });
        if (reply.wait_for(std::chrono::seconds(8)) != std::future_status::ready) break;
        answered += reply.get();
    }
    return answered;
}

// Sends one byte to each connection every `period` until it is destroyed.
class Trickler {
public:
    Trickler(std::vector<std::unique_ptr<RawConnection>>& connections,
             std::chrono::milliseconds period)
        : thread_([&connections, period, this] {
              std::unique_lock lock(mutex_);
              while (!done_.wait_for(lock, period, [this] { return stop_; }))
                  for (auto& connection : connections) connection->send("a");
          }) {}
    ~Trickler() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool stop_ = false;
    std::thread thread_;
};

TEST(SandboxServing, ClientsTricklingTheirRequestsStarveNobodyAndAreCutAtTheirDeadline) {
    // 300 clients each sending a byte a second of a request that never ends used to hold
    // every serving thread (the time-out was per read, not per request): no normal request
    // was answered. Here they send a byte every 200 ms.
    constexpr int kSlow = 300;
    struct Case {
        const char* what;
        const char* source;  // the slow clients' address
        std::string start;   // what each sends before trickling
        double requestSeconds;
        bool cut;  // cut off at the deadline while the test watches
    };
    const Case cases[] = {
        {"heads that never end, from everybody's address", nullptr,
         "GET /images/ball.png HTTP/1.1\r\nHost: sandbox\r\nX-Slow: ", 3, true},
        {"large bodies that trickle, from a peer of their own", "127.0.0.2",
         std::string("POST ") + Sandbox::kRoleApiPath +
             " HTTP/1.1\r\nHost: sandbox\r\nContent-Length: 500000\r\n\r\n{\"pad\":\"",
         120, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::SandboxOptions options;
        options.requestTimeoutSeconds = c.requestSeconds;
        Sandbox backend(options);
        ASSERT_TRUE(backend.start());
        std::vector<std::unique_ptr<RawConnection>> slow;
        for (int i = 0; i < kSlow; ++i) {
            slow.push_back(std::make_unique<RawConnection>(backend.port(), c.source));
            ASSERT_TRUE(slow.back()->send(c.start));
        }
        const auto started = std::chrono::steady_clock::now();
        Trickler trickler(slow, std::chrono::milliseconds(200));
        EXPECT_EQ(normalRequestsAnswered(backend, 13), 13);
        if (c.cut) {
            // Each is cut off once its request's time is up, although it never paused.
            const auto bound = started + std::chrono::seconds(int(c.requestSeconds) + 10);
            int cut = 0;
            for (auto& connection : slow)
                cut += connection->answerUntilClosed(bound).substr(0, 12) == "HTTP/1.1 408";
            EXPECT_EQ(cut, kSlow);
        } else {
            for (auto& connection : slow) EXPECT_TRUE(connection->waiting());
        }
    }
}

// How many connections the listening socket on `port` of this process lets wait to be
// accepted, or -1.
int acceptQueueCapacity(int port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_in address{};
        socklen_t addressLength = sizeof address;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != port)
            continue;
        tcp_info info{};
        length = sizeof info;
        // For a listening socket the kernel reports its backlog there.
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0)
            return int(info.tcpi_sacked);
    }
    return -1;
}

TEST(SandboxServing, ManySimultaneousClientsAreAllAnswered) {
    Sandbox backend;
    ASSERT_TRUE(backend.start());
    constexpr int kClients = 40, kEach = 30;
    // Connections arriving at once wait to be accepted instead of being dropped.
    EXPECT_GE(acceptQueueCapacity(backend.port()), kClients);
    std::latch ready(kClients);
    std::vector<std::future<int>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::async(std::launch::async, [&] {
            ready.arrive_and_wait();
            int answered = 0;
            for (int n = 0; n < kEach; ++n) {
                // A connection of its own for each request.
                httplib::Client client(backend.baseUrl());
                auto reply = client.Get("/images/border.png");
                answered += reply && reply->status == 200;
            }
            return answered;
        }));
    }
    int answered = 0;
    for (auto& client : clients) {
        ASSERT_EQ(client.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        answered += client.get();
    }
    EXPECT_EQ(answered, kClients * kEach);
}

TEST(SandboxServing, TheRecordReadsAsJsonWhateverTheRequestsHeld) {
    Sandbox backend;
    ASSERT_TRUE(backend.start());
    httplib::Client client(backend.baseUrl());
    // Bytes that are not UTF-8 (which JSON text cannot hold) and control characters.
    const std::string hostile = std::string("{\"n\":\"\xff\xfe\x01\"}") + '\0' + "\xc3";
    ASSERT_TRUE(client.Post(Sandbox::kRoleApiPath, hostile, "application/json"));
    backend.setFault(sandbox::Fault::NoAnswer);
    auto reply = client.Get(Sandbox::kRequestsPath);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const Json record = Json::parse(reply->body, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << reply->body;
    ASSERT_EQ(record["requests"].size(), 1u) << record;
    EXPECT_EQ(record["requests"][0]["bodySize"], hostile.size());
    EXPECT_EQ(record["requests"][0]["body"],
              "{\"n\":\"\xef\xbf\xbd\xef\xbf\xbd\x01\"}" + std::string(1, '\0') + "\xef\xbf\xbd");
    EXPECT_EQ(backend.requests().size(), 1u) << "the views are not recorded";
}

// The lomvex-sandbox program on a free port with `arguments`, its standard output read line
// by line; stopped with the object.
class SandboxProgram {
public:
    explicit SandboxProgram(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {LOMVEX_SANDBOX_PROGRAM, "--port", "0"});
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
        std::smatch match;
        const std::string first = nextLine();
        if (std::regex_search(first, match, std::regex("listening on (http://[0-9.:]+) ")))
            baseUrl_ = match[1];
    }
    ~SandboxProgram() {
        stop();
        if (out_ >= 0) close(out_);
    }
    SandboxProgram(const SandboxProgram&) = delete;
    SandboxProgram& operator=(const SandboxProgram&) = delete;

    const std::string& baseUrl() const { return baseUrl_; }
    // The next line it printed, without its newline; empty when none came within 30 s.
    std::string nextLine() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{out_, POLLIN, 0};
            char chunk[4096];
            ssize_t n = 0;
            if (out_ < 0 || left.count() <= 0 || poll(&readable, 1, int(left.count())) != 1 ||
                (n = read(out_, chunk, sizeof chunk)) <= 0)
                return {};
            buffer_.append(chunk, size_t(n));
        }
    }
    // Stops it as Ctrl-C does; its exit status, or -1.
    int stop() {
        if (pid_ <= 0) return -1;
        int status = 0;
        kill(pid_, SIGTERM);
        const bool ended = waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string baseUrl_;
};

TEST(SandboxServing, TheProgramLogsEachRequestOnOneLine) {
    SandboxProgram program({"--log-requests"});
    ASSERT_FALSE(program.baseUrl().empty());
    const int port = std::stoi(program.baseUrl().substr(program.baseUrl().rfind(':') + 1));
    httplib::Client client(program.baseUrl());
    const std::string login = R"({"app_id":"10001","account":"demo","password":"demo123"})";
    const std::string receipt = R"({"order_id":"P1\n\u001b[2J","app_id":"10001"})";
    struct Case {
        const char* what;
        std::function<bool()> send;
        std::string line;  // after the time of day
    };
    const Case cases[] = {
        {"a login",
         [&] { return bool(client.Post(Sandbox::kLoginApiPath, login, "application/json")); },
         "POST /sdktools/api/login (" + std::to_string(login.size()) + " bytes): uid 100001"},
        {"a picture", [&] { return bool(client.Get("/images/ball.png")); }, "GET /images/ball.png"},
        {"a receipt for an order that is no order",
         [&] { return bool(client.Post(Sandbox::kReceiptPath, receipt, "application/json")); },
         "POST /payment/polymerize/notify/notify_apple.aspx (" + std::to_string(receipt.size()) +
             " bytes): refused: no order P1\\x0a\\x1b[2J"},
        {"control characters and a backslash in the target",
         [&] {
             RawConnection raw(port);
             return raw.send(
                        "GET /a\x1b[31m\\b\x7f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") &&
                    !raw.answerUntilClosed().empty();
         },
         "GET /a\\x1b[31m\\\\b\\x7f"},
        {"a body too long, refused by its head",
         [&] {
             RawConnection raw(port);
             return raw.send(std::string("POST ") + Sandbox::kRoleApiPath +
                             " HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n") &&
                    !raw.answerUntilClosed().empty();
         },
         "POST /sdktools/api/role: refused 413: a body longer than 1048576 bytes"},
        {"the ledger", [&] { return bool(client.Get(Sandbox::kLedgerPath)); },
         "GET /sandbox/ledger"},
    };
    const std::regex timeOfDay("^[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3} ");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.send());
        const std::string line = program.nextLine();
        ASSERT_TRUE(std::regex_search(line, timeOfDay)) << line;
        EXPECT_EQ(line.substr(13), c.line);
    }
    EXPECT_EQ(program.stop(), 0);
    EXPECT_EQ(program.nextLine(), "lomvex-sandbox: stopping");
}

}  // namespace
}  // namespace lomvex
