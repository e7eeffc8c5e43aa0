// The system modules that this platform layer provides itself (see platform/Library.h).
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::posix {

struct BuiltinExport {
    const char* name;
    void* address;
};

struct BuiltinModule {
    const char16_t* fileName;  // lower case
    const BuiltinExport* exports;
    size_t count;
};

extern const BuiltinModule kKernel32Module;

// The built-in module of that file name (compared without regard to case), or null.
const BuiltinModule* FindBuiltinModule(std::u16string_view fileName);

}  // namespace platform::posix
