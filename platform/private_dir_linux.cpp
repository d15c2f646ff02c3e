#include "private_dir_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "owned_fd.h"
#include "owner_only_linux.h"

namespace tavik {
namespace {

// O_NOFOLLOW: a symlink in the last place is refused (ELOOP), never followed.
int OpenDirectory(const char* path) {
    return AboveStdio(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool CopyPath(const char* from, char* to, std::size_t size) {
    if (to == nullptr) return true;
    const std::size_t length = std::strlen(from);
    if (length + 1 > size) return false;
    std::memcpy(to, from, length + 1);
    return true;
}

int Fail(PrivateDirStatus* status, PrivateDirStatus why) {
    if (status != nullptr) *status = why;
    return -1;
}

}  // namespace

int AboveStdio(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    OwnedFd(fd).reset();
    errno = saved;
    return moved;
}

int OpenPrivateDir(bool create, PrivateDirStatus* status, char* path, std::size_t size) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        OwnedFd fd(OpenDirectory(runtime));
        if (fd.valid() && OwnerOnly(fd.get(), Entry::Directory)) {
            if (!CopyPath(runtime, path, size)) return Fail(status, PrivateDirStatus::Failed);
            if (status != nullptr) *status = PrivateDirStatus::Ok;
            return fd.release();
        }
        // Not this user's private directory (or gone): the fallback, as for a user without one.
    }

    // /run takes names from root only; /dev/shm from everybody, so another user can hold this
    // name there, and it is then refused rather than used.
    char fallback[64];
    const unsigned uid = static_cast<unsigned>(geteuid());
    std::snprintf(fallback, sizeof fallback, "%s/tavik-%u", uid == 0 ? "/run" : "/dev/shm", uid);
    if (create) {
        if (mkdir(fallback, 0700) == 0) {
            // Ours, just made: the umask may have taken the owner's own bits away.
            if (chmod(fallback, 0700) != 0) return Fail(status, PrivateDirStatus::Failed);
        } else if (errno != EEXIST) {
            return Fail(status, PrivateDirStatus::Failed);
        }
    }
    OwnedFd fd(OpenDirectory(fallback));
    if (!fd.valid()) {
        // A symlink, something other than a directory, or one we may not enter: not ours.
        const bool foreign = errno == ELOOP || errno == ENOTDIR || errno == EACCES;
        return Fail(status, foreign ? PrivateDirStatus::Refused : PrivateDirStatus::Failed);
    }
    if (!OwnerOnly(fd.get(), Entry::Directory)) return Fail(status, PrivateDirStatus::Refused);
    if (!CopyPath(fallback, path, size)) return Fail(status, PrivateDirStatus::Failed);
    if (status != nullptr) *status = PrivateDirStatus::Ok;
    return fd.release();
}

}  // namespace tavik
