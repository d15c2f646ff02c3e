// The listening sockets on Linux: a TCP port that no other socket may share, and the Unix
// socket in a directory of the user's own.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http_server.h"
#include "http_sockets.h"
#include "owned_fd.h"
#include "owner_only_linux.h"

namespace tavik::hub {
namespace {

constexpr int kBacklog = 512;

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The socket's directory must be the user's own and closed to others: then nobody else can
// reach the socket, nor swap it.
bool DirectoryPrivate(const std::string& path, std::string* error) {
    const std::size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::optional<bool> owner_only = OwnerOnlyDirectory(dir.c_str());
    if (!owner_only && errno != ELOOP && errno != ENOTDIR) {
        *error = Errno("socket directory " + dir);
        return false;
    }
    if (!owner_only.value_or(false)) {
        *error = "socket directory " + dir + " must be the user's own with mode 0700";
        return false;
    }
    return true;
}

}  // namespace

bool SocketsStarted(std::string*) {
    return true;
}

std::string ResolveError(const std::string& what, int code) {
    return what + ": " + ::gai_strerror(code);
}

int ListenAt(const addrinfo& address, std::string* why) {
    OwnedFd fd(
        ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
    if (!fd.valid()) {
        *why = std::strerror(errno);
        return -1;
    }
    // SO_REUSEADDR only lets a restarted hub bind past connections in TIME_WAIT; the port is
    // never shared (no SO_REUSEPORT), so a second listener on it fails to bind.
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd.get(), address.ai_addr, address.ai_addrlen) != 0 ||
        ::listen(fd.get(), kBacklog) != 0) {
        *why = errno == EADDRINUSE
                   ? "the port is in use (another hub, or a program of any account, holds it)"
                   : std::strerror(errno);
        return -1;
    }
    return fd.release();
}

int ListenUnixSocket(const std::string& path, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        *error = "socket path too long: " + path;
        return -1;
    }
    if (!DirectoryPrivate(path, error)) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        *error = Errno("socket");
        return -1;
    }
    // A socket left by a hub that ended is replaced; one that answers belongs to a running hub.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            *error = path + " exists and is not a socket";
            return -1;
        }
        OwnedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const bool answers =
            probe.valid() && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address),
                                       sizeof address) == 0;
        probe.reset();
        if (answers) {
            *error = "another hub already listens on " + path;
            return -1;
        }
        if (::unlink(path.c_str()) != 0) {
            *error = Errno("removing the stale socket " + path);
            return -1;
        }
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = Errno("bind " + path);
        return -1;
    }
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), kBacklog) != 0) {
        *error = Errno("listen " + path);
        ::unlink(path.c_str());
        return -1;
    }
    return fd.release();
}

long SendWithoutWait(socket_t socket, const char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void RemoveSocketFile(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) (void)::unlink(path.c_str());
}

}  // namespace tavik::hub
