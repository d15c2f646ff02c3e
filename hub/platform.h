// What the hub needs of the operating system besides sockets: where its files go, files only
// the owner may read, and waiting for the signal to stop. One implementation file per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tavik::hub {

// The user's runtime directory ($XDG_RUNTIME_DIR), or empty when there is none.
std::string RuntimeDir();
// Where the user's configuration and data of this project go ($XDG_CONFIG_HOME/tavik,
// $XDG_DATA_HOME/tavik, with the usual defaults under $HOME).
std::string ConfigDir();
std::string DataDir();
// Where what the hub keeps over a restart goes ($XDG_STATE_HOME/tavik, default
// $HOME/.local/state/tavik).
std::string StateDir();

// Creates the directory and its parents; the last one with mode 0700.
bool MakePrivateDirectory(const std::string& path, std::string* error);
// Reads a secret; refuses a file that others may read (or the group, unless `group_may_read`)
// or that is not the user's.
bool ReadSecretFile(const std::string& path, std::string* out, std::string* error,
                    bool group_may_read = false);
// Reads a whole file of the user's own that nobody else may read, of at most `max_bytes`; refuses
// any other (`error` says why). A missing file is an error with `missing` set.
bool ReadPrivateFile(const std::string& path, std::size_t max_bytes, std::string* out,
                     std::string* error, bool* missing = nullptr, bool group_may_read = false);
// Creates a new file readable by its owner only, or also by its group (fails when it exists).
bool WriteSecretFile(const std::string& path, const std::string& content, std::string* error,
                     bool group_may_read = false);
// Writes a file readable by its owner only in place of what `path` held, as a whole.
bool ReplaceSecretFile(const std::string& path, const std::string& content, std::string* error);
// Removes a file; nothing when it is gone already.
void RemoveFile(const std::string& path);
// Creates `path` empty, readable by its owner only, when it does not exist.
bool CreatePrivateFile(const std::string& path, std::string* error);

// Which file a path names now: another identity (or none) means it was replaced or deleted.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> IdentityOf(const std::string& path);

// Takes the lock file `path` (made mode 0600) for as long as the process runs, or until
// UnlockFile; -1 when another process holds it (`error` empty) or it cannot be had (`error` says
// why).
std::intptr_t LockFile(const std::string& path, std::string* error);
void UnlockFile(std::intptr_t lock);

// Raises the limit of open descriptors as far as the system lets this process; the limit now.
std::size_t RaiseDescriptorLimit();

// Called before any thread starts: the stop signals are then taken by WaitForStopSignal only.
void BlockStopSignals();
// Waits for SIGTERM, SIGINT or SIGHUP; returns its number.
int WaitForStopSignal();

}  // namespace tavik::hub
