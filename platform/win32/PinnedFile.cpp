#include "platform/PinnedFile.h"

#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/win32/Handle.h"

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
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD length =
            ::GetFinalPathNameByHandleW(ToHandle(Handle()), name.data(), static_cast<DWORD>(name.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return Utf16ToUtf8(path_);
        if (length < name.size()) {
            name.resize(length);
            return Utf16ToUtf8(
                std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), name.size()));
        }
        name.resize(length);
    }
}

bool StartPinnedProgram(const PinnedFile&, ProcessStart, ChildProcess&) {
    // STUB(win32): Windows backend (2 of 3)
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool StartPinnedProgram(const PinnedFile&, const std::vector<std::u16string>&, uint32_t&) {
    // STUB(win32): Windows backend (2 of 3)
    SetLastError(kErrCallNotImplemented);
    return false;
}

bool AllowExecution(const PinnedFile& file) {
    // A readable file may be started here: there is no execute bit to add.
    if (file.IsOpen()) return true;
    SetLastError(kErrInvalidHandle);
    return false;
}

}  // namespace platform
