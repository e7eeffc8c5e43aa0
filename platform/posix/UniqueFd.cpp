#include "platform/UniqueFd.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void UniqueFd::Reset(int fd) noexcept {
    // Linux frees the descriptor even when close fails (EINTR included): never retried.
    if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);  // the descriptor is released whatever close says
    fd_ = fd;
}

int UniqueFd::Close() noexcept {
    if (fd_ < 0) return 0;
    int result = ::close(Release()) == 0 ? 0 : errno;
    return result == EINTR ? 0 : result;  // on Linux the descriptor is closed and the data queued
}

}  // namespace platform
