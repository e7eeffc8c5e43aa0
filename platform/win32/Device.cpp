#include "platform/Device.h"

#include "platform/LastError.h"
#include "platform/win32/WindowsApi.h"

namespace platform {

Device::~Device() {
    if (handle_) ::CloseHandle(handle_);
}

// IoControl then fails until the next successful Open.
void Device::Leak() {
    handle_ = nullptr;  // deliberately never closed
}

bool Device::Open(const std::u16string& name) {
    const std::u16string prefix = u"\\\\.\\";
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) {
        SetLastError(kErrInvalidName);
        return false;
    }
    HANDLE device = ::CreateFileW(win32::Wide(name), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) return false;  // the system's error stays
    // Closed only now, so a failed Open keeps the earlier device.
    if (handle_) ::CloseHandle(handle_);
    handle_ = device;
    SetLastError(kErrSuccess);
    return true;
}

bool Device::IoControl(uint32_t code, void* inBuffer, size_t inSize, void* outBuffer, size_t outSize,
                       size_t& returned) {
    returned = 0;
    if (!handle_) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (inSize > MAXDWORD || outSize > MAXDWORD) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    OVERLAPPED overlapped{};
    // An overlapped handle needs this structure; its own event tells this request's completion
    // from others on the handle.
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent) return false;
    DWORD got = 0;
    BOOL done = ::DeviceIoControl(handle_, code, inBuffer, static_cast<DWORD>(inSize), outBuffer,
                                  static_cast<DWORD>(outSize), &got, &overlapped);
    // The request completes before this call returns: the driver's pending answer is waited for.
    if (!done && ::GetLastError() == ERROR_IO_PENDING)
        done = ::GetOverlappedResult(handle_, &overlapped, &got, TRUE);
    // Read before CloseHandle, which could overwrite it.
    const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    ::CloseHandle(overlapped.hEvent);
    // Set on failure too: a driver can return part of the data with ERROR_MORE_DATA.
    returned = got;
    SetLastError(error);
    return done != FALSE;
}

}  // namespace platform
