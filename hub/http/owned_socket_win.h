// A Winsock socket with one owner, closed when the owner lets it go (the twin of OwnedFd, as
// sockets are not file descriptors on Windows). Its number is handed to the portable code as an
// int: socket handles fit in 32 bits, as they are shared with 32-bit processes.
#pragma once

#include <winsock2.h>

#include <string>
#include <utility>

namespace tavik::hub {

class OwnedSocket {
  public:
    OwnedSocket() = default;
    explicit OwnedSocket(SOCKET socket) : socket_(socket) {}
    OwnedSocket(OwnedSocket&& other) noexcept : socket_(other.release()) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    ~OwnedSocket() { reset(); }

    SOCKET get() const { return socket_; }
    bool valid() const { return socket_ != INVALID_SOCKET; }
    SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }
    void reset(SOCKET socket = INVALID_SOCKET) {
        const SOCKET old = std::exchange(socket_, socket);
        if (old != INVALID_SOCKET) (void)::closesocket(old);
    }

  private:
    SOCKET socket_ = INVALID_SOCKET;
};

inline int SocketNumber(SOCKET socket) {
    return socket == INVALID_SOCKET ? -1 : static_cast<int>(socket);
}
inline SOCKET FromNumber(int number) {
    return number < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned>(number));
}

// Winsock's error as text.
std::string SocketError(const std::string& what, int code = WSAGetLastError());
// Starts Winsock once for the process; false when it cannot be.
bool SocketsReady();
// A wake-up for WSAPoll, which waits on sockets alone: a non-blocking datagram socket on
// loopback connected to itself, so that it takes datagrams from itself alone. False with `error`
// set when it cannot be made.
bool MakeWakeSocket(OwnedSocket* out, std::string* error);

}  // namespace tavik::hub
