// The listener: one acceptor thread with the platform's poller (listener_io.h) holds every
// connection that waits for a request head; a complete head goes with its connection to a worker,
// which answers it and hands the connection back, waking the acceptor.
#include "listener.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "listener_io.h"
#include "log.h"

namespace tavik::hub {
namespace {

using Clock = std::chrono::steady_clock;
using listener_io::Direction;

thread_local bool t_close_after = false;
// The connection this thread answers, for a handler that writes it from elsewhere (listener.h).
thread_local socket_t t_answering = INVALID_SOCKET;

struct Connection {
    listener_io::Socket fd;
    std::string client;  // the peer's address; "unix" on the Unix socket
    std::string buffer;  // read and not yet taken by the handlers
    Clock::time_point waiting_since;
    Clock::time_point deadline;  // for the whole head
    std::size_t requests = 0;
    bool close = false;  // set by the worker: end it instead of waiting for more
};

int Remaining(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void Address(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// The address of either end of a connection ("" and 0 when it has none).
void EndAddress(socket_t socket, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* where = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(socket, where, &length) : ::getsockname(socket, where, &length)) != 0)
        address.ss_family = AF_UNSPEC;
    Address(address, ip, port);
}

// One request's reads and the answer's writes: the head from the buffer the acceptor filled,
// then the socket, every wait bounded.
class ConnectionStream : public httplib::Stream {
  public:
    ConnectionStream(Connection& connection, Clock::time_point read_deadline,
                     std::chrono::milliseconds write_timeout)
        : connection_(connection),
          read_deadline_(read_deadline),
          write_timeout_ms_(static_cast<int>(write_timeout.count())) {}

    // What the handlers did not read stays with the connection (a pipelined request).
    ~ConnectionStream() override { connection_.buffer.erase(0, taken_); }

    bool is_readable() const override {
        return taken_ < connection_.buffer.size() ||
               listener_io::WaitFor(connection_.fd.get(), Direction::kRead,
                                    Remaining(read_deadline_));
    }
    bool is_writable() const override {
        return listener_io::WaitFor(connection_.fd.get(), Direction::kWrite, write_timeout_ms_);
    }

    ssize_t read(char* ptr, size_t size) override {
        std::string& buffer = connection_.buffer;
        if (taken_ < buffer.size()) {
            const std::size_t n = std::min(size, buffer.size() - taken_);
            std::memcpy(ptr, buffer.data() + taken_, n);
            taken_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!listener_io::WaitFor(connection_.fd.get(), Direction::kRead,
                                  Remaining(read_deadline_)))
            return -1;
        const ssize_t n = listener_io::Receive(connection_.fd.get(), ptr, size);
        return n < 0 ? -1 : n;
    }

    // Most writes fit in the socket's buffer: each is tried at once and waited for (within the
    // write timeout) only when the buffer is full.
    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            const ssize_t n = listener_io::Send(connection_.fd.get(), ptr, size);
            if (n >= 0) return n;
            if (n != listener_io::kWouldBlock || !is_writable()) return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        EndAddress(connection_.fd.get(), true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        EndAddress(connection_.fd.get(), false, ip, port);
    }
    socket_t socket() const override { return connection_.fd.get(); }

  private:
    Connection& connection_;
    Clock::time_point read_deadline_;
    int write_timeout_ms_;
    std::size_t taken_ = 0;
};

// Why a connection was turned away, for the log.
enum Reason { kPerClient, kInAll, kHeadTooLarge, kHeadTooSlow, kNoDescriptor, kReasonCount };
constexpr const char* kReasonText[kReasonCount] = {
    "over the connections one client may hold", "over the connections all clients may hold",
    "with a request head too large", "with a request head too slow", listener_io::kNoSocketText};

}  // namespace

void Listener::CloseAfterThisAnswer() {
    t_close_after = true;
}

socket_t Listener::AnsweringSocket() {
    return t_answering;
}

struct Listener::Impl {
    RequestHandlers& handlers;
    ListenerLimits limits;
    std::string name;
    listener_io::Socket listening;
    listener_io::Poller poller;
    std::thread acceptor;
    std::unique_ptr<httplib::ThreadPool> workers;

    std::mutex mutex;  // guards `returned` and `stopping`
    std::vector<std::shared_ptr<Connection>> returned;
    bool stopping = false;

    // The acceptor's own.
    std::map<socket_t, std::shared_ptr<Connection>> waiting;  // by socket
    std::map<socket_t, std::shared_ptr<Connection>> busy;     // with a worker
    std::map<std::string, std::size_t> per_client;
    std::uint64_t turned_away[kReasonCount] = {};
    std::uint64_t logged_total = 0;
    Clock::time_point last_log{};
    Clock::time_point last_sweep{};
    static constexpr auto kSweepEvery = std::chrono::milliseconds(100);

    Impl(RequestHandlers& h, ListenerLimits l, std::string n)
        : handlers(h), limits(l), name(std::move(n)) {}

    std::size_t Held() const { return waiting.size() + busy.size(); }

    void Count(Reason reason) {
        ++turned_away[reason];
        Log(false);
    }

    // At most one line a second, with the counts since the last one.
    void Log(bool force) {
        std::uint64_t total = 0;
        for (std::uint64_t n : turned_away) total += n;
        if (total == logged_total) return;
        const auto now = Clock::now();
        if (!force && now - last_log < std::chrono::seconds(1)) return;
        std::string text;
        for (int r = 0; r < kReasonCount; ++r) {
            if (turned_away[r] == 0) continue;
            text +=
                (text.empty() ? "" : ", ") + std::to_string(turned_away[r]) + " " + kReasonText[r];
        }
        hub::Log(LogLevel::Warning,
                 "%s: turned away %llu connections (%s) since it started; it holds "
                 "%zu",
                 name.c_str(), static_cast<unsigned long long>(total), text.c_str(), Held());
        logged_total = total;
        last_log = now;
    }

    void Forget(const std::shared_ptr<Connection>& connection) {
        auto it = per_client.find(connection->client);
        if (it != per_client.end() && --it->second == 0) per_client.erase(it);
    }

    void CloseWaiting(socket_t fd) {
        auto it = waiting.find(fd);
        if (it == waiting.end()) return;
        poller.Unwatch(fd);
        Forget(it->second);
        waiting.erase(it);
    }

    // A short answer, as far as the socket takes it at once, and the end of the connection.
    void Refuse(socket_t fd, int status, const char* text, Reason reason) {
        auto it = waiting.find(fd);
        if (it == waiting.end()) return;
        // Appended, not "literal" + string: GCC 12 warns falsely (-Wrestrict) on that at -O3 on
        // armhf.
        std::string answer = "HTTP/1.1 ";
        answer.append(std::to_string(status)).append(" ").append(text);
        answer.append("\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        (void)listener_io::Send(fd, answer.data(), answer.size());
        CloseWaiting(fd);
        Count(reason);
    }

    // The connection that waited longest of those waiting (of `client` when given).
    socket_t Oldest(const std::string* client) const {
        socket_t found = INVALID_SOCKET;
        Clock::time_point since = Clock::time_point::max();
        for (const auto& [fd, connection] : waiting) {
            if (client != nullptr && connection->client != *client) continue;
            if (connection->waiting_since < since) {
                since = connection->waiting_since;
                found = fd;
            }
        }
        return found;
    }

    void Accept() {
        for (;;) {
            listener_io::Socket fd;
            sockaddr_storage address{};
            std::string error;
            switch (poller.Accept(&fd, &address, &error)) {
                case listener_io::AcceptResult::kAccepted:
                    break;
                case listener_io::AcceptResult::kAgain:
                    continue;
                case listener_io::AcceptResult::kEndedForWant:
                    // Taken with a spare socket and ended, or the listening socket stays
                    // ready and the loop spins.
                    Count(kNoDescriptor);
                    continue;
                case listener_io::AcceptResult::kLeftForWant:
                    // The connection stays queued; the next turn tries again, not at once.
                    Count(kNoDescriptor);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return;
                case listener_io::AcceptResult::kNoMore:
                    if (!error.empty())
                        hub::Log(LogLevel::Error, "%s: %s", name.c_str(), error.c_str());
                    return;
            }
            auto connection = std::make_shared<Connection>();
            if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
                int port = 0;
                Address(address, connection->client, port);
                // Answers go out at once, not after the client's delayed acknowledgement.
                const int one = 1;
                (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY,
                                   reinterpret_cast<const char*>(&one), sizeof one);
            } else {
                connection->client = "unix";
            }
            // Room is made by ending the connection that waited longest; when all of them are
            // being answered, the new one is turned away.
            if (per_client[connection->client] >= limits.max_per_client) {
                const socket_t oldest = Oldest(&connection->client);
                Count(kPerClient);
                if (oldest == INVALID_SOCKET) {
                    if (per_client[connection->client] == 0) per_client.erase(connection->client);
                    continue;
                }
                CloseWaiting(oldest);
            }
            if (Held() >= limits.max_connections) {
                const socket_t oldest = Oldest(nullptr);
                Count(kInAll);
                if (oldest == INVALID_SOCKET) {
                    if (per_client[connection->client] == 0) per_client.erase(connection->client);
                    continue;
                }
                CloseWaiting(oldest);
            }
            ++per_client[connection->client];
            connection->fd = std::move(fd);
            StartWaiting(connection);
        }
    }

    void StartWaiting(const std::shared_ptr<Connection>& connection) {
        const auto now = Clock::now();
        connection->waiting_since = now;
        connection->deadline = now + limits.head_timeout;
        const socket_t fd = connection->fd.get();
        waiting[fd] = connection;
        std::string error;
        if (!poller.Watch(fd, &error))
            hub::Log(LogLevel::Error, "%s: %s", name.c_str(), error.c_str());
        CheckHead(fd);  // a pipelined request may be there already
    }

    void Read(socket_t fd) {
        auto it = waiting.find(fd);
        if (it == waiting.end()) return;
        Connection& connection = *it->second;
        char chunk[4096];
        for (;;) {
            const ssize_t n = listener_io::Receive(fd, chunk, sizeof chunk);
            if (n > 0) {
                connection.buffer.append(chunk, static_cast<std::size_t>(n));
                if (connection.buffer.size() > limits.max_head_bytes) break;
                continue;
            }
            if (n == listener_io::kWouldBlock) break;
            CloseWaiting(fd);  // the client ended it, or it failed
            return;
        }
        CheckHead(fd);
    }

    void CheckHead(socket_t fd) {
        auto it = waiting.find(fd);
        if (it == waiting.end()) return;
        const std::string& buffer = it->second->buffer;
        const std::size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (buffer.size() > limits.max_head_bytes)
                Refuse(fd, 431, "Request Header Fields Too Large", kHeadTooLarge);
            return;
        }
        if (end + 4 > limits.max_head_bytes ||
            static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + end, '\n')) + 1 >
                limits.max_head_lines) {
            Refuse(fd, 431, "Request Header Fields Too Large", kHeadTooLarge);
            return;
        }
        std::shared_ptr<Connection> connection = it->second;
        poller.Unwatch(fd);
        waiting.erase(it);
        busy[fd] = connection;
        workers->enqueue([this, connection] { Serve(connection); });
    }

    void Serve(const std::shared_ptr<Connection>& connection) {
        t_close_after = false;
        bool closed = false;
        bool ok = false;
        ++connection->requests;
        const bool last = connection->requests >= limits.max_requests_per_connection;
        {
            ConnectionStream stream(*connection, Clock::now() + limits.body_timeout,
                                    limits.write_timeout);
            t_answering = connection->fd.get();
            ok = handlers.process_request(stream, last, closed, nullptr);
            t_answering = INVALID_SOCKET;
        }
        connection->close = !ok || closed || last || t_close_after;
        {
            std::lock_guard lock(mutex);
            returned.push_back(connection);
        }
        poller.Wake();
    }

    void TakeReturned() {
        poller.TakeWake();
        std::vector<std::shared_ptr<Connection>> back;
        {
            std::lock_guard lock(mutex);
            back.swap(returned);
        }
        for (const auto& connection : back) {
            busy.erase(connection->fd.get());
            if (connection->close) {
                Forget(connection);
                continue;
            }
            StartWaiting(connection);
        }
    }

    // How long the poller may wait: until the next sweep that has a deadline to end, or the
    // next summary of refusals; at most a second when neither is due (it is woken for the rest).
    int WaitMs() const {
        const auto now = Clock::now();
        auto until = now + std::chrono::seconds(1);
        for (const auto& entry : waiting) until = std::min(until, entry.second->deadline);
        if (!waiting.empty()) until = std::max(until, last_sweep + kSweepEvery);
        std::uint64_t total = 0;
        for (std::uint64_t n : turned_away) total += n;
        if (total != logged_total) until = std::min(until, last_log + std::chrono::seconds(1));
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        return static_cast<int>(std::clamp<long long>(ms, 1, 1000));
    }

    // Ends the heads that took too long, and idle connections past their time.
    void Sweep() {
        const auto now = Clock::now();
        if (now - last_sweep < kSweepEvery) return;
        last_sweep = now;
        std::vector<std::pair<socket_t, bool>> late;
        for (const auto& [fd, connection] : waiting) {
            if (connection->deadline <= now) late.emplace_back(fd, !connection->buffer.empty());
        }
        for (const auto& [fd, started] : late) {
            if (started)
                Refuse(fd, 408, "Request Timeout", kHeadTooSlow);
            else
                CloseWaiting(fd);  // an idle connection's time is up: no refusal
        }
    }

    void Run() {
        listener_io::Ready ready;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
            }
            std::string error;
            if (!poller.Wait(WaitMs(), &ready, &error)) {
                hub::Log(LogLevel::Error, "%s: %s", name.c_str(), error.c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Read first: accepting and returning change the set polled.
            for (socket_t fd : ready.connections) Read(fd);
            if (ready.woken) TakeReturned();
            if (ready.listening) Accept();
            Sweep();
            Log(false);
        }
        Log(true);
        // Answers in progress are cut, so the workers end.
        waiting.clear();
        for (const auto& [fd, connection] : busy) listener_io::ShutDown(fd);
    }
};

Listener::Listener(RequestHandlers& handlers, ListenerLimits limits, std::string name)
    : impl_(std::make_unique<Impl>(handlers, limits, std::move(name))) {}

Listener::~Listener() {
    Stop();
}

bool Listener::Start(int listening_socket, std::string* error) {
    Impl& impl = *impl_;
    impl.listening = listener_io::Socket(listener_io::FromNumber(listening_socket));
    if (!impl.poller.Start(impl.listening.get(), error)) return false;
    impl.handlers.Serving(listening_socket);
    impl.workers = std::make_unique<httplib::ThreadPool>(impl.limits.workers);
    impl.acceptor = std::thread([&impl] { impl.Run(); });
    return true;
}

void Listener::Stop() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        impl.stopping = true;
    }
    impl.handlers.Serving(-1);  // streamed answers end
    if (impl.acceptor.joinable()) {
        impl.poller.Wake();
        impl.acceptor.join();
    }
    if (impl.workers) {
        impl.workers->shutdown();
        impl.workers.reset();
    }
    std::lock_guard lock(impl.mutex);
    impl.returned.clear();
    impl.busy.clear();
    impl.listening = listener_io::Socket();
}

}  // namespace tavik::hub
