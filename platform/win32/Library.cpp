#include "platform/Library.h"

#include <cstring>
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

// Whether the name leads to the file behind the handle.
bool NamesFile(const wchar_t* name, HANDLE file) {
    HANDLE named = ::CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    bool same = SameFile(named, file);
    ::CloseHandle(named);
    return same;
}

// Whether the image headers the loader mapped are those of the file behind the handle (the file
// position is put back): a loader that maps another module under the name asked for (Wine does so
// with its built-in modules) is caught by them.
bool HeadersMatch(HMODULE module, HANDLE file) {
    BYTE bytes[4096] = {};
    LARGE_INTEGER position{}, start{};
    if (!::SetFilePointerEx(file, start, &position, FILE_CURRENT)) return false;
    OVERLAPPED at{};
    DWORD read = 0;
    bool got = ::ReadFile(file, bytes, sizeof bytes, &read, &at) != FALSE;
    ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
    if (!got) return false;
    const auto* mapped = reinterpret_cast<const BYTE*>(module);
    const auto* fileDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes);
    const auto* mappedDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(mapped);
    if (read < sizeof(IMAGE_DOS_HEADER) || fileDos->e_magic != IMAGE_DOS_SIGNATURE ||
        fileDos->e_lfanew != mappedDos->e_lfanew || fileDos->e_lfanew < 0 ||
        static_cast<DWORD>(fileDos->e_lfanew) + sizeof(IMAGE_NT_HEADERS) > read)
        return false;
    const auto* fileNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(bytes + fileDos->e_lfanew);
    const auto* mappedNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(mapped + mappedDos->e_lfanew);
    return fileNt->Signature == IMAGE_NT_SIGNATURE &&
           std::memcmp(&fileNt->FileHeader, &mappedNt->FileHeader, sizeof fileNt->FileHeader) == 0 &&
           fileNt->OptionalHeader.AddressOfEntryPoint == mappedNt->OptionalHeader.AddressOfEntryPoint &&
           fileNt->OptionalHeader.SizeOfImage == mappedNt->OptionalHeader.SizeOfImage &&
           fileNt->OptionalHeader.CheckSum == mappedNt->OptionalHeader.CheckSum;
}

// Whether the module was mapped from the file behind the handle: by the name the loader gives it,
// and by its headers.
bool IsFileOf(HMODULE module, HANDLE file) {
    if (!HeadersMatch(module, file)) return false;
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        DWORD length = ::GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return false;
        if (length < name.size()) break;
        name.resize(name.size() * 2);
    }
    return NamesFile(name.data(), file);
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
    // delete it. It is loaded by the name its handle has now, only if that name leads to it (before
    // any code of the library runs), and kept only if the module the loader mapped is that very file.
    std::u16string path = LoaderPath(file);
    HANDLE held = win32::ToHandle(file.Handle());
    if (!NamesFile(win32::Wide(path), held)) {
        SetLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    ModuleHandle module = LoadLibrary(path);
    if (!module) return nullptr;
    if (!IsFileOf(static_cast<HMODULE>(module), held)) {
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
