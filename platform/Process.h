// The process itself: ids, its executable's path, full-path resolution, environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

uint32_t GetCurrentProcessId();
uint32_t GetCurrentThreadId();

// The executable's own path (narrow), as GetModuleFileNameA gives it.
std::string GetModuleFileName();

// The folder separator of this platform's paths.
inline constexpr char16_t kPathSeparator = u'/';
inline constexpr char kPathSeparatorNarrow = '/';

// Lexical absolute path against the current directory, as the Windows full-path function makes it:
// "." and ".." are folded, symbolic links are not resolved, a trailing separator is kept.
std::u16string GetFullPathName(const std::u16string& path);

// The current directory (wide), without a trailing separator.
std::u16string GetCurrentDirectory();

std::optional<std::string> GetEnvironmentVariable(const char* name);

}  // namespace platform
