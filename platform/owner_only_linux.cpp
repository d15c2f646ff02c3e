#include "owner_only_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "owned_fd.h"

namespace tavik {

bool OwnerOnly(int fd, Entry entry, bool group_may_read) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    const bool kind = entry == Entry::Directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    const mode_t forbidden = group_may_read ? 037 : 077;
    return kind && st.st_uid == geteuid() && (st.st_mode & forbidden) == 0;
}

std::optional<bool> OwnerOnlyDirectory(const char* path) {
    const OwnedFd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    return OwnerOnly(fd.get(), Entry::Directory);
}

}  // namespace tavik
