// A Windows handle with one owner, closed when the owner lets it go. Null and
// INVALID_HANDLE_VALUE are "none", as the API gives either for a failure. (POSIX descriptors
// have their twin, owned_fd.h.)
#pragma once

#include <windows.h>

#include <cstdint>
#include <utility>

namespace tavik {

class OwnedHandle {
  public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    // Gives the handle up without closing it.
    HANDLE release() { return std::exchange(handle_, nullptr); }
    // Closes the handle held, if any, and holds `handle` instead.
    void reset(HANDLE handle = nullptr) {
        const HANDLE old = std::exchange(handle_, handle);
        if (old != nullptr && old != INVALID_HANDLE_VALUE) (void)CloseHandle(old);
    }

  private:
    HANDLE handle_ = nullptr;
};

// Closes a handle that a portable class keeps as a plain number (its header names no platform
// type), and leaves -1 there.
inline void CloseStored(std::intptr_t& handle) {
    OwnedHandle(reinterpret_cast<HANDLE>(std::exchange(handle, -1))).reset();
}

}  // namespace tavik
