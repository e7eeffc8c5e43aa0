// Folder and file operations that installation relies on.
#pragma once

#include <cstdint>
#include <string>

// A file descriptor here (INVALID_HANDLE_VALUE is -1).
using FileHandle = int;
inline constexpr FileHandle INVALID_FILE_HANDLE = -1;

// The path of `name` inside `folder`, joined with this platform's separator.
std::u16string JoinPath(const std::u16string& folder, const std::u16string& name);

FileHandle OpenForReadKeepTimes(const std::u16string& path, uint32_t shareMode, uint32_t flagsAndAttributes);
bool CreateDirectoryRecursiveW(const std::u16string& path, uint32_t continueOnError, uint32_t secure);
bool RemoveDirectoryRecursiveW(const std::u16string& path, uint32_t keepTop);
bool CopyDirectoryRecursiveW(const std::u16string& source, const std::u16string& target);
