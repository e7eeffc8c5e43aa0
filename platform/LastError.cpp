// The errno mapping, the same on every backend (the C run-time has errno on Windows too).
#include "platform/LastError.h"

#include <cerrno>
#include <string>

namespace platform {

// Translates errno values into the Windows error numbers the platform layer reports, and those
// numbers into short English text. Failing C calls go through SetLastErrorFromErrno, which maps
// the current errno with ErrorFromErrno and stores the result as the last error; ErrorText works
// separately on a number already obtained. The mapping loses detail, since several errno values
// share one number, so the original errno cannot be recovered from it.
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
        // This mapping never yields kErrFileExists, so a caller that must report that number for
        // an existing file has to set it itself.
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
        // Same answer as for a refused permission, because Windows also denies access when a
        // folder is opened as a plain file.
        case EISDIR:
            return kErrAccessDenied;
        case ENXIO:
        case ENODEV:
            return kErrFileNotFound;
        // An errno without a case still gives a non-zero number, so the failure is not mistaken
        // for success.
        default:
            return 31;
    }
}

// Returns text without a trailing period or line break. Numbers that mean the same to a reader
// share one text.
std::string ErrorText(uint32_t error) {
    switch (error) {
        case kErrSuccess:
            return "success";
        case kErrFileNotFound:
            return "no such file or folder";
        case kErrPathNotFound:
            return "a part of the path is missing or not a folder";
        case kErrTooManyOpenFiles:
            return "too many open files";
        case kErrAccessDenied:
            return "permission denied";
        case kErrInvalidHandle:
            return "not open";
        case kErrNotEnoughMemory:
        case kErrOutOfMemory:
            return "out of memory";
        case kErrBadFormat:
        case kErrBadExeFormat:
            return "not a program this system can run";
        case kErrInvalidData:
            return "invalid data";
        case kErrWriteFault:
            return "write fault";
        case kErrReadFault:
            return "input/output error";
        case kErrSharingViolation:
            return "in use by another process";
        case kErrNotSupported:
            return "not supported";
        case kErrFileExists:
        case kErrAlreadyExists:
            return "already exists";
        case kErrInvalidParameter:
            return "invalid argument (or not a regular file)";
        case kErrDiskFull:
            return "no space left on device";
        case kErrInvalidName:
            return "invalid name";
        case kErrModNotFound:
            return "library or one of its dependencies not found";
        case kErrDirNotEmpty:
            return "folder not empty";
        case kErrBadPathname:
            return "bad path name";
        case kErrFilenameExcedRange:
            return "name too long";
        case kErrFileTooLarge:
            return "file too large";
        case kErrTimeout:
            return "timed out";
        // This and the next case are the values of kErrCancelled and kErrElevationRequired in
        // platform/Elevation.h; keep them in step.
        case 1223:
            return "cancelled by the user";
        case 740:
            return "needs to run as root";
        // The number itself is kept in the text, so 1168 reads "error 1168".
        default:
            return "error " + std::to_string(error);
    }
}

// Call this straight after the failing call, since any library call in between may overwrite
// errno. An errno of 0 records success.
uint32_t SetLastErrorFromErrno() {
    uint32_t error = ErrorFromErrno(errno);
    SetLastError(error);
    return error;
}

}  // namespace platform
