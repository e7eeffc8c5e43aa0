// Plain file access through handles, as the XML byte sources and the deployment tools need it.
// Every failure sets the last error (Windows numbers, platform/LastError.h).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A file descriptor here; kInvalidFile stands for INVALID_HANDLE_VALUE.
using FileDescriptor = int;
inline constexpr FileDescriptor kInvalidFile = -1;

// Opens an existing file for reading, shared for reading. With keepAccessTime the read does not
// move the file's last-access time where the system allows it. A folder is refused with 5, as
// opening one without backup semantics is on Windows.
FileDescriptor OpenFileForRead(const std::u16string& path, bool keepAccessTime);

// Creates a new file for writing that must not exist yet (183 when it does); mode as for a new file.
FileDescriptor CreateNewFileForWrite(const std::u16string& path);

// One read of up to size bytes; 0 bytes with true is the end of the file.
bool ReadFile(FileDescriptor file, void* buffer, uint32_t size, uint32_t& bytesRead);
// Writes all size bytes.
bool WriteFile(FileDescriptor file, const void* buffer, uint32_t size);
// Makes what was written durable.
bool FlushFileBuffers(FileDescriptor file);
bool GetFileSize(FileDescriptor file, uint64_t& size);
// Moves the read position to an absolute offset from the start.
bool SetFilePointer(FileDescriptor file, int64_t offset);
void CloseFile(FileDescriptor file);

// Renames source over target, replacing target in one step (MoveFileEx with replace-existing).
bool MoveFileReplace(const std::u16string& source, const std::u16string& target);
bool DeleteFile(const std::u16string& path);

}  // namespace platform
