// Bindings of libraries loaded at run time: each export is reached through a slot looked up by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Library.h"

// One export a binding looks up: its name, the slot it fills and the line logged when it is missing.
struct DLLExport {
    const char* name;
    void* slot;
    // Takes the last error only, e.g. "my_curl_global_init == NULL, Error = %lu"; null logs
    // "%s = NULL, Error = %lu" with the name.
    const char* missingFormat;

    template <typename Fn>
    DLLExport(const char* exportName, Fn*& functionSlot, const char* missing = nullptr)
        : name(exportName), slot(&functionSlot), missingFormat(missing) {
        static_assert(sizeof(Fn*) == sizeof(void*));
    }
};

class DLLBase {
public:
    DLLBase() = default;
    // Frees the library when one is loaded. A binding whose library needs a shutdown call makes it
    // in its own destructor first.
    virtual ~DLLBase();
    DLLBase(const DLLBase&) = delete;
    DLLBase& operator=(const DLLBase&) = delete;

    // Verifies (where the binding requires it), loads the library from the folder and resolves its
    // exports. True when the library is loaded and every required export was found.
    virtual bool LoadAPI(const std::u16string& folder) = 0;

    // Calls LoadAPI only while the binding is not loaded yet, and keeps its result.
    bool EnsureLoaded(const std::u16string& folder);
    uint32_t IsLoaded() const { return loaded; }
    platform::ModuleHandle Module() const { return module; }

protected:
    enum class Joining {
        AddSeparator,  // folder, a separator unless the folder ends with one, then the name
        Direct,        // folder followed directly by the name
    };
    struct VerifiedLibrary {
        const char* className;     // for the log lines, e.g. "DLLlibcurl"
        const char16_t* fileName;  // e.g. u"libcurl.dll"
        Joining joining;
        bool logLoadAPI;  // the two "<class>::LoadAPI()" lines
    };

    // The verified load: the file is checked for the maker's embedded signature and the very file
    // checked is loaded; then the exports are looked up in order, stopping at the first one
    // missing (the slots filled so far keep their values and the library stays loaded).
    bool LoadVerifiedLibrary(const VerifiedLibrary& library, const std::u16string& folder,
                             const DLLExport* exports, size_t count);
    template <size_t N>
    bool LoadVerifiedLibrary(const VerifiedLibrary& library, const std::u16string& folder,
                             const DLLExport (&exports)[N]) {
        return LoadVerifiedLibrary(library, folder, exports, N);
    }

    // Looks the exports up in order. stopAtMissing: false at the first missing one; otherwise every
    // missing one is logged, its slot left null, and the result is true.
    bool ResolveExports(const DLLExport* exports, size_t count, bool stopAtMissing);
    // Frees a library left from an earlier attempt and clears the slots.
    void Unload(const DLLExport* exports, size_t count);

    platform::ModuleHandle module = nullptr;
    uint32_t loaded = 0;
};

namespace ZvCommon::Library {

// Owns a library that its user loaded itself.
class Base {
public:
    Base() = default;
    explicit Base(platform::ModuleHandle handle) : module(handle) {}
    // Frees the library; on failure the handle is kept and the error remembered.
    virtual ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    platform::ModuleHandle Handle() const { return module; }
    uint32_t FreeError() const { return freeError; }

protected:
    platform::ModuleHandle module = nullptr;
    uint32_t freeError = 0;
};

}  // namespace ZvCommon::Library
