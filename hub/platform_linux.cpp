/*
 * Gives the hub its directories, private files, lock and stop signal through plain POSIX calls.
 * Fallible file operations return false, -1 or no value, and most fill `error` from errno straight
 * after the call that failed. Private files are opened first and judged through the open
 * descriptor, and a replacement is written to a new file beside the old one, then renamed over it.
 * BlockStopSignals has to run before other threads exist, since WaitForStopSignal relies on the
 * mask it sets.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "owned_fd.h"
#include "owner_only_linux.h"
#include "platform.h"

namespace tavik::hub {
namespace {

// An unset variable and an empty one look the same to callers, so both lead to the default.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Reads errno as it stands now, so call it before any cleanup that could overwrite the value.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Without HOME the root stands in, which keeps the derived paths absolute instead of relative to
// the working directory.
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

std::string StateDir() {
    std::string base = Env("XDG_STATE_HOME");
    if (base.empty()) base = Home() + "/.local/state";
    return base + "/tavik";
}

bool MakePrivateDirectory(const std::string& path, std::string* error) {
    // Each prefix that ends at a slash or at the end is made in turn: "/a/b" gives "/a" with 0755,
    // then "/a/b" with 0700. Starting at 1 skips the leading slash, which would give an empty
    // name.
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        const mode_t mode = pos == path.size() ? 0700 : 0755;
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            *error = Errno("cannot create " + part);
            return false;
        }
    }
    // Made now or there before: either way it must be closed to others, as the token and the
    // history in it are the user's alone.
    const std::optional<bool> owner_only = OwnerOnlyDirectory(path.c_str());
    // ELOOP and ENOTDIR mean that something other than a real directory has the name, so they fall
    // through to the message below, which says what is required.
    if (!owner_only && errno != ELOOP && errno != ENOTDIR) {
        *error = Errno("cannot open " + path);
        return false;
    }
    if (!owner_only.value_or(false)) {
        *error = path + " must be a directory of the user's own with mode 0700";
        return false;
    }
    return true;
}

bool ReadPrivateFile(const std::string& path, std::size_t max_bytes, std::string* out,
                     std::string* error, bool* missing, bool group_may_read) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The ownership check below
    // uses this same descriptor, so the file checked is the file read, even if the path is
    // replaced meanwhile.
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (missing != nullptr) *missing = !fd.valid() && errno == ENOENT;
    if (!fd.valid()) {
        *error = Errno("cannot read " + path);
        return false;
    }
    if (!OwnerOnly(fd.get(), Entry::File, group_may_read)) {
        *error = path + (group_may_read ? " must be a file of the user's own that only its group "
                                          "may read besides (mode 0640)"
                                        : " must be a file of the user's own that others cannot "
                                          "read (mode 0600)");
        return false;
    }
    out->clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = Errno("cannot read " + path);
            return false;
        }
        if (n == 0) break;
        out->append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so `out` may pass the limit by up to one buffer before the
        // refusal, and it keeps that partial content on failure.
        if (out->size() > max_bytes) {
            *error = path + " is longer than " + std::to_string(max_bytes) + " bytes";
            return false;
        }
    }
    return true;
}

bool WriteSecretFile(const std::string& path, const std::string& content, std::string* error,
                     bool group_may_read) {
    // O_EXCL makes an existing name, even a dangling link, an error, so nothing already there is
    // overwritten.
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        *error = Errno("cannot create " + path);
        return false;
    }
    // Given after the creation, so that no umask takes the group's reading away.
    if (group_may_read && ::fchmod(fd.get(), 0640) != 0) {
        *error = Errno("cannot share " + path + " with the group");
        fd.reset();
        ::unlink(path.c_str());
        return false;
    }
    // The added newline is taken off again by ReadSecretFile; ReadPrivateFile returns it with the
    // rest.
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
        // A write may take only part of the text, so the next one goes on from here.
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

std::size_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // When raising fails, `limit` keeps the old values, and the result still tells what is in
        // force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // The result is capped at 1048576, also for an unlimited setting: a soft limit of 1024 under a
    // hard one of 524288 gives 524288.
    return limit.rlim_cur == RLIM_INFINITY
               ? std::size_t{1} << 20
               : static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 20));
}

std::intptr_t LockFile(const std::string& path, std::string* error) {
    OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        *error = Errno("cannot open the lock " + path);
        return -1;
    }
    int locked;
    do {
        // The lock belongs to the open file, not to the file's existence: a lock file left on disk
        // by an ended process does not block the next start.
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK)
            error->clear();
        else
            *error = Errno("cannot lock " + path);
        return -1;
    }
    // Ownership passes to the caller; closing the descriptor here would drop the lock at once.
    return fd.release();
}

void UnlockFile(std::intptr_t lock) {
    CloseStored(lock);
}

bool ReplaceSecretFile(const std::string& path, const std::string& content, std::string* error) {
    // The temporary file sits in the same directory because rename cannot cross file systems. A
    // leftover from an interrupted run is removed first, or the exclusive creation in
    // WriteSecretFile would fail.
    const std::string temporary = path + ".new";
    (void)::unlink(temporary.c_str());
    if (!WriteSecretFile(temporary, content, error)) return false;
    // The rename swaps the name in one step, so a reader opening `path` finds either the old
    // content or the new, never a half-written file.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = Errno("cannot write " + path);
        (void)::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void RemoveFile(const std::string& path) {
    (void)::unlink(path.c_str());
}

bool CreatePrivateFile(const std::string& path, std::string* error) {
    // Without O_EXCL or O_TRUNC, a file that already exists is accepted and its content kept.
    const OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        *error = Errno("cannot open " + path);
        return false;
    }
    return true;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat info {};
    // Follows symbolic links, so the identity is that of the target; any failure of stat counts as
    // no file.
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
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
    // Threads started later inherit this mask. A stop signal that arrives before the wait begins
    // stays pending and is picked up by sigwait.
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A client that goes away mid-answer must not end the hub.
    signal(SIGPIPE, SIG_IGN);
}

int WaitForStopSignal() {
    const sigset_t set = StopSignals();
    int signal_number = 0;
    // sigwait returns an error number instead of setting errno; anything but zero means no signal
    // was taken, so it waits again.
    while (sigwait(&set, &signal_number) != 0) {
    }
    return signal_number;
}

}  // namespace tavik::hub
