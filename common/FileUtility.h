// Folder and file operations that installation relies on.
#pragma once

#include <cstdint>
#include <map>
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

// The entries of a folder tree at one moment: each path below the folder (relative to it) and
// whether it is a folder; links are entries, never followed.
using FolderContents = std::map<std::u16string, bool>;

// Records what the folder holds. False with the last error set when a folder of the tree cannot be
// listed.
[[nodiscard]] bool RecordFolderContents(const std::u16string& folder, FolderContents& contents);

// Removes from the folder every entry that `before` does not hold, or holds as the other kind (a
// folder where a file was, or the reverse), with all it contains; what was there before stays as it
// is now. Goes on past an entry it cannot remove and then returns false with that entry's error.
[[nodiscard]] bool RemoveEntriesAddedSince(const std::u16string& folder, const FolderContents& before);
