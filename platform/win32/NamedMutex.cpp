#include "platform/NamedMutex.h"

#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/win32/Handle.h"

namespace platform {
namespace {

using win32::FromHandle;
using win32::ToHandle;

// ERROR_ABANDONED_WAIT_0: the last holder ended without releasing the mutex.
constexpr uint32_t kErrAbandonedWait = 735;

}  // namespace

NamedMutex::~NamedMutex() {
    Close();
}

bool NamedMutex::LockFilePath(const std::string& name, std::string& path) {
    // No file stands for the mutex here: its name in the session's namespace does.
    path = "Local\\" + name;
    return true;
}

bool NamedMutex::Create(const std::string& name) {
    Close();
    const std::u16string wide = Utf8ToUtf16(name);
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, win32::Wide(wide));
    if (!mutex) return false;  // CreateMutexW set the error
    // The last error stays as CreateMutexW left it: 183 when the mutex existed already.
    const DWORD error = ::GetLastError();
    fd_.Reset(FromHandle(mutex));
    ::SetLastError(error);
    return true;
}

bool NamedMutex::TryAcquire() {
    if (!fd_) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (owned_) return true;  // recursive for its owner, as the Windows mutex itself
    switch (::WaitForSingleObject(ToHandle(fd_.Get()), 0)) {
        case WAIT_OBJECT_0:
            owned_ = true;
            return true;
        case WAIT_ABANDONED:
            // Counts as not obtained, like a time-out. The wait made this thread the owner: handed
            // back at once, so the abandonment is seen once and the next waiter finds the mutex free
            // instead of abandoned again when this handle closes.
            (void)::ReleaseMutex(ToHandle(fd_.Get()));  // owned by this thread: cannot fail
            SetLastError(kErrAbandonedWait);
            return false;
        case WAIT_TIMEOUT:
            SetLastError(kErrWaitTimeout);
            return false;
        default:
            return false;  // WAIT_FAILED set the error
    }
}

bool NamedMutex::Acquire() {
    if (!fd_) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (owned_) return true;
    // An abandoned mutex is owned all the same: its holder ended, as a lock dies with its holder.
    const DWORD result = ::WaitForSingleObject(ToHandle(fd_.Get()), INFINITE);
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) return false;
    owned_ = true;
    return true;
}

void NamedMutex::Release() {
    if (fd_ && owned_) (void)::ReleaseMutex(ToHandle(fd_.Get()));  // fails only when not the owner
    owned_ = false;
}

void NamedMutex::Close() {
    Release();
    fd_.Reset();
}

}  // namespace platform
