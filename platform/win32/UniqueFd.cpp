#include "platform/UniqueFd.h"

#include "platform/win32/Handle.h"
#include "platform/win32/WindowsApi.h"

namespace platform {

using win32::ToHandle;

void UniqueFd::Reset(int fd) noexcept {
    // The caller's last error survives the close of what it is done with.
    if (fd_ >= 0 && fd_ != fd) {
        win32::LastErrorKeeper keep;
        (void)::CloseHandle(ToHandle(fd_));  // the handle is gone whatever CloseHandle says
    }
    fd_ = fd;
}

int UniqueFd::Close() noexcept {
    if (fd_ < 0) return 0;
    return ::CloseHandle(ToHandle(Release())) ? 0 : win32::ErrnoFromError(::GetLastError());
}

}  // namespace platform
