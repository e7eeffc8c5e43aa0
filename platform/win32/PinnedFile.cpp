#include "platform/PinnedFile.h"

#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/win32/CommandLine.h"
#include "platform/win32/Handle.h"
#include "platform/win32/ProgramImage.h"

namespace platform {
namespace {

using win32::FromHandle;
using win32::ToHandle;
using win32::Wide;

// Shared for reading only: while the handle is held, nobody can write, rename or delete the file,
// so what is checked through it is what is used.
HANDLE OpenShareReadOnly(const std::u16string& path, DWORD access) {
    return ::CreateFileW(Wide(path), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
}

}  // namespace

bool PinnedFile::Open(const std::u16string& path) {
    Close();
    // The time-preserving open: with the right to keep the time stamps where it is granted.
    HANDLE handle = OpenShareReadOnly(path, GENERIC_READ | FILE_WRITE_ATTRIBUTES);
    bool keepTimes = handle != INVALID_HANDLE_VALUE;
    if (!keepTimes && ::GetLastError() == ERROR_ACCESS_DENIED) handle = OpenShareReadOnly(path, GENERIC_READ);
    if (handle == INVALID_HANDLE_VALUE) return false;
    UniqueFd file(FromHandle(handle));
    // Files only (a folder fails the open with 5 already): no pipe or device.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        SetLastError(kErrAccessDenied);
        return false;
    }
    if (keepTimes) {
        FILETIME keep{0xFFFFFFFF, 0xFFFFFFFF};
        (void)::SetFileTime(handle, nullptr, &keep, &keep);  // if refused, reads still work
    }
    original_ = std::move(file);
    path_ = path;
    SetLastError(kErrSuccess);
    return true;
}

void PinnedFile::Close() {
    sealed_.Reset();
    original_.Reset();
    path_.clear();
}

std::string PinnedFile::DescriptorPath() const {
    // The file's own name as the handle reaches it; the path it was opened by if that is unknown.
    if (!IsOpen()) return {};
    std::wstring name;
    if (!win32::PathOfHandle(ToHandle(Handle()), name)) return Utf16ToUtf8(path_);
    return Utf16ToUtf8(std::u16string(name.begin(), name.end()));
}

bool StartPinnedProgram(const PinnedFile& file, ProcessStart start, ChildProcess& child) {
    if (!file.IsOpen()) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    // CreateProcessW by the held file's name, checked to have reached that file; a program that
    // needs elevation fails here with 740 for the caller to ask the shell.
    start.image = file.Handle();
    if (start.arguments.empty()) start.arguments.push_back(Utf16ToUtf8(file.Path()));
    return child.Start(start);
}

bool StartPinnedProgram(const PinnedFile& file, const std::vector<std::u16string>& arguments,
                        uint32_t& processId) {
    processId = 0;
    if (!file.IsOpen()) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    std::wstring path;
    if (!win32::PathOfHandle(ToHandle(file.Handle()), path)) return false;
    std::vector<std::wstring> wide;
    for (const auto& argument : arguments) wide.emplace_back(argument.begin(), argument.end());
    const std::wstring parameters = win32::JoinCommandLine(wide);
    // The shell starts the tray as the user would (its manifest, its own console-less session). No
    // SEE_MASK_INVOKEIDLIST: for a program it changes nothing, and Wine refuses it without an item list.
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpFile = path.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return false;
    if (!info.hProcess) {
        // Handed to a running program instead of a new process: nothing of ours to name.
        SetLastError(kErrInvalidHandle);
        return false;
    }
    UniqueFd process(FromHandle(info.hProcess));
    // The shell takes no handle: a program that is not the held file is ended at once.
    if (!win32::RunsImage(info.hProcess, ToHandle(file.Handle()))) {
        ::TerminateProcess(info.hProcess, 1);
        ::WaitForSingleObject(info.hProcess, INFINITE);
        SetLastError(kErrAccessDenied);
        return false;
    }
    processId = ::GetProcessId(info.hProcess);
    SetLastError(kErrSuccess);
    return true;
}

bool AllowExecution(const PinnedFile& file) {
    // A readable file may be started here: there is no execute bit to add.
    if (file.IsOpen()) return true;
    SetLastError(kErrInvalidHandle);
    return false;
}

}  // namespace platform
