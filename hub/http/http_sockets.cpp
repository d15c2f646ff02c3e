// The listening TCP socket: the host's addresses tried in turn, each bound as the platform binds
// (http_sockets_<platform>.cpp).
#include "http_sockets.h"

#include "http_server.h"

namespace tavik::hub {

int ListenTcpSocket(const std::string& host, int port, std::string* error) {
    if (!SocketsStarted(error)) return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name is looked up.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) {
        *error = ResolveError("cannot listen on " + host, resolved);
        return -1;
    }
    // Stays as it is if the list is empty; otherwise a failed ListenAt puts its reason here.
    std::string why = "no address";
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int socket = ListenAt(*a, &why);
        if (socket < 0) continue;
        ::freeaddrinfo(found);
        return socket;
    }
    ::freeaddrinfo(found);
    *error = "cannot listen on " + host + " port " + service + ": " + why;
    return -1;
}

}  // namespace tavik::hub
