// The process itself: ids, its executable's path, full-path resolution, environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

uint32_t GetCurrentProcessId();
uint32_t GetCurrentThreadId();

// The executable's own path (narrow), as GetModuleFileNameA gives it.
std::string GetModuleFileName();

// The folder separator of this platform's paths.
#ifdef _WIN32
inline constexpr char16_t kPathSeparator = u'\\';
inline constexpr char kPathSeparatorNarrow = '\\';
#else
inline constexpr char16_t kPathSeparator = u'/';
inline constexpr char kPathSeparatorNarrow = '/';
#endif

// Whether path names a place independently of the current directory ("/x" here; "C:\x" or
// "\\server\x" on Windows).
[[nodiscard]] bool IsAbsolutePath(std::string_view path);

// Lexical absolute path against the current directory, as the Windows full-path function makes it:
// "." and ".." are folded, symbolic links are not resolved, a trailing separator is kept.
std::u16string GetFullPathName(const std::u16string& path);

// The current directory (wide), without a trailing separator. Empty (last error 123) when its name is
// not valid UTF-8: its wide form would name another folder.
std::u16string GetCurrentDirectory();

// Whether the executable's path and the current directory can be represented exactly as wide text
// (here: are valid UTF-8). False with last error 123 and problem saying which path cannot; a launcher
// started from such a path would otherwise read and write beside it, in a folder of another name.
[[nodiscard]] bool ProcessPathsAreRepresentable(std::string& problem);

std::optional<std::string> GetEnvironmentVariable(const char* name);

#ifndef _WIN32
// The first executable file of that name in the folders of $PATH, empty when there is none (the
// tools start helper programs by full path).
std::string FindProgramOnPath(const std::string& name);
#endif

// A program without a console of its own (Windows' GUI subsystem) that was started from a console
// window without redirection has no standard output or error: those it lacks are connected to that
// console. Streams the parent handed over stay as they are; Linux has nothing to connect.
void ConnectMissingStandardStreams();

// Ends the process at once with exitCode: no destructor, static or otherwise, and no exit handler
// runs, so another thread still working cannot meet objects being torn down. Streams are not flushed.
[[noreturn]] void EndProcessNow(int exitCode);

}  // namespace platform
