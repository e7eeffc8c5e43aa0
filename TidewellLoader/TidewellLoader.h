// The loader of the component-update library "RuRoruve64.dll": finds it in a folder, checks its
// signature when "tdwcfg.ini" asks for it, resolves all 46 exports, tells the library where it was
// loaded from, and counts references so that the last release unloads it. Narrow texts are UTF-8.
// The loader writes no log lines; its callers log its result codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "TidewellLoader/TidewellContract.h"

// Result codes of LoadTidewellLibrary.
inline constexpr uint32_t TDW_LOAD_OK = 0;
inline constexpr uint32_t TDW_LOAD_BAD_FOLDER = 1;
inline constexpr uint32_t TDW_LOAD_BAD_SECOND_PATH = 2;
inline constexpr uint32_t TDW_LOAD_NOT_LOADABLE = 3;  // signature check failed or the file did not load
inline constexpr uint32_t TDW_LOAD_MISSING_EXPORT = 4;
inline constexpr uint32_t TDW_LOAD_LIB_PROPERTY_REFUSED = 5;
inline constexpr uint32_t TDW_LOAD_PATH_PROPERTY_REFUSED = 6;
inline constexpr uint32_t TDW_LOAD_NO_LOCK = 7;

inline constexpr const char* TDW_LIBRARY_FILE = "RuRoruve64.dll";
inline constexpr const char* TDW_CONFIG_FILE = "tdwcfg.ini";

// Adds a reference to the loaded library, or loads it from folder (null or empty: the current
// folder). Returns one of the codes above; anything but TDW_LOAD_OK leaves nothing loaded by it.
[[nodiscard]] uint32_t LoadTidewellLibrary(const char* folder);
// Drops one reference; the release that brings the count from 1 to 0 unloads the library.
void ReleaseTidewellLibrary();

// Whether "tdwcfg.ini" with this content demands the library's signature check: a non-zero
// decimal "check_file_signature" among the lines before the first section header.
bool TidewellConfigDemandsSignatureCheck(std::string_view iniText);
// Whether a signer display name is on the loader's allow list.
bool TidewellSignerAllowed(const std::u16string& signerName);

// The loader state, for tests and diagnostics.
int32_t TidewellReferenceCount();
// Whether any of the 46 entry-point slots is set.
bool TidewellAnySlotResolved();
bool TidewellIsLoaded();

// The eight exports the launcher calls. Wrapped ones take a reference around the call and return
// their failure value when the library cannot be loaded; unwrapped ones call the resolved export
// directly and answer with their failure value when it is not resolved.
namespace TidewellLoader {
int32_t ZvuSetProperty(const char* name, const char* value);                   // unwrapped: 0
void* ZvuCreateContext(void* reserved);                                        // unwrapped: null
void ZvuReleaseContext(void* context);                                         // unwrapped: nothing
int32_t ZvuSetPropertyEx(const char* name, const char* value, void* context);  // unwrapped: 0
uint32_t ZvuUpdateEx(TDWComponentRecord* records, uint32_t count, TDWUpdateOptions* options,
                     uint32_t reserved, TDWProgressCallback callback, void* callbackContext,
                     void* context);                                     // wrapped: 53
uint32_t ZvuGetErrorString(uint32_t code, char* buffer, uint32_t size);  // wrapped: 0, buffer untouched
TDWVersion ZvuMakeVersionBuild(const char* text);                        // wrapped: all zero
void ZvuMakeQuarraPtnVersionString(const TDWVersion* version, char* buffer,
                                   uint32_t size);  // wrapped: nothing
}  // namespace TidewellLoader
