#include "platform/LogFile.h"

#include "platform/Text.h"
#include "platform/win32/WindowsApi.h"

namespace platform {
namespace {

bool WriteAllTo(HANDLE file, const char* data, size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

}  // namespace

bool AppendToLogFile(const char* path, const char* data, size_t size) {
    win32::LastErrorKeeper keep;
    const std::u16string widePath = Utf8ToUtf16(path);
    // Append-only access writes every line at the end, whoever else appends. A reparse point is
    // opened as itself, never followed, and refused below, as is a file of several names.
    HANDLE file = ::CreateFileW(win32::Wide(widePath), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
              !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
              info.nNumberOfLinks == 1 && WriteAllTo(file, data, size);
    ::CloseHandle(file);
    return ok;
}

bool RemoveLogFile(const char* path) {
    win32::LastErrorKeeper keep;
    const std::u16string widePath = Utf8ToUtf16(path);
    // DeleteFileW removes a link itself, never its target.
    if (::DeleteFileW(win32::Wide(widePath))) return true;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

void WriteDebugOutput(const char* data, size_t size) {
    win32::LastErrorKeeper keep;
    // OutputDebugStringA takes terminated text: the data goes in terminated pieces.
    char piece[512];
    while (size > 0) {
        const size_t n = size < sizeof piece - 1 ? size : sizeof piece - 1;
        for (size_t i = 0; i < n; ++i) piece[i] = data[i];
        piece[n] = '\0';
        ::OutputDebugStringA(piece);
        data += n;
        size -= n;
    }
}

}  // namespace platform
