// The listening sockets on Windows: a TCP port that no other socket may share (exclusive address
// use, so neither a second hub nor another account can bind it beside us), and the hub's local
// socket (AF_UNIX) in its owner-only folder.
#include "http_server.h"
#include "http_sockets.h"
// After httplib (through http_server.h), which brings Winsock in first.
#include <aclapi.h>
#include <afunix.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "owned_socket_win.h"
#include "text_win.h"

namespace tavik::hub {
namespace {

constexpr int kBacklog = 512;

std::string Directory(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The socket's folder must be the user's own: the hub makes it with a descriptor that lets only
// its owner in, so nobody else can reach the socket or swap it.
bool DirectoryOwned(const std::string& path, std::string* error) {
    const std::string dir = Directory(path);
    const DWORD attributes = GetFileAttributesW(Wide(dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *error = "socket directory " + dir + " does not exist";
        return false;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    bool mine = false;
    if (GetNamedSecurityInfoW(Wide(dir).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            char buffer[256];
            DWORD size = sizeof buffer;
            if (GetTokenInformation(token, TokenUser, buffer, size, &size))
                mine = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != 0;
            CloseHandle(token);
        }
        LocalFree(descriptor);
    }
    if (!mine) *error = "socket directory " + dir + " must be the user's own";
    return mine;
}

}  // namespace

std::string SocketError(const std::string& what, int code) {
    return ErrorText(what, static_cast<DWORD>(code));
}

bool SocketsReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        WSADATA data{};
        ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ready;
}

bool MakeWakeSocket(OwnedSocket* out, std::string* error) {
    if (!SocketsReady()) {
        *error = "cannot start Winsock";
        return false;
    }
    OwnedSocket socket(
        WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    u_long on = 1;
    if (!socket.valid() ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::ioctlsocket(socket.get(), FIONBIO, &on) != 0) {
        *error = SocketError("cannot set up a wake-up socket");
        return false;
    }
    *out = std::move(socket);
    return true;
}

bool SocketsStarted(std::string* error) {
    if (SocketsReady()) return true;
    *error = "cannot start Winsock";
    return false;
}

std::string ResolveError(const std::string& what, int code) {
    return SocketError(what, code);
}

int ListenAt(const addrinfo& address, std::string* why) {
    OwnedSocket socket(WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol,
                                  nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!socket.valid()) {
        *why = SocketError("socket");
        return -1;
    }
    // Without it Windows lets another socket bind the same port with SO_REUSEADDR and take over
    // connections; with it a second listener on the port fails to bind.
    const BOOL one = TRUE;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&one), sizeof one) != 0 ||
        ::bind(socket.get(), address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0 ||
        ::listen(socket.get(), kBacklog) != 0) {
        const int code = WSAGetLastError();
        *why = code == WSAEADDRINUSE || code == WSAEACCES
                   ? "the port is in use (another hub, or a program of any account, holds it)"
                   : SocketError("bind", code);
        return -1;
    }
    return SocketNumber(socket.release());
}

int ListenUnixSocket(const std::string& path, std::string* error) {
    if (!SocketsStarted(error)) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        *error = "socket path too long: " + path;
        return -1;
    }
    if (!DirectoryOwned(path, error)) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    OwnedSocket socket(WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (!socket.valid()) {
        const int code = WSAGetLastError();
        *error = code == WSAEAFNOSUPPORT
                     ? "this system has no local (AF_UNIX) sockets, which Windows has from "
                       "Windows 10 1803 on: give --no-socket to serve TCP alone"
                     : SocketError("socket", code);
        return -1;
    }
    // A socket left by a hub that ended is replaced; one that answers belongs to a running hub.
    if (GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
        OwnedSocket probe(
            WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
        const bool answers =
            probe.valid() && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address),
                                       sizeof address) == 0;
        probe.reset();
        if (answers) {
            *error = "another hub already listens on " + path;
            return -1;
        }
        if (!DeleteFileW(Wide(path).c_str())) {
            *error = "cannot remove the stale socket " + path;
            return -1;
        }
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = SocketError("bind " + path);
        return -1;
    }
    if (::listen(socket.get(), kBacklog) != 0) {
        *error = SocketError("listen " + path);
        DeleteFileW(Wide(path).c_str());
        return -1;
    }
    return SocketNumber(socket.release());
}

void RemoveSocketFile(const std::string& path) {
    DeleteFileW(Wide(path).c_str());
}

long SendWithoutWait(socket_t socket, const char* data, std::size_t size) {
    // The listener's sockets do not block (listener_win.cpp).
    const int n = ::send(socket, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (n >= 0) return n;
    const int code = WSAGetLastError();
    return code == WSAEWOULDBLOCK || code == WSAEINTR ? 0 : -1;
}

}  // namespace tavik::hub
