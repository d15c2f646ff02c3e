// The listener on Windows: one acceptor thread with WSAPoll holds every connection that waits
// for a request head; a complete head goes with its connection to a worker, which answers it and
// hands the connection back, waking the acceptor through a loopback datagram.
#include "listener.h"
// After httplib (through listener.h), which brings Winsock in first.
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "log.h"
#include "owned_socket_win.h"

namespace tavik::hub {
namespace {

using Clock = std::chrono::steady_clock;

thread_local bool t_close_after = false;
// The connection this thread answers, for a handler that writes it from elsewhere (listener.h).
thread_local socket_t t_answering = INVALID_SOCKET;

struct Connection {
    OwnedSocket fd;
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

bool WaitFor(SOCKET fd, short events, int timeout_ms) {
    WSAPOLLFD item{fd, events, 0};
    const int ready = ::WSAPoll(&item, 1, timeout_ms);
    return ready > 0 && (item.revents & (events | POLLHUP | POLLERR)) != 0;
}

bool WouldBlock() {
    const int code = WSAGetLastError();
    return code == WSAEWOULDBLOCK || code == WSAEINTR;
}

bool NonBlocking(SOCKET socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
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
               WaitFor(connection_.fd.get(), POLLIN, Remaining(read_deadline_));
    }
    bool is_writable() const override {
        return WaitFor(connection_.fd.get(), POLLOUT, write_timeout_ms_);
    }

    ssize_t read(char* ptr, size_t size) override {
        std::string& buffer = connection_.buffer;
        if (taken_ < buffer.size()) {
            const std::size_t n = std::min(size, buffer.size() - taken_);
            std::memcpy(ptr, buffer.data() + taken_, n);
            taken_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!WaitFor(connection_.fd.get(), POLLIN, Remaining(read_deadline_))) return -1;
        const int n =
            ::recv(connection_.fd.get(), ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
        return n < 0 ? -1 : n;
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        const int n =
            ::send(connection_.fd.get(), ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
        return n < 0 ? -1 : n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        int length = sizeof address;
        if (::getpeername(connection_.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) !=
            0)
            address.ss_family = AF_UNSPEC;
        Address(address, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        int length = sizeof address;
        if (::getsockname(connection_.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) !=
            0)
            address.ss_family = AF_UNSPEC;
        Address(address, ip, port);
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
    "with a request head too large", "with a request head too slow", "for want of a socket"};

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
    OwnedSocket listening;
    OwnedSocket wake;  // a loopback datagram socket connected to itself
    std::thread acceptor;
    std::unique_ptr<httplib::ThreadPool> workers;

    std::mutex mutex;  // guards `returned` and `stopping`
    std::vector<std::shared_ptr<Connection>> returned;
    bool stopping = false;

    // The acceptor's own.
    std::map<SOCKET, std::shared_ptr<Connection>> waiting;  // by socket
    std::map<SOCKET, std::shared_ptr<Connection>> busy;     // with a worker
    std::map<std::string, std::size_t> per_client;
    std::uint64_t turned_away[kReasonCount] = {};
    std::uint64_t logged_total = 0;
    Clock::time_point last_log{};
    Clock::time_point last_sweep{};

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

    void CloseWaiting(SOCKET fd) {
        auto it = waiting.find(fd);
        if (it == waiting.end()) return;
        Forget(it->second);
        waiting.erase(it);
    }

    // A short answer, as far as the socket takes it at once, and the end of the connection.
    void Refuse(SOCKET fd, int status, const char* text, Reason reason) {
        auto it = waiting.find(fd);
        if (it == waiting.end()) return;
        const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + text +
                                   "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        (void)::send(fd, answer.data(), static_cast<int>(answer.size()), 0);
        CloseWaiting(fd);
        Count(reason);
    }

    // The connection that waited longest of those waiting (of `client` when given).
    SOCKET Oldest(const std::string* client) const {
        SOCKET found = INVALID_SOCKET;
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
            sockaddr_storage address{};
            int length = sizeof address;
            OwnedSocket fd(
                ::accept(listening.get(), reinterpret_cast<sockaddr*>(&address), &length));
            if (!fd.valid()) {
                const int code = WSAGetLastError();
                if (code == WSAEINTR || code == WSAECONNRESET) continue;
                if (code == WSAEMFILE || code == WSAENOBUFS) {
                    // The connection stays queued; the next turn tries again, not at once.
                    Count(kNoDescriptor);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return;
                }
                if (code != WSAEWOULDBLOCK)
                    hub::Log(LogLevel::Error, "%s: %s", name.c_str(),
                             SocketError("accept", code).c_str());
                return;
            }
            if (!NonBlocking(fd.get())) continue;
            auto connection = std::make_shared<Connection>();
            if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
                int port = 0;
                Address(address, connection->client, port);
                // Answers go out at once, not after the client's delayed acknowledgement.
                const BOOL one = TRUE;
                (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY,
                                   reinterpret_cast<const char*>(&one), sizeof one);
            } else {
                connection->client = "unix";
            }
            // Room is made by ending the connection that waited longest; when all of them are
            // being answered, the new one is turned away.
            if (per_client[connection->client] >= limits.max_per_client) {
                const SOCKET oldest = Oldest(&connection->client);
                Count(kPerClient);
                if (oldest == INVALID_SOCKET) {
                    if (per_client[connection->client] == 0) per_client.erase(connection->client);
                    continue;
                }
                CloseWaiting(oldest);
            }
            if (Held() >= limits.max_connections) {
                const SOCKET oldest = Oldest(nullptr);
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
        const SOCKET fd = connection->fd.get();
        waiting[fd] = connection;
        CheckHead(fd);  // a pipelined request may be there already
    }

    void Read(SOCKET fd) {
        auto it = waiting.find(fd);
        if (it == waiting.end()) return;
        Connection& connection = *it->second;
        char chunk[4096];
        for (;;) {
            const int n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                connection.buffer.append(chunk, static_cast<std::size_t>(n));
                if (connection.buffer.size() > limits.max_head_bytes) break;
                continue;
            }
            if (n < 0 && WouldBlock()) break;
            CloseWaiting(fd);  // the client ended it, or it failed
            return;
        }
        CheckHead(fd);
    }

    void CheckHead(SOCKET fd) {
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
        Wake();
    }

    void Wake() { (void)::send(wake.get(), "w", 1, 0); }

    void TakeReturned() {
        char drained[64];
        while (::recv(wake.get(), drained, sizeof drained, 0) > 0) {
        }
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

    // Ends the heads that took too long, and idle connections past their time.
    void Sweep() {
        const auto now = Clock::now();
        if (now - last_sweep < std::chrono::milliseconds(100)) return;
        last_sweep = now;
        std::vector<std::pair<SOCKET, bool>> late;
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
        std::vector<WSAPOLLFD> items;
        std::vector<SOCKET> order;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
            }
            items.clear();
            items.push_back({listening.get(), POLLRDNORM, 0});
            items.push_back({wake.get(), POLLRDNORM, 0});
            for (const auto& [fd, connection] : waiting) items.push_back({fd, POLLRDNORM, 0});
            const int n = ::WSAPoll(items.data(), static_cast<ULONG>(items.size()), 100);
            if (n < 0) {
                hub::Log(LogLevel::Error, "%s: %s", name.c_str(), SocketError("WSAPoll").c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (n > 0) {
                // Read first: accepting and returning change the set polled.
                order.clear();
                for (std::size_t i = 2; i < items.size(); ++i)
                    if (items[i].revents != 0) order.push_back(items[i].fd);
                for (SOCKET fd : order) Read(fd);
                if (items[1].revents != 0) TakeReturned();
                if (items[0].revents != 0) Accept();
            }
            Sweep();
            Log(false);
        }
        Log(true);
        // Answers in progress are cut, so the workers end.
        waiting.clear();
        for (const auto& [fd, connection] : busy) (void)::shutdown(fd, SD_BOTH);
    }

    // A datagram socket on loopback connected to itself: it takes datagrams from itself alone.
    bool MakeWake(std::string* error) {
        OwnedSocket socket(
            WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (!socket.valid() ||
            ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0 ||
            ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0 ||
            !NonBlocking(socket.get())) {
            *error = SocketError("cannot set up the listener's wake-up");
            return false;
        }
        wake = std::move(socket);
        return true;
    }
};

Listener::Listener(RequestHandlers& handlers, ListenerLimits limits, std::string name)
    : impl_(std::make_unique<Impl>(handlers, limits, std::move(name))) {}

Listener::~Listener() {
    Stop();
}

bool Listener::Start(int listening_socket, std::string* error) {
    Impl& impl = *impl_;
    impl.listening.reset(FromNumber(listening_socket));
    if (!NonBlocking(impl.listening.get())) {
        *error = SocketError("cannot make the listening socket non-blocking");
        return false;
    }
    if (!impl.MakeWake(error)) return false;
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
        impl.Wake();
        impl.acceptor.join();
    }
    if (impl.workers) {
        impl.workers->shutdown();
        impl.workers.reset();
    }
    std::lock_guard lock(impl.mutex);
    impl.returned.clear();
    impl.busy.clear();
    impl.listening.reset();
}

}  // namespace tavik::hub
