// A file held by one open, read-only descriptor. Whatever is checked, loaded or started through it
// is the very file that was opened, even if its path is renamed, replaced or removed meanwhile.
// (Writing into the same file in place needs write permission on the file itself; that is not
// guarded against.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/UniqueFd.h"

namespace platform {

class PinnedFile {
public:
    PinnedFile() = default;
    PinnedFile(PinnedFile&& other) noexcept = default;
    PinnedFile& operator=(PinnedFile&& other) noexcept = default;
    PinnedFile(const PinnedFile&) = delete;
    PinnedFile& operator=(const PinnedFile&) = delete;

    // Opens an existing regular file for reading without changing its time stamps (the
    // time-preserving open of this platform). False with the last error set.
    [[nodiscard]] bool Open(const std::u16string& path);
    void Close();

    bool IsOpen() const { return fd_.Valid(); }
    // The descriptor; -1 while nothing is open.
    int Handle() const { return fd_.Get(); }
    // The path the file was opened by.
    const std::u16string& Path() const { return path_; }
    // The name under which the system reaches this very descriptor.
    std::string DescriptorPath() const;

private:
    UniqueFd fd_;
    std::u16string path_;
};

// Starts the pinned file as a program, never through a shell: start.image is the pinned
// descriptor, start.program is ignored, and an empty argument list becomes the file's path alone.
// False with the last error set.
[[nodiscard]] bool StartPinnedProgram(const PinnedFile& file, ProcessStart start, ChildProcess& child);

// The same with the file's path as argument 0 followed by arguments, inheriting the directory,
// environment and streams; the child is left running and processId names it (the caller reaps it).
[[nodiscard]] bool StartPinnedProgram(const PinnedFile& file, const std::vector<std::u16string>& arguments,
                                      uint32_t& processId);

// A downloaded program may be started (the executable bit here, for whoever may read it; nothing to do
// on Windows). False with the last error set when the file's mode cannot be changed.
bool AllowExecution(const PinnedFile& file);

}  // namespace platform
