// Files and folders, in the shape of the Windows file calls. Every call that fails sets the last error
// (Windows numbers) and returns false, an invalid handle or kInvalidFileAttributes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

// A descriptor; on Windows a HANDLE in its 32-bit form (see UniqueFd.h).
using FileHandle = int;
inline constexpr FileHandle kInvalidFileHandle = -1;

// File attributes, as FindFirstFileW and GetFileAttributesW report them.
inline constexpr uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
// A link (Windows: a reparse point). Never together with kFileAttributeDirectory here: a link to a
// folder is not a folder.
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// Access rights for CreateFileForRead.
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kFileWriteAttributes = 0x00000100;

// Share modes.
inline constexpr uint32_t kFileShareRead = 0x1;
inline constexpr uint32_t kFileShareWrite = 0x2;
inline constexpr uint32_t kFileShareDelete = 0x4;

// The security a folder is created with, built from an access list in SDDL.
struct FolderSecurity {
    uint32_t mode = 0;    // the folder's permission bits (Linux)
    std::u16string sddl;  // the checked text the folder's security descriptor is built from (Windows)
};

// ConvertStringSecurityDescriptorToSecurityDescriptorW (revision 1) for a folder. False (last error 87)
// when the text is not a DACL this layer understands.
[[nodiscard]] bool ConvertSddlToFolderSecurity(std::u16string_view sddl, FolderSecurity& security);

// CreateDirectoryW: null security gives the default one. Last error 183 when something of that name
// exists; 3 for an empty path; on Linux 161 for a network path (two leading separators) or a path
// beginning with a backslash, which have no meaning there.
[[nodiscard]] bool CreateDirectory(const std::u16string& path, const FolderSecurity* security);
// RemoveDirectoryW: the folder must be empty.
[[nodiscard]] bool RemoveDirectory(const std::u16string& path);
// Whether path is a link to a folder that only root or the running user can change: the folder it
// resolves to belongs to one of them and no one else may write to it, nor to any folder above it (a
// sticky folder above counts as safe). An administrator's link to a folder moved to another disk is
// such a folder; a link to a folder others can write could be turned into one leading anywhere.
[[nodiscard]] bool IsTrustedLinkToFolder(const std::u16string& path);

// DeleteFileW.
[[nodiscard]] bool DeleteFile(const std::u16string& path);

uint32_t GetFileAttributes(const std::u16string& path);
// Only the read-only attribute has an effect here.
[[nodiscard]] bool SetFileAttributes(const std::u16string& path, uint32_t attributes);

// CopyFileW with failIfExists clear: replaces the target whole or not at all.
[[nodiscard]] bool CopyFile(const std::u16string& source, const std::u16string& target);

// CreateFileW on an existing file for reading. desiredAccess: kGenericRead, optionally with
// kFileWriteAttributes. The share mode and flags have no effect here.
[[nodiscard]] FileHandle CreateFileForRead(const std::u16string& path, uint32_t desiredAccess,
                                           uint32_t shareMode, uint32_t flagsAndAttributes);
// SetFileTime with 0xFFFFFFFF'FFFFFFFF for the last-access and last-write times: operations through this
// handle leave the time stamps alone. Needs a handle opened with kFileWriteAttributes.
[[nodiscard]] bool SuspendTimeUpdates(FileHandle file);
[[nodiscard]] bool ReadFile(FileHandle file, void* buffer, uint32_t size, uint32_t& bytesRead);
[[nodiscard]] bool GetFileSize(FileHandle file, uint64_t& size);
// SetFilePointerEx from the start (FILE_BEGIN); 131 for a position before the start.
[[nodiscard]] bool SetFilePointer(FileHandle file, int64_t offset);
void CloseHandle(FileHandle file);

// CreateFileW with CREATE_NEW for writing: 80 when the file exists.
[[nodiscard]] FileHandle CreateNewFileForWrite(const std::u16string& path);
// WriteFile until every byte is written.
[[nodiscard]] bool WriteFile(FileHandle file, const void* buffer, uint32_t size);
[[nodiscard]] bool FlushFileBuffers(FileHandle file);
// _wfopen(path, L"w+b"): a new, empty binary stream (an existing file is cut to nothing). Windows
// takes the name in UTF-16, so a folder outside the ANSI code page still works. Null on failure.
[[nodiscard]] std::FILE* OpenNewStream(const std::u16string& path);
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH: the target is replaced in one step.
[[nodiscard]] bool MoveFileReplace(const std::u16string& source, const std::u16string& target);

// GetFinalPathNameByHandleW of an existing file or folder opened by its path: the full path with
// every link resolved. False (2) when nothing exists there.
[[nodiscard]] bool GetFinalPathName(const std::u16string& path, std::u16string& finalPath);

struct FolderEntry {
    std::u16string name;
    uint32_t attributes = 0;
};

// FindFirstFileW(folder + "\*"), FindNextFileW, FindClose. "." and ".." are listed too.
class FolderListing {
public:
    FolderListing() = default;
    ~FolderListing() { Close(); }
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    [[nodiscard]] bool Open(const std::u16string& folder);
    // Opens the folder itself, failing when a link stands in its place.
    [[nodiscard]] bool OpenNoFollow(const std::u16string& folder);
    // Opens the subfolder `name` of an open listing through the listing's own descriptor, failing when
    // it is a link: a walk that goes down this way never leaves the tree it started in.
    [[nodiscard]] bool OpenChild(const FolderListing& parent, const std::u16string& name);
    // False at the end (last error 18) or on a failure.
    [[nodiscard]] bool Next(FolderEntry& entry);
    void Close();

    // Within the open folder, never following a link. DeleteEntry removes a file or link (a folder: 5),
    // RemoveEntryFolder an empty subfolder, SetEntryAttributes changes the read-only attribute (a link
    // has none: nothing to do).
    [[nodiscard]] bool DeleteEntry(const std::u16string& name);
    [[nodiscard]] bool RemoveEntryFolder(const std::u16string& name);
    [[nodiscard]] bool SetEntryAttributes(const std::u16string& name, uint32_t attributes);

private:
    [[nodiscard]] bool Adopt(int fd);

    void* dir_ = nullptr;
};

}  // namespace platform
