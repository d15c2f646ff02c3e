// The MQTT adapter on Windows: WSAPoll over the broker's socket and a loopback datagram that
// wakes it. The client library is built here without TLS, as Debian has no MinGW build of
// OpenSSL to give it, and it has no unix sockets on Windows: those URLs are refused with why.
#include <winsock2.h>
// After winsock2.h, which it needs.
#include <windows.h>

#include "mqtt_platform.h"
#include "owned_socket_win.h"
#include "text_win.h"

namespace tavik::hub::mqtt_platform {

std::optional<std::string> SchemeRefused(const std::string& scheme) {
    if (scheme == "mqtts://") {
        return "mqtts:// is not available in the Windows build of tavik-hub: its MQTT client is "
               "built without TLS (there is no OpenSSL to build it with); use mqtt:// on a "
               "trusted network, or a TLS tunnel to the broker";
    }
    if (scheme == "unix:") {
        return "unix: broker URLs are not available in the Windows build of tavik-hub (its MQTT "
               "client has no unix sockets there); use mqtt://host:port";
    }
    return std::nullopt;
}

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return {};
    return Narrow(std::wstring(name, size));
}

// Never reached: only an mqtts:// URL takes TLS files, and it is refused before.
std::optional<std::string> CheckFile(const std::string& path, bool) {
    return "cannot use " + path + ": this build has no TLS";
}

struct Waiter::State {
    OwnedSocket wake;
};

Waiter::Waiter() : state_(std::make_unique<State>()) {}
Waiter::~Waiter() = default;

std::optional<std::string> Waiter::Open() {
    std::string error;
    if (!MakeWakeSocket(&state_->wake, &error)) return error;
    return std::nullopt;
}

void Waiter::Wake() {
    // A wake-up that cannot be sent finds the buffer full of others.
    if (state_->wake.valid()) (void)::send(state_->wake.get(), "w", 1, 0);
}

bool Waiter::Wait(int socket, bool want_write, int timeout_ms, Ready* ready, std::string* error) {
    *ready = Ready{};
    WSAPOLLFD items[2] = {{state_->wake.get(), POLLRDNORM, 0}, {FromNumber(socket), 0, 0}};
    const ULONG count = socket >= 0 ? 2 : 1;
    items[1].events = static_cast<short>(POLLRDNORM | (want_write ? POLLWRNORM : 0));
    const int n = ::WSAPoll(items, count, timeout_ms);
    if (n < 0) {
        *error = SocketError("WSAPoll");
        return false;
    }
    if (n == 0) return true;
    if (items[0].revents != 0) {
        ready->woken = true;
        char drain[64];
        while (::recv(state_->wake.get(), drain, sizeof drain, 0) > 0) {
        }
    }
    if (count == 2) {
        ready->readable = (items[1].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
        ready->writable = (items[1].revents & POLLWRNORM) != 0;
    }
    return true;
}

bool Waiter::Readable(int socket) {
    WSAPOLLFD item = {FromNumber(socket), POLLRDNORM, 0};
    return socket >= 0 && ::WSAPoll(&item, 1, 0) > 0;
}

bool Waiter::Writable(int socket, int timeout_ms) {
    WSAPOLLFD item = {FromNumber(socket), POLLWRNORM, 0};
    return socket >= 0 && ::WSAPoll(&item, 1, timeout_ms) > 0;
}

}  // namespace tavik::hub::mqtt_platform
