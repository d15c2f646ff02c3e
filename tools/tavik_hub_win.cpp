// The hub client on Windows: loopback TCP to the address in the hub's owner-only file
// (%LOCALAPPDATA%\Tavik\tavik-hub.json, or $TAVIK_HUB_FILE), with the token from the same file.
// The token is sent only once the peer proved that it holds it (GET /api/hub/proof), on the same
// connection: a program that took the port after the hub ended never sees it.
#include <winsock2.h>
// After winsock2.h, which must come before windows.h.
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "keyed_hash.h"
#include "owned_socket_win.h"
#include "platform.h"
#include "tavik_hub_http.h"

namespace tavik::hubclient {
namespace {

constexpr int kConnectMs = 3000;
// The hub answers the proof at once, without touching a card.
constexpr int kProofMs = 5000;

// What the hub's file says: where it listens and the token.
struct Access {
    std::string file;
    std::string url;
    std::string host;  // as the Host header names it: "127.0.0.1:8080", "[::1]:8080"
    std::string address;
    int port = 0;
    std::string token;
};

std::string AccessFile() {
    if (const char* path = std::getenv("TAVIK_HUB_FILE"); path != nullptr && *path != '\0')
        return path;
    const std::string folder = tavik::hub::ConfigDir();
    return folder.empty() ? std::string() : folder + "/tavik-hub.json";
}

// The file is read only when it is the user's own and no other account's to read or change; the
// address must be loopback.
bool LoadAccess(Access* access, std::string* error) {
    access->file = AccessFile();
    if (access->file.empty()) {
        *error = "no folder for the hub's file";
        return false;
    }
    std::string text;
    if (!tavik::hub::ReadSecretFile(access->file, &text, error)) return false;
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("url") || !parsed["url"].is_string() ||
        !parsed.contains("token") || !parsed["token"].is_string()) {
        *error = access->file + " does not hold the hub's address and token";
        return false;
    }
    access->url = parsed["url"].get<std::string>();
    access->token = parsed["token"].get<std::string>();
    constexpr std::string_view kScheme = "http://";
    const std::string& url = access->url;
    const std::size_t end = url.find('/', kScheme.size());
    if (url.rfind(kScheme, 0) != 0 || end == std::string::npos) {
        *error = access->file + ": the hub's address is not http://HOST:PORT/";
        return false;
    }
    access->host = url.substr(kScheme.size(), end - kScheme.size());
    const std::size_t colon = access->host.rfind(':');
    std::string name = colon == std::string::npos ? "" : access->host.substr(0, colon);
    const std::string port =
        colon == std::string::npos ? std::string() : access->host.substr(colon + 1);
    access->port =
        port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos
            ? 0
            : std::atoi(port.c_str());
    if (name == "[::1]") name = "::1";
    if ((name != "127.0.0.1" && name != "::1") || access->port <= 0 || access->port > 65535) {
        *error = access->file + ": the hub's address " + access->host + " is not on loopback";
        return false;
    }
    access->address = name;
    return true;
}

bool StartSockets() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

std::string SocketFailed(const std::string& what) {
    return what + " (Winsock error " + std::to_string(WSAGetLastError()) + ")";
}

bool Wait(SOCKET socket, short events, int timeout_ms) {
    WSAPOLLFD item{socket, events, 0};
    return ::WSAPoll(&item, 1, timeout_ms) > 0 &&
           (item.revents & (events | POLLHUP | POLLERR)) != 0;
}

}  // namespace

struct Connection::Impl {
    Access access;
    tavik::hub::OwnedSocket socket;
    bool impostor = false;  // something answered on the port without the proof

    bool Open(std::string* error) {
        sockaddr_storage address{};
        int length = 0;
        const int family = access.address == "::1" ? AF_INET6 : AF_INET;
        if (family == AF_INET6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            v6.sin6_port = htons(static_cast<u_short>(access.port));
            length = sizeof v6;
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            v4.sin_port = htons(static_cast<u_short>(access.port));
            length = sizeof v4;
        }
        socket.reset(
            ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
        u_long on = 1;
        if (!socket.valid() || ::ioctlsocket(socket.get(), FIONBIO, &on) != 0) {
            *error = SocketFailed("cannot make a socket");
            return false;
        }
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
            WSAGetLastError() != WSAEWOULDBLOCK) {
            *error = SocketFailed("no hub answers at " + access.host);
            return false;
        }
        int code = 0;
        int size = sizeof code;
        if (!Wait(socket.get(), POLLOUT, kConnectMs) ||
            ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code),
                         &size) != 0 ||
            code != 0) {
            *error = "no hub answers at " + access.host;
            return false;
        }
        return true;
    }
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {}
Connection::~Connection() = default;

std::string Connection::Headers() const {
    return "Host: " + impl_->access.host + "\r\nAuthorization: Bearer " + impl_->access.token +
           "\r\n";
}

bool Connection::Connect(std::string* error) {
    if (!StartSockets()) {
        *error = "Winsock does not start";
        return false;
    }
    if (!LoadAccess(&impl_->access, error) || !impl_->Open(error)) return false;
    // The question is new each time, and the answer is bound to the port in the file.
    const Access& access = impl_->access;
    const std::string nonce = RandomHex(16);
    if (nonce.empty()) {
        *error = "the system gives no random numbers";
        return false;
    }
    const std::string expected = HmacSha256Hex(access.token, HubProofMessage(access.port, nonce));
    Head head;
    std::string text;
    if (expected.empty() ||
        !Send(
            "GET /api/hub/proof?nonce=" + nonce + " HTTP/1.1\r\nHost: " + access.host + "\r\n\r\n",
            error) ||
        !ReadHead(*this, &head, kProofMs, error) || !ReadBody(*this, head, &text, error)) {
        impl_->impostor = !expected.empty();
        if (impl_->impostor)
            *error = "what listens at " + access.host + " did not answer as the hub does (" +
                     *error + ")";
        return false;
    }
    const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
    const bool proved = head.status == 200 && reply.is_object() && reply.contains("proof") &&
                        reply["proof"].is_string() && reply["proof"].get<std::string>() == expected;
    if (!proved) {
        impl_->impostor = true;
        *error = "what listens at " + access.host + " does not prove it is the hub that wrote " +
                 access.file;
        return false;
    }
    return true;
}

bool Connection::Send(const std::string& data, std::string* error) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (!Wait(impl_->socket.get(), POLLOUT, kAnswerMs)) {
            *error = "cannot write to the hub in time";
            return false;
        }
        const int n =
            ::send(impl_->socket.get(), data.data() + done,
                   static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)), 0);
        if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
        if (n <= 0) {
            *error = SocketFailed("cannot write to the hub");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool Connection::Fill(int timeout_ms, std::string* error) {
    if (!Wait(impl_->socket.get(), POLLIN, timeout_ms)) {
        *error = kNoAnswerInTime;
        return false;
    }
    char chunk[4096];
    const int n = ::recv(impl_->socket.get(), chunk, sizeof chunk, 0);
    if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return true;
    if (n <= 0) {
        *error =
            n == 0 ? "the hub closed the connection" : SocketFailed("cannot read from the hub");
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

bool Available() {
    std::string error;
    Connection connection;
    if (connection.Connect(&error)) return true;
    // A stale file or a port another program took: said, as tavik goes on without the hub.
    if (connection.impl().impostor)
        std::fprintf(stderr, "tavik: %s; its token was not sent, and tavik uses the library\n",
                     error.c_str());
    return false;
}

bool PanelLink(std::string* link, std::string* error) {
    Connection connection;
    if (!connection.Connect(error)) return false;
    // The token is hexadecimal, so it needs no escaping in the query.
    *link = connection.impl().access.url + "?token=" + connection.impl().access.token;
    return true;
}

bool ShowInBrowser(const std::string&, std::string* error) {
    // A browser started with the link on its command line would show the token to every
    // account; tavik leaves the opening to the user.
    *error = "tavik does not start a browser on Windows";
    return false;
}

}  // namespace tavik::hubclient
