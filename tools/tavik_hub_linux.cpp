// The hub client on POSIX: the connection is the hub's owner-only Unix socket, one request per
// connection, every wait bounded.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "owned_fd.h"
#include "tavik_hub_http.h"

namespace tavik::hubclient {
namespace {

std::string SocketPath() {
    // A variable that is set but empty counts as not set, here and for XDG_RUNTIME_DIR below.
    if (const char* path = std::getenv("TAVIK_HUB_SOCKET"); path != nullptr && *path != '\0')
        return path;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return "";
    return std::string(runtime) + "/tavik-hub.sock";
}

}  // namespace

struct Connection::Impl {
    OwnedFd fd;
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {}
// Defaulted here and not in the header, because unique_ptr can only delete Impl where the type is
// complete.
Connection::~Connection() = default;

// HTTP/1.1 requires a Host line, but the socket's path has already chosen the hub. No token is
// sent on this connection.
std::string Connection::Headers() const {
    return "Host: localhost\r\n";
}

bool Connection::Connect(std::string* error) {
    const std::string path = SocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, since the terminating zero copied below
    // needs the last byte.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        *error = "no hub socket (XDG_RUNTIME_DIR is not set)";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    OwnedFd& fd = impl_->fd;
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = "no hub answers on " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Connection::Send(const std::string& data, std::string* error) {
    std::size_t done = 0;
    while (done < data.size()) {
        // send may take only part of the data: if 4096 of 9000 bytes go out, the next round sends
        // the remaining 4904. MSG_NOSIGNAL turns a connection closed by the hub into an EPIPE
        // error instead of a SIGPIPE.
        const ssize_t n =
            ::send(impl_->fd.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string("cannot write to the hub: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Does one wait and one read, adding at most 4096 bytes, so callers loop until they have what they
// need. A signal restarts the wait with the full timeout; Follow therefore passes a short one and
// tests for a stop in between.
bool Connection::Fill(int timeout_ms, std::string* error) {
    pollfd item{impl_->fd.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&item, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        *error = kNoAnswerInTime;
        return false;
    }
    char chunk[4096];
    // A closed connection also ends the poll, and recv then returns 0. Bytes received before the
    // close are delivered first.
    ssize_t n;
    do {
        n = ::recv(impl_->fd.get(), chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        *error = n == 0 ? "the hub closed the connection" : std::strerror(errno);
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Connecting is the whole test and no request is sent. A socket file left behind with nobody
// listening refuses the connection and so gives false.
bool Available() {
    std::string ignored;
    Connection connection;
    return connection.Connect(&ignored);
}

bool PanelLink(std::string* link, std::string* error) {
    int status = 0;
    nlohmann::json reply;
    if (!Call("GET", "/api/hub", "", &status, &reply, error)) return false;
    const auto url = reply.find("url");
    const auto token = reply.find("token");
    // find gives end() when the key is missing or the reply is not an object, and the type checks
    // keep get() below from throwing.
    if (url == reply.end() || !url->is_string() || token == reply.end() || !token->is_string()) {
        *error = "the hub did not tell its address (is it older than this tavik?)";
        return false;
    }
    // The token is hexadecimal, so it needs no escaping in the query.
    *link = url->get<std::string>() + "?token=" + token->get<std::string>();
    return true;
}

bool ShowInBrowser(const std::string& link, std::string* error) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Either an X11 or a Wayland display is enough.
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        *error = "no display to open a browser on";
        return false;
    }
    const std::string socket = SocketPath();
    const std::size_t slash = socket.rfind('/');
    if (slash == std::string::npos) {
        *error = "no runtime directory for the page that opens the panel";
        return false;
    }
    // The page lies beside the socket, whichever variable named it: /run/user/1000/tavik-hub.sock
    // gives /run/user/1000/tavik-panel.html.
    const std::string page = socket.substr(0, slash) + "/tavik-panel.html";
    (void)::unlink(page.c_str());
    // The unlink above removes the page of an earlier run, which O_EXCL would otherwise refuse to
    // open. Mode 0600 lets only the owner read the page, as the link in it carries the token.
    OwnedFd fd(::open(page.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    const std::string html = "<!doctype html><meta http-equiv=\"refresh\" content=\"0;url=" + link +
                             "\"><title>Tavik hub</title><a href=\"" + link +
                             "\">Open the Tavik hub's panel</a>\n";
    if (!fd.valid() ||
        ::write(fd.get(), html.data(), html.size()) != static_cast<ssize_t>(html.size())) {
        *error = "cannot write " + page + ": " + std::strerror(errno);
        return false;
    }
    // The page is complete and closed before the browser is told to load it.
    fd.reset();
    const std::string target = "file://" + page;
    char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()),
                          nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so `spawned` and not errno goes to strerror.
    // The child gets this environment, and with it the display found above.
    const int spawned = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (spawned != 0) {
        *error = std::string("cannot start xdg-open: ") + std::strerror(spawned);
        return false;
    }
    // Not waited for: a browser may run as long as it likes; tavik ends right after.
    return true;
}

}  // namespace tavik::hubclient
