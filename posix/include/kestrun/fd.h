// A file descriptor held by one owner and closed when the owner goes: the
// library's lock, the simulated board and the programs all hold theirs in
// this. Header-only, POSIX.
#pragma once

#include <unistd.h>
#include <utility>

namespace kestrun {

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.Release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        Reset(other.Release());
        return *this;
    }

    // -1 when none is held.
    int Get() const noexcept { return fd_; }
    // The descriptor, now the caller's to close.
    int Release() noexcept { return std::exchange(fd_, -1); }
    // Closes the one held, if any, and holds `fd` instead. close's error
    // is not reported: on Linux the descriptor is gone whatever it says.
    void Reset(int fd = -1) noexcept
    {
        if (fd_ >= 0 && fd_ != fd)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

} // namespace kestrun
