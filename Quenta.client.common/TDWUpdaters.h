// The version readers and the purge that the updaters call: each loads its engine library from the
// module folder (after its signature check), asks its question and frees the library again.
#pragma once

#include <cstdint>
#include <string>

#include "TidewellLoader/TidewellContract.h"

// All zero on failure.
TDWVersion GetQuarraEngineVersion(const std::u16string& modulePath);
TDWVersion GetQuarraPatternVersion(const std::u16string& modulePath, const std::u16string& patternPath,
                                   const std::u16string& prefix);
// Keeps only the newest pattern file of the prefix.
[[nodiscard]] bool QuarraPurge(const std::u16string& modulePath, const std::u16string& patternPath,
                               const std::u16string& prefix);

// The version is zeroed first and filled on success.
[[nodiscard]] bool getDreskEngineVersion(TDWVersion* version, const std::u16string& modulePath);
[[nodiscard]] bool getDreskPatternVersion(TDWVersion* version, const std::u16string& modulePath,
                                          const std::u16string& patternPath);
// Reads the version number at offset 32 of the pattern file's 48-byte header.
[[nodiscard]] bool GetPatternFileVersion(TDWVersion* version, const std::u16string& patternPath,
                                         const std::u16string& fileName);

// The module folder as the readers use it: one trailing separator dropped.
std::u16string ReaderModuleFolder(const std::u16string& modulePath);
