// The fast exchange on Linux. The doorbell is a datagram socket bound in the abstract namespace
// to a name carrying the user id and the card ("TavikDoorbell-<uid>-<card>"). The abstract
// namespace has no permissions, so the server asks for the sender's credentials with every
// datagram and counts only rings of its own user; a ring carries no data, and whatever a
// datagram does carry is dropped unread. The answer signal is a futex on CommandWord in the
// shared mapping (not a private one: the waiter is another process).
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "fast_exchange.h"

namespace tavik {
namespace {

// Rings taken in one go. A sender of our own user that keeps the queue full cannot hold the
// loop: the rest are taken on its next turn, after the timer and the device notifications.
constexpr int kRingsPerTake = 256;

socklen_t DoorbellAddress(int card, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace.
    const int n = std::snprintf(address->sun_path + 1, sizeof address->sun_path - 1,
                                "TavikDoorbell-%u-%d", static_cast<unsigned>(getuid()), card);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
}

void CloseFd(std::intptr_t& fd) {
    if (fd != -1) {
        (void)::close(static_cast<int>(fd));
        fd = -1;
    }
}

// The address a client rings, kept per card so a ring needs no formatting.
sockaddr_un g_address[10];
socklen_t g_address_length[10] = {};

}  // namespace

bool ExchangeClient::Open(int card) {
    Close();
    if (card < 0 || card > 9) return false;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    g_address_length[card] = DoorbellAddress(card, &g_address[card]);
    card_ = card;
    ring_ = fd;
    return true;
}

void ExchangeClient::Close() {
    CloseFd(ring_);
    card_ = -1;
}

void ExchangeClient::Ring() {
    if (ring_ == -1) return;
    // ECONNREFUSED: no server listens (it is served on its tick); EAGAIN: rings are already
    // queued, so the server wakes anyway. Neither needs anything from us.
    (void)::sendto(static_cast<int>(ring_), "", 0, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&g_address[card_]), g_address_length[card_]);
}

void ExchangeClient::WaitForAnswer(std::int32_t* command_word, std::int32_t seen, int timeout_us) {
    if (timeout_us < 1) timeout_us = 1;
    if (timeout_us > 1000) timeout_us = 1000;
    timespec bound{0, static_cast<long>(timeout_us) * 1000L};
    // Returns at once when the word no longer holds `seen` (EAGAIN); EINTR and ETIMEDOUT just
    // end this wait, and the caller looks at the word again.
    (void)::syscall(SYS_futex, command_word, FUTEX_WAIT, seen, &bound, nullptr, 0);
}

bool ExchangeServer::Prepare(int card) {
    card_ = card;
    return true;
}

bool ExchangeServer::Listen(int card) {
    Close();
    card_ = card;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    sockaddr_un address;
    const socklen_t length = DoorbellAddress(card, &address);
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        (void)::close(fd);
        return false;
    }
    ring_ = fd;
    return true;
}

void ExchangeServer::Close() {
    CloseFd(ring_);
}

bool ExchangeServer::TakeRings() {
    if (ring_ == -1) return false;
    const uid_t own = getuid();
    bool rung = false;
    for (int i = 0; i < kRingsPerTake; ++i) {
        char data[1];
        iovec iov{data, sizeof data};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n =
            ::recvmsg(static_cast<int>(ring_), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // EAGAIN: empty; anything else: nothing more to take now
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            if (c->cmsg_type == SCM_RIGHTS) {
                // Descriptors are no ring; any that fit into the buffer are closed at once.
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t k = 0; k < count; ++k) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
                    (void)::close(fd);
                }
                continue;
            }
            if (c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len < CMSG_LEN(sizeof(ucred))) continue;
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            if (credentials.uid == own) rung = true;
        }
    }
    return rung;
}

void ExchangeServer::Answered(std::int32_t* command_word) {
    // A failed wake costs the waiter at most one bounded wait; there is nothing else to do.
    (void)::syscall(SYS_futex, command_word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace tavik
