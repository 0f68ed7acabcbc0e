// The sandbox's connections, and how much of the server each client may hold.
//
// One intake thread waits on every connection at once for its next request and reads the
// request's head, with a short body, before any worker takes it: a client slow to send holds
// no thread, only its socket. A request has a deadline for its whole head and body, counted
// from its first byte, and may pause at most the read time-out between bytes; a request past
// either is answered 408 and its connection closed. A new connection's first request begins
// within the read time-out, a kept one's next within the keep-alive time-out, or it is
// closed.
//
// Worker threads, made when needed up to kMaxWorkers, each serve one request at a time (a
// longer body is read there, under the same deadline, by at most kMaxBodyReaders at once).
// One peer (a remote address) holds at most half of the workers at once, its other requests
// waiting their turn, and at most half of the connections. A connection beyond either bound
// takes the place of the oldest connection still waiting for its request of the peer holding
// the most (its own, past its share), which is answered 503 and closed; when that peer has
// none waiting, the newcomer is refused so (503).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lomvex::sandbox {

class SandboxConnections {
public:
    struct Limits {
        double requestSeconds = 10;  // a request's head and body, from its first byte
        double readSeconds = 5;      // the longest pause within a request
        double keepAliveSeconds = 5;
        std::size_t keepAliveRequests = 5;  // requests served on one connection
        double writeSeconds = 5;            // each write of an answer
    };
    // Serves the request at the start of `stream` (its head has arrived); `last` when the
    // connection ends after it. True when the connection may serve another request.
    using Serve = std::function<bool(httplib::Stream& stream, bool last)>;

    static constexpr std::size_t kMaxConnections = 768;
    static constexpr std::size_t kMaxWorkers = 256;
    // A head longer than this is refused (431); a body up to kIntakeBodyBytes long arrives
    // with its head, before a worker takes it.
    static constexpr std::size_t kMaxHeadBytes = 16 * 1024;
    static constexpr std::size_t kIntakeBodyBytes = 16 * 1024;
    // At most this many workers at once serve requests whose body did not arrive with the
    // head (a longer one, or one the client waits to be asked for): however slowly such
    // bodies come, the other requests keep the rest of the workers.
    static constexpr std::size_t kMaxBodyReaders = kMaxWorkers / 4;

    SandboxConnections(Limits limits, Serve serve);
    ~SandboxConnections();
    SandboxConnections(const SandboxConnections&) = delete;
    SandboxConnections& operator=(const SandboxConnections&) = delete;

    // Takes an accepted connection; returns at once.
    void add(int socket);
    // Closes the connections waiting for a request, serves the requests that have arrived
    // (each as its connection's last), and ends the threads. Connections added later are
    // closed at once.
    void shutdown();

    struct Connection;

private:
    using Clock = std::chrono::steady_clock;

    void intakeLoop();
    void workerLoop();
    // Reads what `connection` has to give; false when it ended or failed.
    bool receive(Connection& connection, Clock::time_point now);
    // Whether the request at the start of its buffer is there whole (its head, and a short
    // body); sets `tooLong` for a head beyond kMaxHeadBytes.
    static bool arrived(const Connection& connection, bool& tooLong);
    // Hands a connection whose request arrived to the workers.
    void readyLocked(std::unique_ptr<Connection> connection);
    // Gives a connection back to the intake after a request, for its next one.
    void keepLocked(std::unique_ptr<Connection> connection, Clock::time_point now);
    void closeLocked(Connection& connection, const char* answer = nullptr);
    // Whether a worker may take `connection`'s request now: its peer is within its share of
    // the workers, and a request whose body is still to be read within kMaxBodyReaders
    // (always, while shutting down).
    bool mayGoLocked(const Connection& connection) const;
    // The oldest request that may go, or ready_.end().
    std::deque<std::unique_ptr<Connection>>::iterator nextLocked();
    void wakeIntake();

    const Limits limits_;
    const Serve serve_;
    int wake_ = -1;  // an eventfd the intake also waits on

    std::mutex mutex_;
    std::condition_variable work_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Connection>> waiting_;  // in the intake
    std::deque<std::unique_ptr<Connection>> ready_;     // requests that arrived, oldest first
    std::map<std::string, std::size_t> connections_;    // per peer: every connection it has
    std::map<std::string, std::size_t> busy_;           // per peer: its requests being served
    std::size_t total_ = 0;
    std::size_t bodyReaders_ = 0;  // workers serving a request whose body is still to come
    std::size_t idle_ = 0;
    std::thread intake_;
    std::list<std::thread> workers_;
};

}  // namespace lomvex::sandbox
