// The errno mapping, the same on every backend (the C run-time has errno on Windows too).
#include "platform/LastError.h"

#include <cerrno>

namespace platform {

uint32_t ErrorFromErrno(int errnoValue) {
    switch (errnoValue) {
        case 0:
            return kErrSuccess;
        case ENOENT:
            return kErrFileNotFound;
        case ENOTDIR:
            return kErrPathNotFound;
        case EMFILE:
        case ENFILE:
            return kErrTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EROFS:
            return kErrAccessDenied;
        case EBADF:
            return kErrInvalidHandle;
        case ENOMEM:
            return kErrNotEnoughMemory;
        case EEXIST:
            return kErrAlreadyExists;
        case EINVAL:
            return kErrInvalidParameter;
        case EPIPE:
            return kErrBrokenPipe;
        case ENOSPC:
            return kErrDiskFull;
        case ENOSYS:
            return kErrCallNotImplemented;
        case ENAMETOOLONG:
            return kErrFilenameExcedRange;
        case ENOTEMPTY:
            return kErrDirNotEmpty;
        case EBUSY:
        case ETXTBSY:
            return kErrSharingViolation;
        case EAGAIN:
            return kErrNoMoreItems;
        case ETIMEDOUT:
            return kErrTimeout;
        case ENOEXEC:
            return kErrBadFormat;
        case EIO:
            return kErrReadFault;
        case EISDIR:
            return kErrAccessDenied;
        case ENXIO:
        case ENODEV:
            return kErrFileNotFound;
        default:
            return 31;
    }
}

uint32_t SetLastErrorFromErrno() {
    uint32_t error = ErrorFromErrno(errno);
    SetLastError(error);
    return error;
}

}  // namespace platform
