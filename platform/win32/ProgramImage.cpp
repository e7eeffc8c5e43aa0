/*
 * Matches programs by file identity instead of by spelling. PathOfHandle turns an open handle into
 * a name that a start can use; RunsImage goes from a running process to its image name, opens that
 * file and lets SameFile compare it with the caller's handle. Both enlarge their buffer until the
 * name fits.
 */
#include "platform/win32/ProgramImage.h"

#include <vector>

#include "platform/UniqueFd.h"
#include "platform/win32/Handle.h"

namespace platform::win32 {
namespace {

// Both handles are open during the comparison, so neither file's index can pass to another file
// meanwhile. A failed query counts as a different file.
bool SameFile(HANDLE one, HANDLE other) {
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    return ::GetFileInformationByHandle(one, &a) && ::GetFileInformationByHandle(other, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

bool PathOfHandle(HANDLE file, std::wstring& path) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return false;
        // A length below the buffer size is a complete name; otherwise it is the room needed.
        // Removing "\\?\UNC\" and adding "\\" shortens a path by 6, removing "\\?\" by 4.
        if (length < buffer.size()) {
            path.assign(buffer.data(), length);
            // The plain form where it fits: the shell refuses the "\\?\" one, and a started program
            // would see it as its own name.
            if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0 && path.size() - 6 < MAX_PATH)
                path = L"\\\\" + path.substr(8);
            else if (path.compare(0, 4, L"\\\\?\\") == 0 && path.size() - 4 < MAX_PATH)
                path = path.substr(4);
            return true;
        }
        buffer.resize(length + 1);
    }
}

bool RunsImage(HANDLE process, HANDLE image) {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD length = static_cast<DWORD>(buffer.size());
    while (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) {
        // Doubling from 260 reaches 33280, the last size tried.
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() > 32768) return false;
        buffer.resize(buffer.size() * 2);
        length = static_cast<DWORD>(buffer.size());
    }
    const std::wstring path(buffer.data(), length);
    HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    UniqueFd opened(FromHandle(file));
    return SameFile(file, image);
}

}  // namespace platform::win32
