// The listener's sockets on Windows: WSAPoll over the connections waiting for a head, woken by a
// loopback datagram.
#include "listener_io.h"
// After httplib (through listener_io.h), which brings Winsock in first.
#include <ws2tcpip.h>

#include <algorithm>
#include <set>
#include <vector>

#include "owned_socket_win.h"

namespace tavik::hub::listener_io {
namespace {

// An interrupted call counts as one that would block: the caller waits and tries again.
bool WouldBlock() {
    const int code = WSAGetLastError();
    return code == WSAEWOULDBLOCK || code == WSAEINTR;
}

bool NonBlocking(SOCKET socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

// Winsock takes an int count: a larger read or write is done in parts.
int Part(std::size_t size) {
    // The cap is 1048576 bytes: of a 3 MiB buffer, one call passes at most the first third, and
    // the caller continues from the count returned.
    return static_cast<int>(std::min<std::size_t>(size, 1 << 20));
}

}  // namespace

extern const char kNoSocketText[] = "for want of a socket";

// INVALID_SOCKET is passed over by OwnedSocket; another value is closed and must not be used
// again.
void Close(socket_t socket) {
    OwnedSocket(socket).reset();
}

void ShutDown(socket_t socket) {
    (void)::shutdown(socket, SD_BOTH);
}

socket_t FromNumber(int number) {
    // The hub:: is needed: without it the name would find this very function, which would call
    // itself without end. A negative number becomes INVALID_SOCKET.
    return hub::FromNumber(number);
}

bool WaitFor(socket_t socket, Direction direction, int timeout_ms) {
    const short events = direction == Direction::kRead ? POLLIN : POLLOUT;
    WSAPOLLFD item{socket, events, 0};
    const int ready = ::WSAPoll(&item, 1, timeout_ms);
    return ready > 0 && (item.revents & (events | POLLHUP | POLLERR)) != 0;
}

// Winsock has no flag for a single non-blocking call, so this relies on the mode that Accept set
// on the connection.
ssize_t Receive(socket_t socket, char* data, std::size_t size) {
    const int n = ::recv(socket, data, Part(size), 0);
    if (n >= 0) return n;
    return WouldBlock() ? kWouldBlock : -1;
}

ssize_t Send(socket_t socket, const char* data, std::size_t size) {
    const int n = ::send(socket, data, Part(size), 0);
    if (n >= 0) return n;
    return WouldBlock() ? kWouldBlock : -1;
}

struct Poller::State {
    SOCKET listening = INVALID_SOCKET;
    OwnedSocket wake;  // a loopback datagram socket connected to itself
    // WSAPoll keeps no list between calls, so the watched sockets are held here and Wait builds
    // its array from them.
    std::set<SOCKET> watched;
    std::vector<WSAPOLLFD> items;
};

Poller::Poller() : state_(std::make_unique<State>()) {}
Poller::~Poller() = default;

bool Poller::Start(socket_t listening, std::string* error) {
    State& s = *state_;
    s.listening = listening;
    if (!NonBlocking(listening)) {
        *error = SocketError("cannot make the listening socket non-blocking");
        return false;
    }
    return MakeWakeSocket(&s.wake, error);
}

AcceptResult Poller::Accept(Socket* connection, sockaddr_storage* address, std::string* error) {
    int length = sizeof *address;
    // Owned from the start, so that the early return below closes it if it can't be made
    // non-blocking.
    OwnedSocket fd(::accept(state_->listening, reinterpret_cast<sockaddr*>(address), &length));
    if (!fd.valid()) {
        const int code = WSAGetLastError();
        if (code == WSAEINTR || code == WSAECONNRESET) return AcceptResult::kAgain;
        // There is no spare handle to give up here, so the connection stays queued, unlike the
        // Linux kEndedForWant.
        if (code == WSAEMFILE || code == WSAENOBUFS) return AcceptResult::kLeftForWant;
        if (code != WSAEWOULDBLOCK) *error = SocketError("accept", code);
        return AcceptResult::kNoMore;
    }
    if (!NonBlocking(fd.get())) return AcceptResult::kAgain;
    *connection = Socket(fd.release());
    return AcceptResult::kAccepted;
}

// Adding a socket twice changes nothing; the next Wait includes it.
bool Poller::Watch(socket_t connection, std::string*) {
    state_->watched.insert(connection);
    return true;
}

// Call it before the socket is closed: a dead handle left in the set would come back from WSAPoll
// with POLLNVAL and be listed as ready each time.
void Poller::Unwatch(socket_t connection) {
    state_->watched.erase(connection);
}

bool Poller::Wait(int timeout_ms, Ready* ready, std::string* error) {
    State& s = *state_;
    ready->listening = false;
    ready->woken = false;
    ready->connections.clear();
    s.items.clear();
    // The order is fixed: index 0 is the listening socket, 1 the wake socket, and connections
    // start at 2. With two watched there are four items, the connections at 2 and 3.
    s.items.push_back({s.listening, POLLRDNORM, 0});
    s.items.push_back({s.wake.get(), POLLRDNORM, 0});
    for (SOCKET fd : s.watched) s.items.push_back({fd, POLLRDNORM, 0});
    const int n = ::WSAPoll(s.items.data(), static_cast<ULONG>(s.items.size()), timeout_ms);
    if (n < 0) {
        *error = SocketError("WSAPoll");
        return false;
    }
    if (n > 0) {
        // Any revents bit counts, hang-ups and errors included, so that the caller finds a dead
        // connection when it reads.
        for (std::size_t i = 2; i < s.items.size(); ++i)
            if (s.items[i].revents != 0) ready->connections.push_back(s.items[i].fd);
        ready->woken = s.items[1].revents != 0;
        ready->listening = s.items[0].revents != 0;
    }
    return true;
}

// The datagram goes to the sending socket itself and keeps it readable until TakeWake. If the
// buffer is full, earlier datagrams already wait there, so a failed send is ignored.
void Poller::Wake() {
    (void)::send(state_->wake.get(), "w", 1, 0);
}

void Poller::TakeWake() {
    char drained[64];
    // Each recv takes one datagram: after three wakes, three calls succeed and the fourth ends the
    // loop. This needs the socket to be non-blocking, or that last call would hang.
    while (::recv(state_->wake.get(), drained, sizeof drained, 0) > 0) {
    }
}

}  // namespace tavik::hub::listener_io
