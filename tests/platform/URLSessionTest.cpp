/*
 * Checks URLSession against a local sandbox backend and a local httplib server. Each test builds a
 * request, resumes a data task and blocks on an Outcome, which the completion fills under a mutex.
 * The tests cover several behaviours: transport failures map to NSURLErrorDomain codes, HTTP error
 * statuses arrive as answers, cancellation and body limits end in errors, and completions run one
 * at a time on a delivery thread other than the test's while other transfers go on. The fixture
 * starts the sandbox in SetUp, so a backend that fails to start stops each TEST_F before its body
 * runs.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Sandbox.h"
#include "platform/foundation/URLSession.h"

namespace lomvex {
namespace {

// The outcome of one data task, awaited with a bound.
struct Outcome {
    // Guards every field below: the completion writes them on the session's thread, and the test
    // reads them only after wait has returned true, so the lock orders those reads after the
    // writes.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::string> data;
    std::optional<HTTPURLResponse> response;
    std::optional<Error> error;
    // Recorded so that a test can check the completion did not run on the test's own thread.
    std::thread::id thread;

    // The returned callback captures this, so the Outcome must stay alive until the callback has
    // run.
    DataTaskCompletion completion() {
        return [this](std::optional<std::string> d, std::optional<HTTPURLResponse> r,
                      std::optional<Error> e) {
            std::lock_guard lock(mutex);
            data = std::move(d);
            response = std::move(r);
            error = std::move(e);
            thread = std::this_thread::get_id();
            // Set under the lock before notifying, so a waiter checking the predicate cannot miss
            // a completion that lands just before it sleeps.
            finished = true;
            done.notify_all();
        };
    }
    // Returns false if no completion arrives within the bound; the predicate also covers a
    // completion that came before wait was called.
    bool wait(double seconds = 15) {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return finished; });
    }
};

// A loopback port with nothing listening on it.
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port stays 0 from the value-initialisation, so the kernel picks a free port, which
    // getsockname then reads back before the socket is closed.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

struct URLSessionTest : ::testing::Test {
    sandbox::Sandbox backend;
    void SetUp() override { ASSERT_TRUE(backend.start()); }
};

TEST_F(URLSessionTest, PostsMethodHeadersAndBodyAndDeliversOnItsOwnThread) {
    URLSession session;
    URLRequest request;
    request.url = backend.baseUrl() + "/controller/init.ashx?action=get_init_par";
    request.httpMethod = "POST";
    request.httpBody = R"({"app_id":"10001"})";
    request.setValueForHTTPHeaderField("application/json", "Content-Type");
    Outcome outcome;
    session.dataTaskWithRequest(request, outcome.completion())->resume();
    ASSERT_TRUE(outcome.wait());

    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.response->statusCode, 200);
    EXPECT_NE(outcome.data->find("\"status\":1"), std::string::npos);
    // Delivery happens off the calling thread.
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    auto received = backend.requestsTo(sandbox::Sandbox::kInitPath);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, request.httpBody);
    EXPECT_EQ(received[0].header("Content-Type"), "application/json");
    // Checks that no non-empty Expect header reached the server along with the body.
    EXPECT_EQ(received[0].header("Expect"), "");
}

TEST_F(URLSessionTest, TransportFailuresBecomeErrorsWithThePlatformCodes) {
    struct Case {
        const char* name;
        // Built lazily, so closedPort and backend.baseUrl are evaluated when each case runs.
        std::function<std::string()> url;
        sandbox::Fault fault;
        long code;
    };
    const std::string init = "/controller/init.ashx?action=get_init_par";
    // Expected codes per case: a refused connect is -1004; a malformed, non-http or empty URL is
    // -1002; silence past the limit is -1001; a dropped connection is -1005.
    const std::vector<Case> cases = {
        {"connection refused",
         [&] { return "http://127.0.0.1:" + std::to_string(closedPort()) + "/"; },
         sandbox::Fault::None, -1004},
        {"nil domain", [&] { return "(null)" + init; }, sandbox::Fault::None, -1002},
        {"not http", [&] { return "ftp://127.0.0.1/file"; }, sandbox::Fault::None, -1002},
        {"empty", [&] { return std::string(); }, sandbox::Fault::None, -1002},
        {"no answer", [&] { return backend.baseUrl() + init; }, sandbox::Fault::NoAnswer, -1001},
        {"dropped", [&] { return backend.baseUrl() + init; }, sandbox::Fault::Reset, -1005},
    };
    // A 0.3 s limit keeps the no-answer case short.
    URLSession session(TransportOptions{0.3});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set on every case, so a fault from one case never carries into the next.
        backend.setFault(c.fault);
        URLRequest request;
        request.url = c.url();
        request.httpMethod = "POST";
        Outcome outcome;
        session.dataTaskWithRequest(request, outcome.completion())->resume();
        ASSERT_TRUE(outcome.wait());
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, "NSURLErrorDomain");
        EXPECT_EQ(outcome.error->code, c.code) << outcome.error->description;
        // A transport error comes with no body at all.
        EXPECT_FALSE(outcome.data);
    }
}

TEST_F(URLSessionTest, ABodyBeyondTheLimitFailsInsteadOfFillingMemory) {
    // A 64-byte cap that the image body exceeds, so the transfer ends with -1103 instead of
    // delivering it.
    URLSession session(TransportOptions{std::nullopt, 64});
    Outcome outcome;
    session.dataTaskWithURL(backend.baseUrl() + "/images/ball.png", outcome.completion())->resume();
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, -1103);
}

TEST_F(URLSessionTest, AnHttpErrorStatusIsAnAnswerNotATransportError) {
    URLSession session;
    Outcome outcome;
    session.dataTaskWithURL(backend.baseUrl() + "/no/such/page", outcome.completion())->resume();
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.response->statusCode, 404);
    // A 404 is delivered as a response with data present and no error.
    EXPECT_TRUE(outcome.data.has_value());
}

TEST_F(URLSessionTest, CancelDeliversTheCancelledError) {
    // The server holds the request unanswered, so the task stays in flight until it is cancelled.
    backend.setFault(sandbox::Fault::NoAnswer);
    URLSession session;
    Outcome outcome;
    URLRequest request;
    request.url = backend.baseUrl() + "/controller/init.ashx";
    request.httpMethod = "POST";
    auto task = session.dataTaskWithRequest(request, outcome.completion());
    task->resume();
    // Waits until the server has the request, so the cancel hits a transfer that is actually
    // running rather than one not yet sent.
    ASSERT_TRUE(backend.waitForRequests(sandbox::Sandbox::kInitPath, 1, 10));
    task->cancel();
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, -999);
}

TEST_F(URLSessionTest, ACompletionThatTakesAWhileHoldsBackNoTransfer) {
    // The first completion waits until the server has the second request, which the game
    // starts only after the first answer came: the second transfer must run meanwhile. The
    // completions still run one at a time: the second never starts inside the first.
    URLSession session;
    Outcome second;
    std::atomic<bool> secondArrived{false};
    std::atomic<bool> insideFirst{false};
    std::atomic<bool> overlapped{false};
    Outcome first;
    auto firstDone = first.completion();
    auto secondDone = second.completion();
    session
        .dataTaskWithURL(
            backend.baseUrl() + "/images/ball.png",
            [&](std::optional<std::string> d, std::optional<HTTPURLResponse> r,
                std::optional<Error> e) {
                // Marks the span of the first completion; the second's callback sets overlapped if
                // it runs inside that span.
                insideFirst = true;
                EXPECT_TRUE(session.isDeliveryThread());
                session
                    .dataTaskWithURL(
                        backend.baseUrl() + "/images/border.png",
                        [&](std::optional<std::string> d2, std::optional<HTTPURLResponse> r2,
                            std::optional<Error> e2) {
                            if (insideFirst) overlapped = true;
                            secondDone(std::move(d2), std::move(r2), std::move(e2));
                        })
                    ->resume();
                // The server receiving the second request while this completion still blocks shows
                // that transfers do not wait on delivery.
                secondArrived = backend.waitForRequests("/images/border.png", 1, 10);
                // The second answer arrives while this completion still runs,
                // and waits behind it.
                const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // Spins for up to 10 s until the second completion is queued behind this one, or
                // stops early if it ran concurrently.
                while (session.queuedCompletions() == 0 && !overlapped &&
                       std::chrono::steady_clock::now() < bound)
                    std::this_thread::yield();
                EXPECT_EQ(session.queuedCompletions(), 1u);
                insideFirst = false;
                // Called last, so first.wait in the test returns only after every check above has
                // run.
                firstDone(std::move(d), std::move(r), std::move(e));
            })
        ->resume();
    ASSERT_TRUE(first.wait());
    EXPECT_TRUE(secondArrived);
    ASSERT_TRUE(second.wait());
    EXPECT_FALSE(second.error);
    EXPECT_FALSE(overlapped);  // one serial delivery queue
    EXPECT_FALSE(session.isDeliveryThread());
}

TEST(URLSessionIdleLimit, ASlowAnswerThatKeepsComingIsNotCutButASilentOneIs) {
    // A server that sends its answer a byte every 50 ms for a second and a half, and one
    // that sends nothing; the limit is 1 s of silence (wide, so that a sanitizer build on a
    // busy machine never makes 50 ms look like silence).
    httplib::Server server;
    // offset counts the bytes sent so far: 30 bytes at 50 ms each takes about 1.5 s in total,
    // longer than the 1 s limit, while each gap stays far below it.
    server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= 30) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server's pace
            sink.write("x", 1);
            return true;
        });
    });
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Blocks on the shared future, so this request sends nothing until it is released at the end
    // of the test.
    server.Get("/silent", [released](const httplib::Request&, httplib::Response& res) {
        released.wait();  // answers only once the test is over
        res.set_content("late", "text/plain");
    });
    // Binds a free loopback port first, so the port is known before listening starts on its own
    // thread.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    TransportOptions options;
    options.timeoutOverride = 1.0;
    {
        URLSession session(options);
        Outcome trickle, silent;
        session
            .dataTaskWithURL("http://127.0.0.1:" + std::to_string(port) + "/trickle",
                             trickle.completion())
            ->resume();
        session
            .dataTaskWithURL("http://127.0.0.1:" + std::to_string(port) + "/silent",
                             silent.completion())
            ->resume();
        ASSERT_TRUE(trickle.wait());
        ASSERT_TRUE(silent.wait());
        EXPECT_FALSE(trickle.error);
        EXPECT_EQ(trickle.data, std::string(30, 'x'));
        ASSERT_TRUE(silent.error);
        // The silent request ends as a timeout after 1 s without a byte, while the trickle, which
        // keeps sending, completes whole.
        EXPECT_EQ(silent.error->code, -1001);
    }
    // Releasing the blocked handler lets it return, so stop and join can finish.
    release.set_value();
    server.stop();
    serving.join();
}

}  // namespace
}  // namespace lomvex
