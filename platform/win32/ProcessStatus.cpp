#include "platform/ProcessStatus.h"

#include <algorithm>

#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/win32/Handle.h"
// clang-format off
#include <psapi.h>
// clang-format on

// psapi.h renames these to kernel32's K32 forms; the platform layer's function keeps its name.
#undef EnumProcesses
#undef EnumProcessModules
#undef GetModuleBaseNameW

namespace platform {
namespace {

using win32::FromHandle;
using win32::ToHandle;

bool Failed(DWORD error) {
    SetLastError(error);
    return false;
}

bool Ended(HANDLE process) {
    return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

}  // namespace

bool EnumProcesses(std::vector<uint32_t>& ids) {
    ids.clear();
    std::vector<DWORD> listed(1024);
    for (;;) {
        DWORD bytes = 0;
        if (!::K32EnumProcesses(listed.data(), static_cast<DWORD>(listed.size() * sizeof(DWORD)), &bytes))
            return false;
        // A full buffer may have cut the list short: asked again with more room.
        if (bytes < listed.size() * sizeof(DWORD)) {
            ids.assign(listed.begin(), listed.begin() + bytes / sizeof(DWORD));
            SetLastError(kErrSuccess);
            return true;
        }
        listed.resize(listed.size() + 256);
    }
}

bool ProcessHandle::Open(uint32_t processId, bool forQueryAndRead) {
    fd_.Reset();
    id_ = 0;
    const DWORD query =
        forQueryAndRead ? PROCESS_QUERY_INFORMATION | PROCESS_VM_READ : PROCESS_QUERY_LIMITED_INFORMATION;
    // The handle of the search is the handle of the kill: with the right to end it where that is
    // granted, else without (the termination then fails and the wait tells).
    HANDLE process = ::OpenProcess(query | SYNCHRONIZE | PROCESS_TERMINATE, FALSE, processId);
    if (!process && ::GetLastError() == ERROR_ACCESS_DENIED)
        process = ::OpenProcess(query | SYNCHRONIZE, FALSE, processId);
    if (!process) return false;  // 5 access denied, 87 no such process
    fd_.Reset(FromHandle(process));
    id_ = processId;
    SetLastError(kErrSuccess);
    return true;
}

bool ProcessHandle::ImagePath(std::u16string& path) const {
    path.clear();
    if (!fd_) return Failed(ERROR_INVALID_HANDLE);
    HANDLE process = ToHandle(fd_.Get());
    if (Ended(process)) return Failed(ERROR_INVALID_PARAMETER);
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD length = static_cast<DWORD>(buffer.size());
    while (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) {
        const DWORD error = ::GetLastError();
        // Wine answers 6 on a sound handle while a new process has not yet mapped its program:
        // it runs from no named file so far.
        if (error == ERROR_INVALID_HANDLE) return Failed(ERROR_PARTIAL_COPY);
        if (error != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) return Failed(error);
        buffer.resize(buffer.size() * 2);
        length = static_cast<DWORD>(buffer.size());
    }
    const std::u16string named = win32::FromWide(buffer.data(), length);
    // The file's own spelling with links resolved, as GetFinalPathName gives the caller's path; an
    // image whose file is gone keeps the name it ran from.
    if (!GetFinalPathName(named, path)) path = named;
    SetLastError(kErrSuccess);
    return true;
}

bool ProcessHandle::Terminate() const {
    if (!fd_) return Failed(ERROR_INVALID_HANDLE);
    return ::TerminateProcess(ToHandle(fd_.Get()), 0) != FALSE;
}

bool ProcessHandle::WaitForExit(uint32_t timeoutMs) const {
    if (!fd_) return Failed(ERROR_INVALID_HANDLE);
    DWORD waited = ::WaitForSingleObject(ToHandle(fd_.Get()), timeoutMs);
    if (waited == WAIT_OBJECT_0) return true;
    if (waited == WAIT_TIMEOUT) SetLastError(kErrWaitTimeout);
    return false;
}

}  // namespace platform
