// POSIX named shared memory with the lifetime of a Windows paging-file mapping.
//
// Every holder of a WhileHeld object keeps a shared flock on it. An opener that can take the
// exclusive lock without waiting is alone with the object (new, or left behind by a holder that
// died), so it clears it to zero bytes before it shares it. A closer that can take the exclusive
// lock is the last holder and unlinks the name. An opener can lock an object that a closer has
// just unlinked, so after locking it checks that the name still refers to the object it holds.
//
// The objects live in this user's private directory (private_dir_linux.h), and every name is
// opened relative to that directory's descriptor, never followed through a symlink.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "clock.h"
#include "owned_fd.h"
#include "private_dir_linux.h"
#include "shared_memory.h"

namespace tavik {
namespace {

// Another process holds the exclusive lock only for the moment of clearing or unlinking, so a
// few short retries are enough; the bound keeps a misbehaving holder from stalling us.
constexpr int kOpenAttempts = 200;
constexpr std::int64_t kRetryPauseMicros = 500;

bool ValidName(const char* name, std::size_t size) {
    if (name == nullptr) return false;
    const std::size_t len = std::strlen(name);
    return len > 0 && len < size && std::strchr(name, '/') == nullptr &&
           std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// A second link would let us resize a file that lives on under another name (one of the user's
// own, linked here by someone who may link but not write it), so only a lone link is used.
bool Acceptable(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
           st.st_nlink == 1;
}

// True when `name` in `dir` is the very object described by `st`.
bool NameRefersTo(int dir, const char* name, const struct stat& st) {
    struct stat now {};
    return fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
}

bool RefusedError(int error) {
    // A symlink, a directory, a socket or an object the owner took its own access from.
    return error == EACCES || error == EPERM || error == ELOOP || error == EISDIR || error == ENXIO;
}

ShmStatus DirFailure(PrivateDirStatus why) {
    return why == PrivateDirStatus::Refused ? ShmStatus::Refused : ShmStatus::CreateFailed;
}

int Lock(int fd, int operation) {
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// What each step of an opening attempt says: go on to the next step, start the attempt again
// (the object changed under us: unlinked, or being cleared), or stop with a status.
struct Step {
    enum Kind { Next, Retry, Stop } kind = Next;
    ShmStatus status = ShmStatus::Ok;
};
constexpr Step kNext{};
constexpr Step kRetry{Step::Retry};
constexpr Step Stop(ShmStatus status) {
    return {Step::Stop, status};
}

// Opens the private directory the objects live in.
ShmStatus OpenDirectory(OpenMode mode, OwnedFd& dir) {
    PrivateDirStatus why = PrivateDirStatus::Failed;
    dir.reset(OpenPrivateDir(mode == OpenMode::CreateOrOpen, &why));
    if (dir.valid()) return ShmStatus::Ok;
    // Without the directory nothing of that name can exist.
    if (mode == OpenMode::OpenExisting && why == PrivateDirStatus::Failed && errno == ENOENT)
        return ShmStatus::NotFound;
    return DirFailure(why);
}

// Step 1: open the name, creating the object (mode 0600) when it is missing and may be created.
Step OpenName(int dir, const char* name, OpenMode mode, OwnedFd& fd) {
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (mode == OpenMode::CreateOrOpen) {
        fd.reset(AboveStdio(openat(dir, name, kFlags | O_CREAT | O_EXCL, 0600)));
        if (fd.valid()) {
            // The umask may have taken bits away; the owner needs read and write.
            return fchmod(fd.get(), 0600) == 0 ? kNext : Stop(ShmStatus::CreateFailed);
        }
        if (errno != EEXIST)
            return Stop(RefusedError(errno) ? ShmStatus::Refused : ShmStatus::CreateFailed);
    }
    fd.reset(AboveStdio(openat(dir, name, kFlags)));
    if (fd.valid()) return kNext;
    if (errno == ENOENT) {
        // Unlinked between our two calls when we may create it.
        return mode == OpenMode::OpenExisting ? Stop(ShmStatus::NotFound) : kRetry;
    }
    return Stop(RefusedError(errno) ? ShmStatus::Refused : ShmStatus::CreateFailed);
}

// Step 2: the object is a private one of this user with a single link.
Step CheckObject(int fd, struct stat& st) {
    if (fstat(fd, &st) != 0) return Stop(ShmStatus::CreateFailed);
    // Its last holder unlinked it between our open and fstat.
    if (st.st_nlink == 0) return kRetry;
    return Acceptable(st) ? kNext : Stop(ShmStatus::Refused);
}

// Step 3 for WhileHeld objects: take the holder's shared lock. An opener that gets the exclusive
// lock first is alone with it (new or abandoned) and clears it to `bytes` zero bytes before it
// shares it; an OpenExisting opener that is alone finds nothing held and discards it.
Step HoldShared(int dir, const char* name, OpenMode mode, std::size_t bytes, int fd,
                struct stat& st) {
    int err = Lock(fd, LOCK_EX);
    if (err == 0) {
        if (mode == OpenMode::OpenExisting) {
            // Nobody holds it, so as far as holders are concerned it does not exist.
            if (NameRefersTo(dir, name, st)) (void)unlinkat(dir, name, 0);
            return Stop(ShmStatus::NotFound);
        }
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0)
            return Stop(ShmStatus::CreateFailed);
        err = Lock(fd, LOCK_SH);  // downgrade
    } else if (err == EWOULDBLOCK) {
        err = Lock(fd, LOCK_SH);
    } else {
        return Stop(ShmStatus::CreateFailed);
    }
    // Someone is clearing or unlinking it.
    if (err == EWOULDBLOCK) return kRetry;
    if (err != 0) return Stop(ShmStatus::CreateFailed);
    // Size as the holder that cleared it left it, not as it was before we locked it.
    if (fstat(fd, &st) != 0) return Stop(ShmStatus::CreateFailed);
    // We locked an object that was unlinked meanwhile.
    return NameRefersTo(dir, name, st) ? kNext : kRetry;
}

// Step 3 for Persistent objects: only ever grown, never cut, as another holder may use it.
Step Grow(int fd, std::size_t bytes, struct stat& st) {
    if (static_cast<std::size_t>(st.st_size) >= bytes) return kNext;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0 || fstat(fd, &st) != 0)
        return Stop(ShmStatus::CreateFailed);
    return kNext;
}

// Step 4: map `bytes` of it.
Step Map(int fd, std::size_t bytes, const struct stat& st, void** view) {
    // Never map past the end of the object: touching such a page would raise SIGBUS.
    if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) < bytes)
        return Stop(ShmStatus::CreateFailed);
    *view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return *view != MAP_FAILED ? kNext : Stop(ShmStatus::MapFailed);
}

// One attempt: the steps in order, each on what the one before left.
Step Attempt(int dir, const char* name, std::size_t bytes, Lifetime lifetime, OpenMode mode,
             OwnedFd& fd, void** view) {
    Step step = OpenName(dir, name, mode, fd);
    struct stat st {};
    if (step.kind == Step::Next) step = CheckObject(fd.get(), st);
    if (step.kind == Step::Next) {
        step = lifetime == Lifetime::WhileHeld ? HoldShared(dir, name, mode, bytes, fd.get(), st)
                                               : Grow(fd.get(), bytes, st);
    }
    if (step.kind == Step::Next) step = Map(fd.get(), bytes, st, view);
    return step;
}

}  // namespace

ShmStatus SharedMemory::Open(const char* name, std::size_t bytes, Lifetime lifetime,
                             OpenMode mode) {
    Close();
    if (bytes == 0 || !ValidName(name, sizeof(name_))) return ShmStatus::CreateFailed;
    OwnedFd dir;
    if (const ShmStatus status = OpenDirectory(mode, dir); status != ShmStatus::Ok) return status;

    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (attempt > 0) SleepMicros(kRetryPauseMicros);
        OwnedFd fd;  // closed on every way out but success, which also drops its lock
        void* view = nullptr;
        const Step step = Attempt(dir.get(), name, bytes, lifetime, mode, fd, &view);
        if (step.kind == Step::Retry) continue;
        if (step.kind == Step::Stop) return step.status;
        view_ = view;
        bytes_ = bytes;
        handle_ = fd.release();
        lifetime_ = lifetime;
        opener_ = static_cast<long>(getpid());
        std::memcpy(name_, name, std::strlen(name) + 1);
        return ShmStatus::Ok;
    }
    // Another process kept it locked beyond every retry.
    return ShmStatus::Busy;
}

void SharedMemory::Close() {
    if (view_ != nullptr) {
        (void)munmap(view_, bytes_);
        view_ = nullptr;
    }
    if (handle_ >= 0) {
        const OwnedFd fd(static_cast<int>(std::exchange(handle_, -1)));  // its close drops the lock
        // A forked child shares our lock; were it to take the exclusive lock it would discard
        // the block under its parent, so only the process that opened it may.
        if (lifetime_ == Lifetime::WhileHeld && opener_ == static_cast<long>(getpid()) &&
            Lock(fd.get(), LOCK_EX) == 0) {
            // We are the last holder. Unlink only the object we hold, not a newer one of that name.
            struct stat st {};
            const OwnedFd dir(OpenPrivateDir(false));
            if (dir.valid() && fstat(fd.get(), &st) == 0 && NameRefersTo(dir.get(), name_, st))
                (void)unlinkat(dir.get(), name_, 0);
        }
    }
    bytes_ = 0;
    name_[0] = '\0';
}

bool SharedMemory::Remove(const char* name) {
    char bare[sizeof(name_)];
    if (!ValidName(name, sizeof bare)) return false;
    const OwnedFd dir(OpenPrivateDir(false));
    return dir.valid() && unlinkat(dir.get(), name, 0) == 0;
}

}  // namespace tavik
