#include "platform/Library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/Process.h"
#include "platform/SystemPaths.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"
#include "platform/posix/BuiltinModules.h"

namespace platform {
namespace posix {

namespace {
// Every built-in module; a new one is added here.
const BuiltinModule* const kModules[] = {&kKernel32Module};
}  // namespace

const BuiltinModule* FindBuiltinModule(std::u16string_view fileName) {
    for (const BuiltinModule* module : kModules) {
        std::u16string_view name(module->fileName);
        if (name.size() != fileName.size()) continue;
        bool same = true;
        for (size_t k = 0; k < name.size() && same; ++k) {
            char16_t c = fileName[k];
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            same = c == name[k];
        }
        if (same) return module;
    }
    return nullptr;
}

}  // namespace posix

namespace {

const posix::BuiltinModule* AsBuiltin(ModuleHandle module) {
    for (const posix::BuiltinModule* builtin : posix::kModules) {
        if (module == builtin) return builtin;
    }
    return nullptr;
}

std::u16string WithoutTrailingSeparators(std::u16string path) {
    while (path.size() > 1 && path.back() == kPathSeparator) path.pop_back();
    return path;
}

// The libraries loaded from verified files, each with the descriptor its name refers to.
struct LoadedLibrary {
    UniqueFd descriptor;
    std::string name;
    size_t references = 0;
};

std::mutex& LoadedLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: libraries are freed at exit too
    return *lock;
}

std::map<ModuleHandle, LoadedLibrary>& Loaded() {
    static auto* loaded = new std::map<ModuleHandle, LoadedLibrary>;
    return *loaded;
}

// The Windows number that fits a dlopen failure best.
uint32_t LoadErrorFromDlerror(const char* text, const std::string& path) {
    struct stat info {};
    if (!path.empty() && ::stat(path.c_str(), &info) != 0) return kErrModNotFound;
    if (!text) return kErrModNotFound;
    if (std::strstr(text, "undefined symbol")) return kErrProcNotFound;
    if (std::strstr(text, "invalid ELF header") || std::strstr(text, "file too short") ||
        std::strstr(text, "wrong ELF class") || std::strstr(text, "not an ELF"))
        return kErrBadExeFormat;
    return kErrModNotFound;
}

ModuleHandle Open(const std::string& path, const std::string& realPath) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        SetLastError(LoadErrorFromDlerror(::dlerror(), realPath));
        return nullptr;
    }
    SetLastError(kErrSuccess);
    return handle;
}

}  // namespace

std::u16string GetSystemDirectory() {
    return Utf8ToUtf16(SystemRoot() + "/usr/lib");
}

ModuleHandle LoadLibrary(const std::u16string& path) {
    size_t cut = path.rfind(kPathSeparator);
    std::u16string fileName = cut == std::u16string::npos ? path : path.substr(cut + 1);
    if (const posix::BuiltinModule* builtin = posix::FindBuiltinModule(fileName)) {
        if (cut == std::u16string::npos || WithoutTrailingSeparators(path.substr(0, cut + 1)) ==
                                               WithoutTrailingSeparators(GetSystemDirectory())) {
            SetLastError(kErrSuccess);
            return const_cast<posix::BuiltinModule*>(builtin);
        }
    }
    if (cut == std::u16string::npos) {
        // dlopen would search the system's library path for a bare name; Windows would not.
        SetLastError(kErrModNotFound);
        return nullptr;
    }
    std::string narrow = Utf16ToUtf8(path);
    return Open(narrow, narrow);
}

ModuleHandle LoadLibraryFromFile(const PinnedFile& file) {
    if (!file.IsOpen()) {
        SetLastError(kErrInvalidHandle);
        return nullptr;
    }
    // Only exactly the checked bytes are loaded: a file others could change, too large to seal, is
    // refused.
    if (!file.IsProtected()) {
        SetLastError(kErrFileTooLarge);
        return nullptr;
    }
    // The library keeps a descriptor of its own for as long as it is loaded, so its name keeps
    // naming it whatever the caller does with the file.
    UniqueFd kept(::fcntl(file.Handle(), F_DUPFD_CLOEXEC, 0));
    if (!kept) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    // The dynamic loader knows libraries by name first (every name a library was ever opened
    // under): a library still loaded as "/proc/self/fd/N" (one in use, or one that cannot be
    // unloaded, as any C++ library with unique symbols) would be handed out again for another
    // file opened as descriptor N. Each load therefore gets a name never used before: the same
    // descriptor path with a distinct run of "./" and "//" steps, one per bit of a counter.
    static std::atomic<uint64_t> loads{0};
    uint64_t count = loads.fetch_add(1);
    std::string name = "/proc/self/fd/";
    for (; count > 0; count >>= 1) name += (count & 1) ? "./" : "//";
    name += std::to_string(kept.Get());
    ModuleHandle module = Open(name, name);
    if (!module) return nullptr;
    std::lock_guard<std::mutex> guard(LoadedLock());
    LoadedLibrary& entry = Loaded()[module];
    // The same copy loaded again is the same library: its first descriptor and name stay.
    if (!entry.descriptor) {
        entry.descriptor = std::move(kept);
        entry.name = name;
    }
    ++entry.references;
    return module;
}

void* GetProcAddress(ModuleHandle module, const char* name) {
    if (!module || !name) {
        SetLastError(module ? kErrProcNotFound : kErrInvalidHandle);
        return nullptr;
    }
    if (const posix::BuiltinModule* builtin = AsBuiltin(module)) {
        for (size_t k = 0; k < builtin->count; ++k) {
            if (std::strcmp(builtin->exports[k].name, name) == 0) {
                SetLastError(kErrSuccess);
                return builtin->exports[k].address;
            }
        }
        SetLastError(kErrProcNotFound);
        return nullptr;
    }
    ::dlerror();
    void* address = ::dlsym(module, name);
    if (!address) {
        SetLastError(kErrProcNotFound);
        return nullptr;
    }
    SetLastError(kErrSuccess);
    return address;
}

bool FreeLibrary(ModuleHandle module) {
    if (!module) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (AsBuiltin(module)) return true;
    if (::dlclose(module) != 0) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    std::lock_guard<std::mutex> guard(LoadedLock());
    auto found = Loaded().find(module);
    if (found != Loaded().end() && --found->second.references == 0) {
        // A library that stays mapped (unique symbols, or bound by another library) keeps its
        // descriptor for good.
        void* still = ::dlopen(found->second.name.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (still) {
            (void)::dlclose(still);                    // only the reference NOLOAD just took
            (void)found->second.descriptor.Release();  // deliberately never closed
        }
        Loaded().erase(found);
    }
    return true;
}

}  // namespace platform
