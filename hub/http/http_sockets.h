// What the portable part of the listening sockets (http_sockets.cpp) needs of the platform's
// (http_sockets_<platform>.cpp). addrinfo and getaddrinfo come through httplib's header.
#pragma once

#include <httplib.h>

#include <string>

namespace tavik::hub {

// Sockets can be made in this process (Winsock started); false with `error` set when not.
bool SocketsStarted(std::string* error);
// "what: the resolver's message for code".
std::string ResolveError(const std::string& what, int code);
// A socket of this address bound to it and listening, never shared with another; -1 with `why`
// set when it cannot be.
int ListenAt(const addrinfo& address, std::string* why);

}  // namespace tavik::hub
