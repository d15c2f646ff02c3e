// What the listener (listener.cpp) needs of the platform: its sockets' reads and writes, which
// never wait, a bounded wait on one socket, and the poller, which waits on the listening socket,
// a wake-up and every connection waiting for its request head at once. One implementation file
// per platform. Sockets are httplib's socket_t, and the calls both platforms share (addresses,
// socket options) come through httplib's header.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavik::hub::listener_io {

void Close(socket_t socket);
// Both ways: an answer in progress on it ends.
void ShutDown(socket_t socket);
// The socket behind a number the portable code keeps (-1 is none).
socket_t FromNumber(int number);

// A socket with one owner, closed when the owner lets it go.
class Socket {
  public:
    Socket() = default;
    explicit Socket(socket_t socket) : socket_(socket) {}
    Socket(Socket&& other) noexcept : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            if (valid()) Close(socket_);
            socket_ = std::exchange(other.socket_, INVALID_SOCKET);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (valid()) Close(socket_);
    }

    socket_t get() const { return socket_; }
    bool valid() const { return socket_ != INVALID_SOCKET; }

  private:
    socket_t socket_ = INVALID_SOCKET;
};

enum class Direction { kRead, kWrite };
// True when the socket became ready (or failed, or the peer hung up) within `timeout_ms`.
bool WaitFor(socket_t socket, Direction direction, int timeout_ms);

// What Receive and Send return besides a count: nothing can move without waiting.
constexpr ssize_t kWouldBlock = -2;
// Bytes moved, 0 (Receive) when the peer ended, kWouldBlock, or -1 when the socket failed.
ssize_t Receive(socket_t socket, char* data, std::size_t size);
ssize_t Send(socket_t socket, const char* data, std::size_t size);

// Why a connection could not be taken on, for the log ("for want of a descriptor").
extern const char kNoSocketText[];

enum class AcceptResult {
    kAccepted,
    kAgain,         // nothing taken; the next may be, at once
    kEndedForWant,  // one was taken and ended at once for want of a socket; the next may come
    kLeftForWant,   // none can be taken for want of a socket; it stays queued
    kNoMore,        // none waits, or accepting failed (`error` says why)
};

// What one wait found ready.
struct Ready {
    bool listening = false;
    bool woken = false;
    std::vector<socket_t> connections;
};

class Poller {
  public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Makes `listening` (which the caller keeps) non-blocking and sets up the wake-up.
    bool Start(socket_t listening, std::string* error);
    // One connection, non-blocking, and its peer's address.
    AcceptResult Accept(Socket* connection, sockaddr_storage* address, std::string* error);
    // Connections waiting for a request head, polled until Unwatch.
    bool Watch(socket_t connection, std::string* error);
    void Unwatch(socket_t connection);
    // Waits at most `timeout_ms`; false (with nothing ready) when the wait failed.
    bool Wait(int timeout_ms, Ready* ready, std::string* error);
    // From any thread: the wait (or the next one) returns with `woken`.
    void Wake();
    // Empties the wake-up after a wait returned with `woken`.
    void TakeWake();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavik::hub::listener_io
