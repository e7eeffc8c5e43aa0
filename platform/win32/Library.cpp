#include "platform/Library.h"

#include <vector>

#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/win32/WindowsApi.h"

namespace platform {
namespace {

bool IsBareName(const std::u16string& path) {
    return path.find_first_of(u"\\/:") == std::u16string::npos;
}

}  // namespace

std::u16string GetSystemDirectory() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        UINT length = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) return win32::FromWide(buffer.data(), length);
        buffer.resize(length + 1);
    }
}

ModuleHandle LoadLibrary(const std::u16string& path) {
    if (path.empty()) {
        SetLastError(kErrModNotFound);
        return nullptr;
    }
    // A bare name is a system module and is looked for only in the system folder, never beside the
    // program or in the current folder, where anyone might have put a file of that name. A path
    // loads exactly that file, its own dependencies found beside it first.
    const DWORD flags = IsBareName(path) ? LOAD_LIBRARY_SEARCH_SYSTEM32 : LOAD_WITH_ALTERED_SEARCH_PATH;
    HMODULE module = ::LoadLibraryExW(win32::Wide(path), nullptr, flags);
    if (!module) return nullptr;  // 126, 193, 127 ... as the loader reports them
    SetLastError(kErrSuccess);
    return module;
}

ModuleHandle LoadLibraryFromFile(const PinnedFile& file) {
    if (!file.IsOpen()) {
        SetLastError(kErrInvalidHandle);
        return nullptr;
    }
    // The pinned file is held open with read sharing only: while it is, nobody can write, rename or
    // delete it, so its path names the very bytes that were checked through the handle.
    return LoadLibrary(file.Path());
}

void* GetProcAddress(ModuleHandle module, const char* name) {
    if (!module || !name) {
        SetLastError(module ? kErrProcNotFound : kErrInvalidHandle);
        return nullptr;
    }
    FARPROC address = ::GetProcAddress(static_cast<HMODULE>(module), name);
    if (!address) return nullptr;
    SetLastError(kErrSuccess);
    return reinterpret_cast<void*>(address);
}

bool FreeLibrary(ModuleHandle module) {
    if (!module) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    return ::FreeLibrary(static_cast<HMODULE>(module)) != FALSE;
}

}  // namespace platform
