// POSIX named shared memory with the lifetime of a Windows paging-file mapping.
//
// Every holder of a WhileHeld object keeps a shared flock on it. An opener that can take the
// exclusive lock without waiting is alone with the object (new, or left behind by a holder that
// died), so it clears it to zero bytes before it shares it. A closer that can take the exclusive
// lock is the last holder and unlinks the name. An opener can lock an object that a closer has
// just unlinked, so after locking it checks that the name still refers to the object it holds.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "shared_memory.h"

namespace tavik {
namespace {

// Another process holds the exclusive lock only for the moment of clearing or unlinking, so a
// few short retries are enough; the bound keeps a misbehaving holder from stalling us.
constexpr int kOpenAttempts = 200;
constexpr std::int64_t kRetryPauseMicros = 500;

bool MakePath(const char* name, char* path, std::size_t size) {
    const std::size_t len = std::strlen(name);
    if (len == 0 || len + 2 > size || std::strchr(name, '/') != nullptr) return false;
    path[0] = '/';
    std::memcpy(path + 1, name, len + 1);
    return true;
}

void CloseFd(int fd) {
    // Linux always releases the descriptor, even when close reports EINTR; never retry.
    (void)close(fd);
}

bool Acceptable(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// True when `path` names the same object as `st` (and still passes the ownership checks).
bool NameRefersTo(const char* path, const struct stat& st) {
    const int fd = shm_open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat now {};
    const bool same = fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    CloseFd(fd);
    return same;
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

OpenedFd OpenName(const char* path, OpenMode mode) {
    OpenedFd out;
    int fd = -1;
    if (mode == OpenMode::CreateOrOpen) {
        fd = shm_open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
            out.status = errno == EACCES ? ShmStatus::Refused : ShmStatus::CreateFailed;
            return out;
        }
    }
    fd = shm_open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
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
    out.status = (errno == EACCES || errno == ELOOP) ? ShmStatus::Refused : ShmStatus::CreateFailed;
    return out;
}

}  // namespace

ShmStatus SharedMemory::Open(const char* name, std::size_t bytes, Lifetime lifetime,
                             OpenMode mode) {
    Close();
    char path[sizeof(name_)];
    if (bytes == 0 || !MakePath(name, path, sizeof(path))) return ShmStatus::CreateFailed;

    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (attempt > 0) SleepMicros(kRetryPauseMicros);
        OpenedFd opened = OpenName(path, mode);
        if (opened.retry) continue;
        if (opened.fd < 0) return opened.status;
        const int fd = opened.fd;

        struct stat st {};
        if (fstat(fd, &st) != 0) {
            CloseFd(fd);
            return ShmStatus::CreateFailed;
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
                    if (NameRefersTo(path, st)) (void)shm_unlink(path);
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
            if (!NameRefersTo(path, st)) {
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
        std::memcpy(name_, path, std::strlen(path) + 1);
        return ShmStatus::Ok;
    }
    return ShmStatus::CreateFailed;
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
            if (fstat(fd, &st) == 0 && NameRefersTo(name_, st)) (void)shm_unlink(name_);
        }
        CloseFd(fd);  // also releases the lock
        handle_ = -1;
    }
    bytes_ = 0;
    name_[0] = '\0';
}

bool SharedMemory::Remove(const char* name) {
    char path[64];
    if (!MakePath(name, path, sizeof(path))) return false;
    return shm_unlink(path) == 0;
}

}  // namespace tavik
