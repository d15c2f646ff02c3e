// Where this user's named objects live on POSIX: the share blocks, the virtual bus and the
// doorbells. A directory that only this user can create names in, so another user can neither
// create, squat, open nor lock them:
//  - $XDG_RUNTIME_DIR, when it is a directory of this user's own with no access for group or
//    others (not a symlink);
//  - otherwise "tavik-<uid>" in /dev/shm (in /run for root), created 0700 when missing. A name
//    there that is not such a directory of this user's own is refused, never used.
// Used by the POSIX platform files only.
#pragma once

#include <cstddef>

namespace tavik {

enum class PrivateDirStatus {
    Ok,
    Refused,  // the place exists but is not a private directory of this user
    Failed,   // it could not be made or opened
};

// Opens the directory (creating the fallback when `create`), checked on the descriptor itself.
// Returns a close-on-exec descriptor at 3 or above, or -1 with `*status` telling why. `path`
// receives the directory's path when given (room for `size` bytes; -1 when it does not fit).
int OpenPrivateDir(bool create, PrivateDirStatus* status = nullptr, char* path = nullptr,
                   std::size_t size = 0);

// Moves `fd` to a descriptor number above standard error (close-on-exec), so that a process that
// runs with 0, 1 or 2 closed never has a block, a socket or a directory of ours written to as its
// standard output. Returns the descriptor to use (the same one when it was above 2 already), or
// -1 when `fd` was -1 or could not be moved (it is closed then).
int AboveStdio(int fd);

}  // namespace tavik
