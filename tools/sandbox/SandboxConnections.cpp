#include "SandboxConnections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

namespace lomvex::sandbox {

struct SandboxConnections::Connection {
    int fd = -1;
    std::string peer;
    // What arrived and was not read yet: from `offset` on.
    std::string buffer;
    std::size_t offset = 0;
    std::size_t served = 0;        // requests served on it
    bool started = false;          // the current request's first byte arrived
    bool bodyToRead = false;       // the worker serving the request reads its body
    Clock::time_point deadline;    // of the whole current request, once started
    Clock::time_point quietUntil;  // when the next byte is due
};

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration after(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

constexpr const char* kTimedOut =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kHeadTooLong =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: "
    "0\r\n\r\n";
constexpr const char* kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The address and port at one end of a connection.
void endpoint(int fd, bool remote, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    ip.clear();
    port = 0;
    if ((remote ? getpeername(fd, any, &length) : getsockname(fd, any, &length)) != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// Waits until `fd` is ready for `events`, at most `bound`.
bool ready(int fd, short events, Clock::duration bound) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(bound).count();
    pollfd one{fd, events, 0};
    for (;;) {
        const int n = poll(&one, 1, int(std::clamp<long long>(ms, 0, 1 << 30)));
        if (n < 0 && errno == EINTR) continue;
        return n == 1;
    }
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The body length `head` gives (0 without one, or with one given twice or not as a number:
// such a request is refused before its body is read), and whether the client waits to be
// asked for it or sends it in chunks.
std::size_t bodyLength(std::string_view head, bool& asked) {
    std::size_t length = 0, lengths = 0;
    asked = false;
    for (std::size_t at = head.find('\n'); at != std::string_view::npos;) {
        const std::size_t end = head.find('\n', at + 1);
        std::string_view line =
            head.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
        at = end;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (sameName(name, "Transfer-Encoding") || sameName(name, "Expect")) asked = true;
        if (!sameName(name, "Content-Length")) continue;
        if (++lengths > 1 || value.empty() || value.size() > 9 ||
            value.find_first_not_of("0123456789") != std::string_view::npos)
            return 0;
        length = std::size_t(std::stoul(std::string(value)));
    }
    return length;
}

// How much of the body arrives with the head in the intake: a length given once, as a
// number, up to kIntakeBodyBytes, and no body the client waits to be asked for or sends in
// chunks; otherwise none (a worker reads it, or refuses the request).
std::size_t intakeBodyLength(std::string_view head) {
    bool asked = false;
    const std::size_t length = bodyLength(head, asked);
    return !asked && length <= SandboxConnections::kIntakeBodyBytes ? length : 0;
}

// The end of the head at the start of `data` and the length of the blank line after it, or
// npos.
std::pair<std::size_t, std::size_t> headEnd(std::string_view data) {
    std::size_t end = data.find("\r\n\r\n");
    std::size_t blank = 4;
    if (const std::size_t bare = data.find("\n\n"); bare < end) end = bare, blank = 2;
    return {end, blank};
}

// A connection's request as httplib reads it: first what the intake read, then the socket,
// each wait bounded by the request's pause and its deadline.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(const SandboxConnections::Limits& limits, int fd, const std::string& buffer,
                     std::size_t& offset, Clock::time_point deadline)
        : limits_(limits), fd_(fd), buffer_(buffer), offset_(offset), deadline_(deadline) {}

    bool is_readable() const override {
        return offset_ < buffer_.size() || ready(fd_, POLLIN, readBound());
    }
    bool is_writable() const override { return ready(fd_, POLLOUT, after(limits_.writeSeconds)); }
    ssize_t read(char* ptr, std::size_t size) override {
        if (offset_ < buffer_.size()) {
            const std::size_t n = std::min(size, buffer_.size() - offset_);
            std::memcpy(ptr, buffer_.data() + offset_, n);
            offset_ += n;
            return ssize_t(n);
        }
        for (;;) {
            // Past its deadline a request has no more time, however near its next bytes are.
            if (Clock::now() >= deadline_ || !ready(fd_, POLLIN, readBound())) return -1;
            const ssize_t n = recv(fd_, ptr, size, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return n;
        }
    }
    ssize_t write(const char* ptr, std::size_t size) override {
        for (;;) {
            if (!ready(fd_, POLLOUT, after(limits_.writeSeconds))) return -1;
            const ssize_t n = send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return n;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        endpoint(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        endpoint(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

private:
    // The longest the next bytes of the request may take: its pause, within its deadline.
    Clock::duration readBound() const {
        return std::min(after(limits_.readSeconds), deadline_ - Clock::now());
    }

    const SandboxConnections::Limits& limits_;
    const int fd_;
    const std::string& buffer_;
    std::size_t& offset_;
    const Clock::time_point deadline_;
};

}  // namespace

SandboxConnections::SandboxConnections(Limits limits, Serve serve)
    : limits_(limits), serve_(std::move(serve)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    intake_ = std::thread([this] { intakeLoop(); });
}

SandboxConnections::~SandboxConnections() {
    shutdown();
    if (wake_ >= 0) ::close(wake_);
}

void SandboxConnections::wakeIntake() {
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
        // Already woken: the counter is not read yet.
    }
}

void SandboxConnections::add(int socket) {
    auto connection = std::make_unique<Connection>();
    connection->fd = socket;
    int port = 0;
    endpoint(socket, true, connection->peer, port);
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex_);
    std::size_t& theirs = connections_[connection->peer];
    ++theirs;
    ++total_;
    if (stopping_) return closeLocked(*connection);
    if (total_ > kMaxConnections || theirs > kMaxConnections / 2) {
        // Full: the newcomer takes the place of the slowest connection of the peer holding
        // the most (the newcomer's own when it is past its share), one whose request has
        // not arrived yet; when all of that peer's are being served, it is refused instead.
        // On loopback every client is one peer, the game's requests too.
        std::string heaviest = connection->peer;
        if (theirs <= kMaxConnections / 2)
            heaviest =
                std::max_element(connections_.begin(), connections_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; })
                    ->first;
        const auto slowest = std::find_if(
            waiting_.begin(), waiting_.end(),
            [&](const auto& waiting) { return waiting->fd >= 0 && waiting->peer == heaviest; });
        if (slowest == waiting_.end()) return closeLocked(*connection, kBusy);
        // Left in place for the intake, which polls by position, to drop.
        closeLocked(**slowest, kBusy);
    }
    connection->quietUntil = Clock::now() + after(limits_.readSeconds);
    waiting_.push_back(std::move(connection));
    wakeIntake();
}

void SandboxConnections::closeLocked(Connection& connection, const char* answer) {
    if (connection.fd < 0) return;
    // What does not fit at once is not waited for.
    if (answer) send(connection.fd, answer, std::strlen(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(connection.fd);
    connection.fd = -1;
    --total_;
    if (auto it = connections_.find(connection.peer); it != connections_.end() && --it->second == 0)
        connections_.erase(it);
}

bool SandboxConnections::arrived(const Connection& connection, bool& tooLong) {
    const std::string_view data = std::string_view(connection.buffer).substr(connection.offset);
    const auto [end, blank] = headEnd(data);
    if (end == std::string_view::npos) {
        tooLong = data.size() > kMaxHeadBytes;
        return false;
    }
    tooLong = end > kMaxHeadBytes;
    if (tooLong) return false;
    return data.size() >= end + blank + intakeBodyLength(data.substr(0, end));
}

bool SandboxConnections::receive(Connection& connection, Clock::time_point now) {
    char chunk[16 * 1024];
    // Enough for a head and a short body; more waits for the next round.
    for (int round = 0; round < 4; ++round) {
        const ssize_t n = recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0) return false;
        if (!connection.started) {
            connection.started = true;
            connection.deadline = now + after(limits_.requestSeconds);
        }
        connection.quietUntil = now + after(limits_.readSeconds);
        connection.buffer.append(chunk, std::size_t(n));
        if (std::size_t(n) < sizeof chunk) break;
    }
    return true;
}

void SandboxConnections::intakeLoop() {
    std::vector<pollfd> polled;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = Clock::now();
        polled.assign(1, pollfd{wake_, POLLIN, 0});
        auto next = now + std::chrono::hours(1);
        for (const auto& connection : waiting_) {
            polled.push_back(pollfd{connection->fd, POLLIN, 0});
            next = std::min(next, connection->quietUntil);
            if (connection->started) next = std::min(next, connection->deadline);
        }
        const std::size_t count = waiting_.size();
        lock.unlock();
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        poll(polled.data(), polled.size(), int(std::clamp<long long>(ms, 0, 1 << 30)));
        uint64_t woken = 0;
        if (::read(wake_, &woken, sizeof woken) < 0) {
            // Nothing to take.
        }
        lock.lock();
        if (stopping_) break;
        // The first `count` are the ones polled (added ones come after them).
        const auto when = Clock::now();
        std::vector<std::unique_ptr<Connection>> still;
        still.reserve(waiting_.size());
        for (std::size_t i = 0; i < waiting_.size(); ++i) {
            auto& connection = waiting_[i];
            if (connection->fd < 0) continue;  // closed to make room for a newcomer
            if (i < count && polled[i + 1].revents != 0 && !receive(*connection, when)) {
                closeLocked(*connection);
                continue;
            }
            bool tooLong = false;
            if (arrived(*connection, tooLong)) {
                readyLocked(std::move(connection));
            } else if (tooLong) {
                closeLocked(*connection, kHeadTooLong);
            } else if (connection->started &&
                       (when >= connection->deadline || when >= connection->quietUntil)) {
                closeLocked(*connection, kTimedOut);
            } else if (!connection->started && when >= connection->quietUntil) {
                closeLocked(*connection);
            } else {
                still.push_back(std::move(connection));
            }
        }
        waiting_ = std::move(still);
    }
    for (auto& connection : waiting_) closeLocked(*connection);
    waiting_.clear();
}

void SandboxConnections::readyLocked(std::unique_ptr<Connection> connection) {
    const std::string_view data = std::string_view(connection->buffer).substr(connection->offset);
    const auto [end, blank] = headEnd(data);
    bool asked = false;
    connection->bodyToRead = end != std::string_view::npos &&
                             bodyLength(data.substr(0, end), asked) > data.size() - end - blank;
    ready_.push_back(std::move(connection));
    // A thread more when every idle one would still leave a request waiting that may go.
    std::size_t eligible = 0;
    for (const auto& waiting : ready_) eligible += mayGoLocked(*waiting);
    if (eligible > idle_ && workers_.size() < kMaxWorkers) {
        try {
            workers_.emplace_back([this] { workerLoop(); });
        } catch (const std::system_error&) {
            // No thread to be had now: the request waits for one of the others.
        }
    }
    work_.notify_all();
}

void SandboxConnections::keepLocked(std::unique_ptr<Connection> connection, Clock::time_point now) {
    // What came after the request is the start of the next one.
    connection->buffer.erase(0, connection->offset);
    connection->offset = 0;
    connection->started = !connection->buffer.empty();
    connection->deadline = now + after(limits_.requestSeconds);
    connection->quietUntil =
        now + after(connection->started ? limits_.readSeconds : limits_.keepAliveSeconds);
    bool tooLong = false;
    if (arrived(*connection, tooLong)) return readyLocked(std::move(connection));
    waiting_.push_back(std::move(connection));
    wakeIntake();
}

bool SandboxConnections::mayGoLocked(const Connection& connection) const {
    if (stopping_) return true;
    const auto it = busy_.find(connection.peer);
    return (it == busy_.end() || it->second < kMaxWorkers / 2) &&
           (!connection.bodyToRead || bodyReaders_ < kMaxBodyReaders);
}

std::deque<std::unique_ptr<SandboxConnections::Connection>>::iterator
SandboxConnections::nextLocked() {
    return std::find_if(ready_.begin(), ready_.end(),
                        [this](const auto& connection) { return mayGoLocked(*connection); });
}

void SandboxConnections::workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        work_.wait(
            lock, [this] { return nextLocked() != ready_.end() || (stopping_ && ready_.empty()); });
        --idle_;
        const auto it = nextLocked();
        if (it == ready_.end()) return;
        std::unique_ptr<Connection> connection = std::move(*it);
        ready_.erase(it);
        ++busy_[connection->peer];
        const bool bodyToRead = connection->bodyToRead;
        bodyReaders_ += bodyToRead;
        const bool last = connection->served + 1 >= limits_.keepAliveRequests || stopping_;
        lock.unlock();
        bool again = false;
        {
            ConnectionStream stream(limits_, connection->fd, connection->buffer, connection->offset,
                                    connection->deadline);
            try {
                again = serve_(stream, last);
            } catch (...) {
                again = false;
            }
        }
        lock.lock();
        ++connection->served;
        bodyReaders_ -= bodyToRead;
        if (auto mine = busy_.find(connection->peer); mine != busy_.end() && --mine->second == 0)
            busy_.erase(mine);
        if (again && !last && !stopping_)
            keepLocked(std::move(connection), Clock::now());
        else
            closeLocked(*connection);
        // The peer's share has room again.
        work_.notify_all();
    }
}

void SandboxConnections::shutdown() {
    std::list<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wakeIntake();
        workers.swap(workers_);
    }
    work_.notify_all();
    if (intake_.joinable()) intake_.join();
    for (auto& worker : workers) worker.join();
    // Threads made while the others ended.
    std::list<std::thread> late;
    {
        std::lock_guard lock(mutex_);
        late.swap(workers_);
        for (auto& connection : ready_) closeLocked(*connection);
        ready_.clear();
    }
    for (auto& worker : late) worker.join();
}

}  // namespace lomvex::sandbox
