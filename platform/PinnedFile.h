// A file as it was when opened. A regular file of up to kMaxSealedSize bytes is copied at the open
// into a sealed memory file (no one, the owner of the original included, can change it any more):
// whatever is checked, loaded or started through Handle() is exactly those bytes, even if the
// original is rewritten in place, renamed, replaced or removed meanwhile. A larger file is only
// held open (checks read it through its descriptor) and cannot be loaded or started.
//
// On Windows the file itself is held, opened shared for reading only: while it is open nobody can
// write, rename or delete it, so Handle() is the original and nothing is sealed.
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

    bool IsOpen() const { return original_.Valid(); }
    // The descriptor to check, load and start: the sealed copy, or the original when it was too
    // large to copy; -1 while nothing is open.
    int Handle() const { return sealed_ ? sealed_.Get() : original_.Get(); }
    // True when Handle() is a sealed copy.
    bool IsSealed() const { return sealed_.Valid(); }
    // The opened file itself: its owner, mode, times and name, never its content.
    int OriginalHandle() const { return original_.Get(); }
    // The path the file was opened by.
    const std::u16string& Path() const { return path_; }
    // The name under which the system reaches Handle().
    std::string DescriptorPath() const;

    // Up to this size a file is sealed at the open.
    static constexpr uint64_t kMaxSealedSize = uint64_t{512} << 20;

private:
    UniqueFd original_;
    UniqueFd sealed_;
    std::u16string path_;
};

// Starts the pinned file's sealed copy as a program, never through a shell: start.image is the
// copy, start.program is ignored, and an empty argument list becomes the file's path alone. The
// original must be executable for the caller (else 5, or 740 when only root may run it); a file
// too large to seal is refused (223). False with the last error set.
[[nodiscard]] bool StartPinnedProgram(const PinnedFile& file, ProcessStart start, ChildProcess& child);

// The same with the file's path as argument 0 followed by arguments, inheriting the directory,
// environment and streams; the child is left running and processId names it (the caller reaps it).
[[nodiscard]] bool StartPinnedProgram(const PinnedFile& file, const std::vector<std::u16string>& arguments,
                                      uint32_t& processId);

// A downloaded program may be started (the executable bit here, for whoever may read it; nothing to do
// on Windows). False with the last error set when the file's mode cannot be changed.
[[nodiscard]] bool AllowExecution(const PinnedFile& file);

}  // namespace platform
