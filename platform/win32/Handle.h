// Kernel handles in the int form the platform
// headers carry, and error numbers for the places that report an errno value.
#pragma once

// windows.h (through WindowsApi.h) comes before the headers that build on it.
// clang-format off
#include "platform/win32/WindowsApi.h"
#include <aclapi.h>
#include <sddl.h>
// clang-format on

// windows.h renames these to their W forms; the platform layer's own functions keep their names.
#undef CopyFile
#undef CreateDirectory
#undef DeleteFile
#undef GetFileAttributes
#undef RegDeleteValue
#undef RegQueryValue
#undef RegSetValue
#undef RemoveDirectory
#undef ReplaceFile
#undef SetFileAttributes

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::win32 {

// Kernel handles have 32 significant bits (so 32- and 64-bit processes can pass them to each other):
// truncating and sign-extending is lossless, and INVALID_HANDLE_VALUE becomes -1.
inline HANDLE ToHandle(int fd) {
    return LongToHandle(fd);
}
inline int FromHandle(HANDLE handle) {
    return HandleToLong(handle);
}

// The errno value for a Windows error, for the messages of callers that print strerror.
inline int ErrnoFromError(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
            return ENOENT;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL:
            return ENOSPC;
        case ERROR_FILE_TOO_LARGE:
            return EFBIG;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_BROKEN_PIPE:
            return EPIPE;
        default:
            return EIO;
    }
}

}  // namespace platform::win32
