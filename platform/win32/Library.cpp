#include "platform/Library.h"

#include <vector>

#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/Text.h"
#include "platform/win32/Handle.h"

namespace platform {
namespace {

bool IsBareName(const std::u16string& path) {
    return path.find_first_of(u"\\/:") == std::u16string::npos;
}

// The held file's present name (a folder above it may have been renamed since it was opened), as a
// plain drive path where one fits, since that is what the loader reports back.
std::u16string LoaderPath(const PinnedFile& file) {
    std::u16string path = Utf8ToUtf16(file.DescriptorPath());
    const std::u16string prefix = u"\\\\?\\";
    if (path.compare(0, prefix.size(), prefix) == 0 && path.size() - prefix.size() < MAX_PATH &&
        path.size() > prefix.size() + 2 && path[prefix.size() + 1] == u':')
        path.erase(0, prefix.size());
    return path.empty() ? file.Path() : path;
}

bool SameFile(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION first{}, second{};
    return ::GetFileInformationByHandle(a, &first) && ::GetFileInformationByHandle(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

// Whether the module was mapped from the file behind the handle.
bool IsFileOf(HMODULE module, HANDLE file) {
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        DWORD length = ::GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return false;
        if (length < name.size()) break;
        name.resize(name.size() * 2);
    }
    HANDLE mapped = ::CreateFileW(name.data(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mapped == INVALID_HANDLE_VALUE) return false;
    bool same = SameFile(mapped, file);
    ::CloseHandle(mapped);
    return same;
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
    // delete it. It is loaded by the name its handle has now, and refused unless the module the
    // loader mapped is that very file, so what runs is what was checked.
    std::u16string path = LoaderPath(file);
    ModuleHandle module = LoadLibrary(path);
    if (!module) return nullptr;
    if (!IsFileOf(static_cast<HMODULE>(module), win32::ToHandle(file.Handle()))) {
        ::FreeLibrary(static_cast<HMODULE>(module));
        SetLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    SetLastError(kErrSuccess);
    return module;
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
