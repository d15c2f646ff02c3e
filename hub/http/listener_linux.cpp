// The listener's sockets on Linux: epoll over the connections waiting for a head, an eventfd to
// wake it, and a spare descriptor for when descriptors run out.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "listener_io.h"
#include "owned_fd.h"

namespace tavik::hub::listener_io {
namespace {

// Reads errno, so it must run right after the failing call, before another call can change it.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

extern const char kNoSocketText[] = "for want of a descriptor";

// The temporary OwnedFd takes the number over and closes it. The caller must drop its copy, as the
// system may give the same number to the next connection.
void Close(socket_t socket) {
    OwnedFd(socket).reset();
}

// Ends both directions but keeps the descriptor, so the number can't be reused yet and a thread
// polling it wakes up. Close is still needed.
void ShutDown(socket_t socket) {
    (void)::shutdown(socket, SHUT_RDWR);
}

socket_t FromNumber(int number) {
    return number;
}

bool WaitFor(socket_t socket, Direction direction, int timeout_ms) {
    const short events = direction == Direction::kRead ? POLLIN : POLLOUT;
    pollfd item{socket, events, 0};
    int ready;
    do {
        ready = ::poll(&item, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    // A hang-up or error counts as ready too: the Receive or Send that follows then reports it. A
    // timeout gives false.
    return ready > 0 && (item.revents & (events | POLLHUP | POLLERR)) != 0;
}

// Returns the bytes read, 0 when the peer has finished sending, kWouldBlock when nothing is there
// yet, and -1 when the connection failed.
ssize_t Receive(socket_t socket, char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(socket, data, size, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
    }
}

ssize_t Send(socket_t socket, const char* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would by default end the process. Fewer than `size` bytes may be taken, so the caller
        // sends the rest.
        const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
    }
}

struct Poller::State {
    // Only a number: the poller doesn't close the listening socket.
    socket_t listening = -1;
    OwnedFd epoll;
    OwnedFd wake;
    OwnedFd reserve;  // given up to accept and drop a connection when descriptors run out
    // One Wait reports at most 256 descriptors; others that are ready stay so and come with a
    // later Wait.
    epoll_event events[256];
};

// Constructor and destructor stand below State because unique_ptr needs the complete type to
// delete it.
Poller::Poller() : state_(std::make_unique<State>()) {}
Poller::~Poller() = default;

bool Poller::Start(socket_t listening, std::string* error) {
    State& s = *state_;
    s.listening = listening;
    const int flags = ::fcntl(listening, F_GETFL);
    // Without O_NONBLOCK, an Accept with no connection left would block the thread instead of
    // returning kNoMore.
    if (flags < 0 || ::fcntl(listening, F_SETFL, flags | O_NONBLOCK) != 0) {
        *error = Errno("cannot make the listening socket non-blocking");
        return false;
    }
    s.epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    s.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    s.reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!s.epoll.valid() || !s.wake.valid() || !s.reserve.valid()) {
        *error = Errno("cannot set up the listener");
        return false;
    }
    // No EPOLLET, here or in Watch: a descriptor is reported by each Wait until what made it ready
    // is dealt with.
    for (int fd : {listening, s.wake.get()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            *error = Errno("cannot set up the listener");
            return false;
        }
    }
    return true;
}

AcceptResult Poller::Accept(Socket* connection, sockaddr_storage* address, std::string* error) {
    State& s = *state_;
    socklen_t length = sizeof *address;
    const int fd = ::accept4(s.listening, reinterpret_cast<sockaddr*>(address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        *connection = Socket(fd);
        return AcceptResult::kAccepted;
    }
    // A signal, or a peer that gave up while queued, says nothing about the next connection, so
    // the caller may try again at once.
    if (errno == EINTR || errno == ECONNABORTED) return AcceptResult::kAgain;
    if (errno == EMFILE || errno == ENFILE) {
        // Taken with the spare descriptor and ended at once.
        s.reserve.reset();
        // Left in the queue, the connection would keep the listening socket readable, and Wait
        // would return at once again and again.
        OwnedFd(::accept4(s.listening, nullptr, nullptr, SOCK_CLOEXEC)).reset();
        s.reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        return AcceptResult::kEndedForWant;
    }
    // An empty queue leaves `error` untouched; other failures also end the round, but with a text.
    if (errno != EAGAIN && errno != EWOULDBLOCK) *error = Errno("accept");
    return AcceptResult::kNoMore;
}

bool Poller::Watch(socket_t connection, std::string* error) {
    epoll_event event{};
    // EPOLLRDHUP also reports a peer that closes before it sends anything. Hang-ups and errors are
    // reported without being asked for.
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = connection;
    if (::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, connection, &event) == 0) return true;
    *error = Errno("epoll_ctl");
    return false;
}

void Poller::Unwatch(socket_t connection) {
    (void)::epoll_ctl(state_->epoll.get(), EPOLL_CTL_DEL, connection, nullptr);
}

bool Poller::Wait(int timeout_ms, Ready* ready, std::string* error) {
    State& s = *state_;
    ready->listening = false;
    ready->woken = false;
    ready->connections.clear();
    const int n =
        ::epoll_wait(s.epoll.get(), s.events, static_cast<int>(std::size(s.events)), timeout_ms);
    if (n < 0) {
        // Returns with nothing marked ready, just as after a timeout, so the caller simply goes
        // round again.
        if (errno == EINTR) return true;
        *error = Errno("epoll_wait");
        return false;
    }
    for (int i = 0; i < n; ++i) {
        const int fd = s.events[i].data.fd;
        if (fd == s.listening)
            ready->listening = true;
        else if (fd == s.wake.get())
            ready->woken = true;
        else
            ready->connections.push_back(fd);
    }
    return true;
}

// Adds one to the eventfd's counter. Three calls before a TakeWake leave it at 3, and one read
// brings it back to 0, so wakes merge but aren't lost.
void Poller::Wake() {
    const std::uint64_t one = 1;
    (void)!::write(state_->wake.get(), &one, sizeof one);
}

// Until this runs, the counter stays above zero and each Wait reports `woken`. With no wake
// pending, the non-blocking read just fails.
void Poller::TakeWake() {
    std::uint64_t count = 0;
    (void)!::read(state_->wake.get(), &count, sizeof count);
}

}  // namespace tavik::hub::listener_io
