// POSIX named shared memory with the lifetime of a Windows paging-file mapping.
//
// Every holder of a WhileHeld object keeps a shared flock on it. An opener that can take the
// exclusive lock without waiting is alone with the object (new, or left behind by a holder that
// died), so it clears it to zero bytes before it shares it. A closer that can take the exclusive
// lock is the last holder and unlinks the name. An opener can lock an object that a closer has
// just unlinked, so after locking it checks that the name still refers to the object it holds.
//
// The objects live in this user's private directory (private_dir_posix.h), and every name is
// opened relative to that directory's descriptor, never followed through a symlink.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "private_dir_posix.h"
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

void CloseFd(int fd) {
    // Linux always releases the descriptor, even when close reports EINTR; never retry.
    (void)close(fd);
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

struct DirCloser {
    int fd;
    ~DirCloser() { CloseFd(fd); }
};

ShmStatus DirFailure(PrivateDirStatus why) {
    return why == PrivateDirStatus::Refused ? ShmStatus::Refused : ShmStatus::CreateFailed;
}

int Lock(int fd, int operation) {
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

struct OpenedFd {
    int fd = -1;
    ShmStatus status = ShmStatus::CreateFailed;
    bool retry = false;  // the name vanished between two calls; try again
};

OpenedFd OpenName(int dir, const char* name, OpenMode mode) {
    OpenedFd out;
    int fd = -1;
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (mode == OpenMode::CreateOrOpen) {
        fd = AboveStdio(openat(dir, name, kFlags | O_CREAT | O_EXCL, 0600));
        if (fd >= 0) {
            // The umask may have taken bits away; the owner needs read and write.
            if (fchmod(fd, 0600) != 0) {
                CloseFd(fd);
                return out;
            }
            out.fd = fd;
            out.status = ShmStatus::Ok;
            return out;
        }
        if (errno != EEXIST) {
            out.status = RefusedError(errno) ? ShmStatus::Refused : ShmStatus::CreateFailed;
            return out;
        }
    }
    fd = AboveStdio(openat(dir, name, kFlags));
    if (fd >= 0) {
        out.fd = fd;
        out.status = ShmStatus::Ok;
        return out;
    }
    if (errno == ENOENT) {
        if (mode == OpenMode::OpenExisting) {
            out.status = ShmStatus::NotFound;
        } else {
            out.retry = true;  // unlinked between our two calls
        }
        return out;
    }
    out.status = RefusedError(errno) ? ShmStatus::Refused : ShmStatus::CreateFailed;
    return out;
}

}  // namespace

ShmStatus SharedMemory::Open(const char* name, std::size_t bytes, Lifetime lifetime,
                             OpenMode mode) {
    Close();
    if (bytes == 0 || !ValidName(name, sizeof(name_))) return ShmStatus::CreateFailed;
    PrivateDirStatus why = PrivateDirStatus::Failed;
    const int dir = OpenPrivateDir(mode == OpenMode::CreateOrOpen, &why);
    if (dir < 0) {
        // Without the directory nothing of that name can exist.
        if (mode == OpenMode::OpenExisting && why == PrivateDirStatus::Failed && errno == ENOENT)
            return ShmStatus::NotFound;
        return DirFailure(why);
    }
    const DirCloser closer{dir};

    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (attempt > 0) SleepMicros(kRetryPauseMicros);
        OpenedFd opened = OpenName(dir, name, mode);
        if (opened.retry) continue;
        if (opened.fd < 0) return opened.status;
        const int fd = opened.fd;

        struct stat st {};
        if (fstat(fd, &st) != 0) {
            CloseFd(fd);
            return ShmStatus::CreateFailed;
        }
        if (st.st_nlink == 0) {
            CloseFd(fd);  // its last holder unlinked it between our open and fstat
            continue;
        }
        if (!Acceptable(st)) {
            CloseFd(fd);
            return ShmStatus::Refused;
        }

        if (lifetime == Lifetime::WhileHeld) {
            int err = Lock(fd, LOCK_EX);
            if (err == 0) {
                // Nobody else holds it: it is new or abandoned, and must start from zero bytes.
                if (mode == OpenMode::OpenExisting) {
                    // Nobody holds it, so as far as holders are concerned it does not exist.
                    if (NameRefersTo(dir, name, st)) (void)unlinkat(dir, name, 0);
                    CloseFd(fd);
                    return ShmStatus::NotFound;
                }
                if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
                    CloseFd(fd);
                    return ShmStatus::CreateFailed;
                }
                err = Lock(fd, LOCK_SH);  // downgrade
                if (err != 0) {
                    CloseFd(fd);
                    if (err == EWOULDBLOCK) continue;
                    return ShmStatus::CreateFailed;
                }
            } else if (err == EWOULDBLOCK) {
                err = Lock(fd, LOCK_SH);
                if (err != 0) {
                    CloseFd(fd);
                    if (err == EWOULDBLOCK) continue;  // someone is clearing or unlinking it
                    return ShmStatus::CreateFailed;
                }
            } else {
                CloseFd(fd);
                return ShmStatus::CreateFailed;
            }
            // Size as the holder that cleared it left it, not as it was before we locked it.
            if (fstat(fd, &st) != 0) {
                CloseFd(fd);
                return ShmStatus::CreateFailed;
            }
            if (!NameRefersTo(dir, name, st)) {
                CloseFd(fd);  // we locked an object that was unlinked meanwhile
                continue;
            }
        } else if (static_cast<std::size_t>(st.st_size) < bytes) {
            // A persistent object is only ever grown, never cut: another holder may use it.
            if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
                CloseFd(fd);
                return ShmStatus::CreateFailed;
            }
            if (fstat(fd, &st) != 0) {
                CloseFd(fd);
                return ShmStatus::CreateFailed;
            }
        }

        // Never map past the end of the object: touching such a page would raise SIGBUS.
        if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) < bytes) {
            CloseFd(fd);
            return ShmStatus::CreateFailed;
        }
        void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) {
            CloseFd(fd);
            return ShmStatus::MapFailed;
        }
        view_ = view;
        bytes_ = bytes;
        handle_ = fd;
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
        const int fd = static_cast<int>(handle_);
        // A forked child shares our lock; were it to take the exclusive lock it would discard
        // the block under its parent, so only the process that opened it may.
        if (lifetime_ == Lifetime::WhileHeld && opener_ == static_cast<long>(getpid()) &&
            Lock(fd, LOCK_EX) == 0) {
            // We are the last holder. Unlink only the object we hold, not a newer one of that name.
            struct stat st {};
            const int dir = OpenPrivateDir(false);
            if (dir >= 0) {
                if (fstat(fd, &st) == 0 && NameRefersTo(dir, name_, st))
                    (void)unlinkat(dir, name_, 0);
                CloseFd(dir);
            }
        }
        CloseFd(fd);  // also releases the lock
        handle_ = -1;
    }
    bytes_ = 0;
    name_[0] = '\0';
}

bool SharedMemory::Remove(const char* name) {
    char bare[sizeof(name_)];
    if (!ValidName(name, sizeof bare)) return false;
    const int dir = OpenPrivateDir(false);
    if (dir < 0) return false;
    const bool removed = unlinkat(dir, name, 0) == 0;
    CloseFd(dir);
    return removed;
}

}  // namespace tavik
