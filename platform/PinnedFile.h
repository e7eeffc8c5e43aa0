// A file as it was when opened. A file that only root and this user can change (the file itself,
// and no folder above it open to others) is checked, loaded and started through its own
// descriptor: renaming, replacing or removing the path changes nothing, and those who could change
// the bytes are trusted anyway. Any other regular file of up to kMaxSealedSize bytes is copied at the
// open into a sealed memory file (no one, the owner of the original included, can change it any
// more), hashed in the same pass: whatever is checked, loaded or started through Handle() is exactly
// those bytes. A larger file others could change is only held open (checks read it through its
// descriptor) and cannot be loaded or started.
//
// On Windows the file itself is held, opened shared for reading only: while it is open nobody can
// write, rename or delete it, so Handle() is the original and nothing is sealed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/UniqueFd.h"

namespace platform {

struct FileDigests;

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
    // The descriptor to check, load and start: the sealed copy, or the original when no copy was
    // made; -1 while nothing is open.
    int Handle() const { return sealed_ ? sealed_.Get() : original_.Get(); }
    // True when Handle() is a sealed copy.
    bool IsSealed() const { return sealed_.Valid(); }
    // True when no one but root and this user can change what Handle() reads: it is sealed, or only
    // they could change the original. Only such a file is loaded or started.
    bool IsProtected() const { return sealed_.Valid() || trustedWriters_; }
    // The opened file itself: its owner, mode, times and name, never its content.
    int OriginalHandle() const { return original_.Get(); }
    // The path the file was opened by.
    const std::u16string& Path() const { return path_; }
    // The name under which the system reaches Handle().
    std::string DescriptorPath() const;

    // Up to this size a file that others could change is sealed at the open (the copy is memory).
    static constexpr uint64_t kMaxSealedSize = uint64_t{512} << 20;

    // The digests of Handle()'s bytes once a pass made them (the sealed copy's, or the first check's
    // that needed them); kept for as long as the file is open. Null until then.
    const FileDigests* Digests() const { return digests_.get(); }
    void KeepDigests(std::shared_ptr<const FileDigests> digests) const { digests_ = std::move(digests); }

private:
    UniqueFd original_;
    UniqueFd sealed_;
    bool trustedWriters_ = false;
    std::u16string path_;
    mutable std::shared_ptr<const FileDigests> digests_;
};

// Starts the pinned file as a program, never through a shell: start.image is its descriptor,
// start.program is ignored, and an empty argument list becomes the file's path alone. The
// original must be executable for the caller (else 5, or 740 when only root may run it); a file
// that is not protected (too large to seal) is refused (223). False with the last error set.
[[nodiscard]] bool StartPinnedProgram(const PinnedFile& file, ProcessStart start, ChildProcess& child);

// The same for a program that outlives the launcher (the tray program): the file's path as argument 0
// followed by arguments, the launcher's directory and environment, its own session and standard
// streams on /dev/null (so neither a pipe reading the launcher's output nor its terminal waits on it
// or signals it); the child is left running and processId names it.
[[nodiscard]] bool StartPinnedProgram(const PinnedFile& file, const std::vector<std::u16string>& arguments,
                                      uint32_t& processId);

// A downloaded program may be started (the executable bit here, for whoever may read it; nothing to do
// on Windows). False with the last error set when the file's mode cannot be changed.
[[nodiscard]] bool AllowExecution(const PinnedFile& file);

}  // namespace platform
