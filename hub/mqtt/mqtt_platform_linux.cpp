// The MQTT adapter on Linux: every broker URL, poll over the broker's socket and a pipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "mqtt_platform.h"
#include "owned_fd.h"
#include "owner_only_linux.h"

namespace tavik::hub::mqtt_platform {

std::optional<std::string> SchemeRefused(const std::string&) {
    return std::nullopt;
}

std::string HostName() {
    // Zeroed and offered one byte short, so the name is terminated even if gethostname cuts it
    // off.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

std::optional<std::string> CheckFile(const std::string& path, bool secret) {
    // Followed through symlinks, as the client library will: certificates often live behind one.
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // Opening proves that the file can be read; a directory opens too, hence the test for a
    // regular file.
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return "cannot read " + path;
    if (secret && !OwnerOnly(fd.get(), Entry::File)) {
        return path + " must be a file of the user's own that others cannot read (mode 0600)";
    }
    return std::nullopt;
}

struct Waiter::State {
    OwnedFd read_end;
    OwnedFd write_end;
};

Waiter::Waiter() : state_(std::make_unique<State>()) {}
Waiter::~Waiter() = default;

std::optional<std::string> Waiter::Open() {
    int ends[2];
    // Non-blocking at both ends: Wake must not hang on a full pipe, and the draining loop in Wait
    // ends when the empty pipe makes read fail.
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
        return std::string("cannot make a pipe: ") + std::strerror(errno);
    state_->read_end.reset(ends[0]);
    state_->write_end.reset(ends[1]);
    return std::nullopt;
}

void Waiter::Wake() {
    // Before Open has succeeded there is no pipe, and a wake-up does nothing.
    if (!state_->write_end.valid()) return;
    const char byte = 1;
    // A full pipe already holds a wake-up.
    while (::write(state_->write_end.get(), &byte, 1) < 0 && errno == EINTR) {
    }
}

bool Waiter::Wait(int socket, bool want_write, int timeout_ms, Ready* ready, std::string* error) {
    *ready = Ready{};
    pollfd fds[2] = {{state_->read_end.get(), POLLIN, 0}, {socket, 0, 0}};
    // With no connection only the pipe is watched.
    const nfds_t count = socket >= 0 ? 2 : 1;
    fds[1].events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    const int n = ::poll(fds, count, timeout_ms);
    if (n < 0) {
        // A signal looks like a timeout to the caller: true, with nothing ready.
        if (errno == EINTR) return true;
        *error = std::string("poll: ") + std::strerror(errno);
        return false;
    }
    if (n == 0) return true;
    if ((fds[0].revents & POLLIN) != 0) {
        ready->woken = true;
        char drain[64];
        // Emptied fully, so several wake-ups end in one return; a byte left behind would end the
        // next Wait at once.
        while (::read(state_->read_end.get(), drain, sizeof drain) > 0) {
        }
    }
    if (count == 2) {
        // poll reports errors and hang-ups unasked. Left out here, they would make Wait return at
        // once, again and again, with nothing ready.
        ready->readable = (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        ready->writable = (fds[1].revents & POLLOUT) != 0;
    }
    return true;
}

bool Waiter::Readable(int socket) {
    pollfd item = {socket, POLLIN, 0};
    // The timeout of 0 makes this a look, not a wait; a failed or closed socket counts as readable
    // too.
    return socket >= 0 && ::poll(&item, 1, 0) > 0;
}

bool Waiter::Writable(int socket, int timeout_ms) {
    pollfd item = {socket, POLLOUT, 0};
    // False for a timeout, a failed poll or a negative socket.
    return socket >= 0 && ::poll(&item, 1, timeout_ms) > 0;
}

}  // namespace tavik::hub::mqtt_platform
