// The stand-ins' file operations, the same on every system: paths are UTF-8 text, and what is
// installed replaces the old file whole or not at all. POSIX calls in StandinFiles.cpp, the Windows
// ones in StandinFilesWin32.cpp; what std::filesystem does alike on both is here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace standin {

inline std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline bool IsFolder(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_directory(PathOf(path), error);
}

inline bool IsRegularFile(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(PathOf(path), error);
}

inline bool MakeFolders(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(PathOf(path), error);
    return IsFolder(path);
}

inline bool RemoveFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::remove(PathOf(path), error);
}

// Whether the folder's file system has room for bytes more, beside a margin for everyone else.
inline bool RoomFor(const std::string& folder, uint64_t bytes) {
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(PathOf(folder), error);
    if (error) return false;
    const uint64_t free = space.available;
    return free >= bytes && free - bytes >= (64u << 20);
}

// The names of a folder's entries (files and folders); false when it cannot be read.
inline bool FolderEntries(const std::string& folder, std::vector<std::string>& names) {
    std::error_code error;
    std::filesystem::directory_iterator it(PathOf(folder), error);
    if (error) return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return false;
        const std::u8string name = it->path().filename().u8string();
        names.emplace_back(name.begin(), name.end());
    }
    return !error;
}

// Up to size bytes from the start of a regular file, never through a symbolic link; -1 when it
// cannot be opened.
long ReadFileStart(const std::string& path, void* buffer, size_t size);

// The system's number of the last failed file operation (errno, GetLastError).
uint32_t LastFileError();

// A new file written in large blocks (a transfer delivers small pieces), its data flushed once
// before it counts as complete, and removed unless kept. Open fails when the name is a link.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Replaces whatever file has the name; only this writer has it open.
    bool Open(const std::string& path);
    bool Write(const char* data, size_t size);
    // Writes the rest and flushes it to the disk; the file stays (closed) until Keep or the end.
    bool Finish();
    void Keep() { kept_ = true; }
    // The system's number of the first failure.
    uint32_t error() const { return error_; }

private:
    static constexpr size_t kBlock = 1 << 20;
    bool Flush();
    bool WriteAll(const char* data, size_t size);
    void Close();

    intptr_t handle_ = -1;
    std::string path_;
    std::vector<char> buffer_;
    bool kept_ = false;
    uint32_t error_ = 0;
};

// Writes content to path through a temporary file beside it: replaced whole or not at all.
bool ReplaceWholeFile(const std::string& path, const std::string& content);
// Moves a complete file over target (copying it to a temporary name beside target first when it
// is on another volume); target holds either its old content or the whole new one. An executable
// file gets the execute permission where the system has one.
bool MoveIntoPlace(const std::string& from, const std::string& target, bool executable);
// Makes the folder's entries (renames included) durable where the system needs it asked.
bool SyncFolder(const std::string& folder);

}  // namespace standin
