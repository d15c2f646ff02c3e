// The Unix-socket listener on POSIX. httplib binds TCP only, so the listening socket is made
// here and handed to the server, which accepts and serves on it like on its own.
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http_server.h"
#include "owned_fd.h"

namespace tavik::hub {
namespace {

class UnixSocketServer : public httplib::Server {
  public:
    void Adopt(int fd) { svr_sock_ = fd; }
};

std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The socket's directory must be the user's own and closed to others: then nobody else can
// reach the socket, nor swap it.
bool DirectoryPrivate(const std::string& path, std::string* error) {
    const std::size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        *error = Errno(("socket directory " + dir).c_str());
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        *error = "socket directory " + dir + " must be the user's own with mode 0700";
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<httplib::Server> MakeUnixSocketServer(const std::string& path, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        *error = "socket path too long: " + path;
        return nullptr;
    }
    if (!DirectoryPrivate(path, error)) return nullptr;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        *error = Errno("socket");
        return nullptr;
    }
    // A socket left by a hub that ended is replaced; one that answers belongs to a running hub.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            *error = path + " exists and is not a socket";
            return nullptr;
        }
        OwnedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const bool answers =
            probe.valid() && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address),
                                       sizeof address) == 0;
        probe.reset();
        if (answers) {
            *error = "another hub already listens on " + path;
            return nullptr;
        }
        if (::unlink(path.c_str()) != 0) {
            *error = Errno(("removing the stale socket " + path).c_str());
            return nullptr;
        }
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = Errno(("bind " + path).c_str());
        return nullptr;
    }
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0) {
        *error = Errno(("listen " + path).c_str());
        ::unlink(path.c_str());
        return nullptr;
    }
    auto server = std::make_unique<UnixSocketServer>();
    server->Adopt(fd.release());
    return server;
}

void RemoveSocketFile(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) (void)::unlink(path.c_str());
}

}  // namespace tavik::hub
