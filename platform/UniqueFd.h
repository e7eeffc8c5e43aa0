// The one owner of an open descriptor (file, lock, socket, pipe, memory file): closed exactly once,
// when its owner ends or is reset. Every holder of a descriptor in the launcher keeps it in one of
// these; nothing else closes descriptors. On Windows it holds a kernel HANDLE in its 32-bit form
// (handles have 32 significant bits; INVALID_HANDLE_VALUE is -1) and closes it with CloseHandle.
#pragma once

namespace platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // The descriptor; -1 while nothing is held.
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    explicit operator bool() const { return Valid(); }
    // Gives the descriptor up without closing it: the caller owns it now.
    [[nodiscard]] int Release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what is held (its close result is of no use: the descriptor is gone either way) and
    // holds fd instead.
    void Reset(int fd = -1) noexcept;
    // Closes what is held and reports the close's result (a deferred write error on some file
    // systems): 0, or the errno value (on Windows the errno counterpart of the close's error).
    [[nodiscard]] int Close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace platform
