// Files and directories that no other account can use: the check behind the private directory,
// the hub's socket, configuration and data directories, and its secrets. POSIX only.
#pragma once

#include <optional>

namespace tavik {

enum class Entry { Directory, File };

// Whether the open `fd` is a directory (or a regular file) of this user's own with no access for
// others, and none for the group either unless `group_may_read` (reading, then, and nothing else).
bool OwnerOnly(int fd, Entry entry, bool group_may_read = false);

// Opens `path` as a directory, refusing a symlink in its last place, and checks it as above;
// nullopt when it cannot be opened (errno says why; ELOOP or ENOTDIR when it is no directory).
std::optional<bool> OwnerOnlyDirectory(const char* path);

}  // namespace tavik
