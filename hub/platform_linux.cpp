#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "owned_fd.h"
#include "platform.h"

namespace tavik::hub {
namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

std::string Home() {
    std::string home = Env("HOME");
    return home.empty() ? "/" : home;
}

}  // namespace

std::string RuntimeDir() {
    return Env("XDG_RUNTIME_DIR");
}

std::string ConfigDir() {
    std::string base = Env("XDG_CONFIG_HOME");
    if (base.empty()) base = Home() + "/.config";
    return base + "/tavik";
}

std::string DataDir() {
    std::string base = Env("XDG_DATA_HOME");
    if (base.empty()) base = Home() + "/.local/share";
    return base + "/tavik";
}

bool MakePrivateDirectory(const std::string& path, std::string* error) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        const mode_t mode = pos == path.size() ? 0700 : 0755;
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            *error = Errno("cannot create " + part);
            return false;
        }
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = path + " is not a directory";
        return false;
    }
    return true;
}

bool ReadSecretFile(const std::string& path, std::string* out, std::string* error) {
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        *error = Errno("cannot read " + path);
        return false;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0) {
        *error = path + " must be a file of the user's own that others cannot read (mode 0600)";
        return false;
    }
    out->clear();
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = Errno("cannot read " + path);
            return false;
        }
        if (n == 0) break;
        out->append(buffer, static_cast<std::size_t>(n));
        if (out->size() > 4096) {
            *error = path + " is too long for a token";
            return false;
        }
    }
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r' || out->back() == ' '))
        out->pop_back();
    return true;
}

bool WriteSecretFile(const std::string& path, const std::string& content, std::string* error) {
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        *error = Errno("cannot create " + path);
        return false;
    }
    const std::string text = content + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = Errno("cannot write " + path);
            fd.reset();
            ::unlink(path.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Written data can still fail to reach the file at its close, so this close is checked.
    if (::close(fd.release()) != 0) {
        *error = Errno("cannot write " + path);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

namespace {
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A client that goes away mid-answer must not end the hub.
    signal(SIGPIPE, SIG_IGN);
}

int WaitForStopSignal() {
    const sigset_t set = StopSignals();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    return signal_number;
}

}  // namespace tavik::hub
