// The thread's last error, numbered as on Windows everywhere it is shown or returned.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Windows error numbers the launcher uses by name.
inline constexpr uint32_t kErrSuccess = 0;
inline constexpr uint32_t kErrFileNotFound = 2;
inline constexpr uint32_t kErrPathNotFound = 3;
inline constexpr uint32_t kErrTooManyOpenFiles = 4;
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrInvalidHandle = 6;
inline constexpr uint32_t kErrNotEnoughMemory = 8;
inline constexpr uint32_t kErrInvalidData = 13;
inline constexpr uint32_t kErrOutOfMemory = 14;
inline constexpr uint32_t kErrNotReady = 21;
inline constexpr uint32_t kErrWriteFault = 29;
inline constexpr uint32_t kErrReadFault = 30;
inline constexpr uint32_t kErrSharingViolation = 32;
inline constexpr uint32_t kErrHandleEof = 38;
inline constexpr uint32_t kErrNotSupported = 50;
inline constexpr uint32_t kErrFileExists = 80;
inline constexpr uint32_t kErrInvalidParameter = 87;
inline constexpr uint32_t kErrBrokenPipe = 109;
inline constexpr uint32_t kErrDiskFull = 112;
inline constexpr uint32_t kErrCallNotImplemented = 120;
inline constexpr uint32_t kErrInsufficientBuffer = 122;
inline constexpr uint32_t kErrInvalidName = 123;
inline constexpr uint32_t kErrModNotFound = 126;
inline constexpr uint32_t kErrProcNotFound = 127;
inline constexpr uint32_t kErrDirNotEmpty = 145;
inline constexpr uint32_t kErrBadPathname = 161;
inline constexpr uint32_t kErrAlreadyExists = 183;
inline constexpr uint32_t kErrFilenameExcedRange = 206;
inline constexpr uint32_t kErrFileTooLarge = 223;
inline constexpr uint32_t kErrMoreData = 234;
inline constexpr uint32_t kErrWaitTimeout = 258;
inline constexpr uint32_t kErrNoMoreItems = 259;
inline constexpr uint32_t kErrIoPending = 997;
inline constexpr uint32_t kErrNoToken = 1008;
inline constexpr uint32_t kErrBadFormat = 11;
inline constexpr uint32_t kErrNoMoreFiles = 18;
inline constexpr uint32_t kErrTimeout = 1460;
inline constexpr uint32_t kErrBadExeFormat = 193;
inline constexpr uint32_t kErrNotFound = 1168;

uint32_t GetLastError();
void SetLastError(uint32_t error);

// The Windows number of an errno value; values without a counterpart map to 31 (general failure).
uint32_t ErrorFromErrno(int errnoValue);

// A Windows error number in words, as the system's message function gives it ("no space left on
// device"); "error N" for a number without words here.
std::string ErrorText(uint32_t error);

// Sets the last error from errno and returns it.
uint32_t SetLastErrorFromErrno();

}  // namespace platform
