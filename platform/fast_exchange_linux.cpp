// The fast exchange on Linux. The doorbell is a datagram socket bound to "TavikDoorbell<card>" in
// this user's private directory (private_dir_linux.h), so no other user can take its name or
// reach it. The server still asks for the sender's credentials with every datagram and counts
// only rings of its own user; a ring carries no data, and whatever a datagram does carry is
// dropped unread. A server the library starts also gets a bell of its own, an eventfd it inherits
// (server_start.h): one write rings it, with no buffer to fill and no name to reach it by, so the
// library rings that instead. The answer signal is a futex on CommandWord in the shared mapping
// (not a private one: the waiter is another process).
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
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
#include "owned_fd.h"
#include "private_dir_linux.h"
#include "server_start.h"

namespace tavik {
namespace {

// Rings taken in one go. A sender of our own user that keeps the queue full cannot hold the
// loop: the rest are taken on its next turn, after the timer and the device notifications.
constexpr int kRingsPerTake = 256;

// The doorbell's address in `directory`, with `suffix` after the card; 0 when it does not fit.
socklen_t DoorbellAddress(const char* directory, int card, const char* suffix,
                          sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    const int n = std::snprintf(address->sun_path, sizeof address->sun_path, "%s/TavikDoorbell%d%s",
                                directory, card, suffix);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof address->sun_path) return 0;
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n) + 1);
}

// The private directory's path; false when there is none (the doorbell is then not used, and
// commands are taken on the tick).
bool PrivatePath(bool create, char* path, std::size_t size) {
    return OwnedFd(OpenPrivateDir(create, nullptr, path, size)).valid();
}

// The address a client rings, kept per card so a ring needs no formatting, and whether its
// socket is connected to it (a connected ring skips the path lookup of every send).
sockaddr_un g_address[10];
socklen_t g_address_length[10] = {};
bool g_connected[10] = {};

bool Connect(int fd, int card) {
    g_connected[card] = ::connect(fd, reinterpret_cast<const sockaddr*>(&g_address[card]),
                                  g_address_length[card]) == 0;
    return g_connected[card];
}

// Whether a datagram taken from the doorbell is a ring of this user. Descriptors sent along are
// closed at once: they are no ring.
bool OwnRing(msghdr& message) {
    bool own = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t k = 0; k < count; ++k) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
                OwnedFd(fd).reset();
            }
            continue;
        }
        if (c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len < CMSG_LEN(sizeof(ucred))) continue;
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        // The user cannot change while the process runs: asked once.
        static const uid_t kOwn = getuid();
        if (credentials.uid == kOwn) own = true;
    }
    return own;
}

}  // namespace

bool ExchangeClient::Open(int card) {
    Close();
    if (card < 0 || card > 9) return false;
    char directory[sizeof g_address[0].sun_path];
    if (!PrivatePath(true, directory, sizeof directory)) return false;
    g_address_length[card] = DoorbellAddress(directory, card, "", &g_address[card]);
    if (g_address_length[card] == 0) return false;
    const int fd = AboveStdio(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd < 0) return false;
    card_ = card;
    ring_ = fd;
    g_connected[card] = false;
    return true;
}

void ExchangeClient::Close() {
    CloseStored(ring_);
    CloseStored(bell_);
    card_ = -1;
}

void ExchangeClient::DropBell() {
    CloseStored(bell_);
}

std::intptr_t ExchangeClient::NewBell() {
    CloseStored(bell_);
    if (card_ == -1) return -1;
    // Above the numbers the server is handed descriptors at, so that handing it over clears its
    // close-on-exec flag in the server alone.
    const OwnedFd bell(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!bell.valid()) return -1;
    bell_ = ::fcntl(bell.get(), F_DUPFD_CLOEXEC, kBellDescriptor + 1);
    return bell_;
}

void ExchangeClient::Ring() {
    if (bell_ != -1) {
        const std::uint64_t one = 1;
        // Only a counter at its very top refuses (EAGAIN), and that server is woken already.
        if (::write(static_cast<int>(bell_), &one, sizeof one) == sizeof one || errno == EAGAIN)
            return;
    }
    if (ring_ == -1) return;
    const int fd = static_cast<int>(ring_);
    // Not connected: no server has listened yet (it is served on its tick).
    if (!g_connected[card_] && !Connect(fd, card_)) return;
    constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
    if (::send(fd, "", 0, kFlags) == 0 || (errno != ECONNREFUSED && errno != ENOTCONN)) return;
    // The server we reached has ended; a newer one listens under the same name, if any. EAGAIN:
    // rings are already queued, so the server wakes anyway.
    if (Connect(fd, card_)) (void)::send(fd, "", 0, kFlags);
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
    char directory[sizeof(sockaddr_un{}.sun_path)];
    if (!PrivatePath(true, directory, sizeof directory)) return false;
    // Bound under a name of this process first, then renamed over the doorbell's name in one
    // step: that replaces the socket a server that ended left behind, or the one of a server that
    // this one replaces and that is still ending.
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%ld", static_cast<long>(getpid()));
    sockaddr_un bound;
    sockaddr_un doorbell;
    const socklen_t length = DoorbellAddress(directory, card, suffix, &bound);
    if (length == 0 || DoorbellAddress(directory, card, "", &doorbell) == 0) return false;
    OwnedFd fd(AboveStdio(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
    if (!fd.valid()) return false;
    const int on = 1;
    (void)::unlink(bound.sun_path);  // left by an earlier process of the same id
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), length) != 0) {
        return false;
    }
    if (::rename(bound.sun_path, doorbell.sun_path) != 0) {
        (void)::unlink(bound.sun_path);
        return false;
    }
    ring_ = fd.release();
    return true;
}

void ExchangeServer::Close() {
    CloseStored(ring_);
}

bool ExchangeServer::TakeRings() {
    if (ring_ == -1) return false;
    // Taken in batches, one system call for all that are queued (a datagram per ring); the
    // batch's buffers live on the stack, a few hundred bytes.
    constexpr int kBatch = 16;
    char data[kBatch][1];
    iovec iov[kBatch];
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(ucred))];
    mmsghdr messages[kBatch];
    bool rung = false;
    for (int taken = 0; taken < kRingsPerTake;) {
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = iovec{data[i], sizeof data[i]};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = control[i];
            messages[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        const int n = ::recvmmsg(static_cast<int>(ring_), messages, kBatch,
                                 MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // EAGAIN: empty; anything else: nothing more to take now
        }
        for (int i = 0; i < n; ++i) rung = OwnRing(messages[i].msg_hdr) || rung;
        taken += n;
        if (n < kBatch) break;  // the queue is empty now
    }
    return rung;
}

void ExchangeServer::Answered(std::int32_t* command_word) {
    // A failed wake costs the waiter at most one bounded wait; there is nothing else to do.
    (void)::syscall(SYS_futex, command_word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace tavik
