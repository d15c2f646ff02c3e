// Named shared memory, one implementation file per platform.
//
// POSIX: a file of mode 0600 named `name` in this user's private directory (private_dir_linux.h).
// An object of another user, one that grants group or other access, one that is not a regular
// file or one with more than one link is refused. Blocks opened with Lifetime::WhileHeld are
// discarded when their last holder closes them (every holder keeps a shared flock; a closer that
// can take the exclusive lock without waiting is the last one and unlinks), so the next creation
// starts from zero bytes. Windows: CreateFileMappingA on the paging file, which gives that lifetime
// by itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik {

enum class Lifetime {
    WhileHeld,   // discarded when nobody holds it (the share blocks)
    Persistent,  // outlives its holders (the virtual bus)
};

enum class OpenMode {
    CreateOrOpen,
    OpenExisting,  // fail when the object does not exist
};

enum class ShmStatus {
    Ok,
    NotFound,      // OpenExisting and nothing of that name
    Refused,       // exists but is not a private object of this user (or its directory is not)
    CreateFailed,  // any other failure to create or open
    MapFailed,
    Busy,  // another process kept it locked beyond the bound (POSIX)
};

class SharedMemory {
  public:
    SharedMemory() = default;
    ~SharedMemory() { Close(); }
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // `name` is the bare name ("ShareTavikData0"); the platform adds what it needs. `bytes` is the
    // size of a new object; an existing one must be at least that large.
    ShmStatus Open(const char* name, std::size_t bytes, Lifetime lifetime,
                   OpenMode mode = OpenMode::CreateOrOpen);
    void Close();

    void* data() const { return view_; }
    bool is_open() const { return view_ != nullptr; }

    // POSIX only: remove a persistent object by name. Returns false when it did not exist.
    static bool Remove(const char* name);

  private:
    void* view_ = nullptr;
    std::size_t bytes_ = 0;
    std::intptr_t handle_ = -1;  // file descriptor or HANDLE
    Lifetime lifetime_ = Lifetime::WhileHeld;
    char name_[64] = {};
    long opener_ = 0;  // POSIX: the process that opened it; a forked copy never discards it
};

}  // namespace tavik
