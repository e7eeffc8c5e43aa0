// LoadLibrary, GetProcAddress, FreeLibrary. Libraries are ELF shared objects here, whatever their
// file names say. The system's own modules ("kernel32.dll") are built into the platform layer:
// loading one by its bare name, or from the system folder, gives a module whose exports are this
// layer's own functions.
#pragma once

#include <string>

namespace platform {

class PinnedFile;

using ModuleHandle = void*;

// dlopen(path, RTLD_NOW | RTLD_LOCAL), or a built-in module. Null with the last error set
// (126: the file or one of its dependencies is missing, 193: not a shared object, 127: a symbol
// it needs is missing).
[[nodiscard]] ModuleHandle LoadLibrary(const std::u16string& path);
// Loads the library through the descriptor of an opened file, so the file that was checked
// through that descriptor is the file that gets loaded.
[[nodiscard]] ModuleHandle LoadLibraryFromFile(const PinnedFile& file);
// Null with last error 127 when the module has no such export.
void* GetProcAddress(ModuleHandle module, const char* name);
// False with the last error set when the module could not be freed.
[[nodiscard]] bool FreeLibrary(ModuleHandle module);

// The system folder (GetSystemDirectoryW): $ROOT/usr/lib, where the system's libraries live.
std::u16string GetSystemDirectory();

}  // namespace platform
