// A POSIX file descriptor with one owner, closed when the owner lets it go. -1 is "none".
// (Windows handles have their twin, owned_handle.h.)
#pragma once

#include <unistd.h>

#include <type_traits>
#include <utility>

namespace tavik {

class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and holds `fd` instead. Linux always releases a
    // descriptor, even when close reports EINTR, so a close is never retried.
    void reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) (void)::close(old);
    }

  private:
    int fd_ = -1;
};

// Closes a descriptor that a portable class keeps as a plain number (its header names no
// platform type), and leaves -1 there. One template for int and std::intptr_t, which are the
// same type on 32-bit targets.
template <class Number>
requires std::is_integral_v<Number>
inline void CloseStored(Number& fd) {
    OwnedFd(static_cast<int>(std::exchange(fd, Number{-1}))).reset();
}

}  // namespace tavik
