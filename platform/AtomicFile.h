// Whole-file writes that either replace their target completely or leave it as it was, and the
// matching whole-file read. Every file the launcher or its tools write goes through these.
//
// A write goes to a temporary file beside the target (same folder, so the rename stays on one file
// system), retried on interruption, flushed, renamed over the target, and the folder flushed so the
// rename survives a crash. On any failure the temporary file is removed and the target is untouched.
// Failures set the last error (Windows numbers); the errno value is kept for messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/UniqueFd.h"

namespace platform {

struct FileReplaceOptions {
    // The permission bits of a new file, exactly (the process umask does not narrow them).
    uint32_t mode = 0644;
    // An existing target passes its mode, owner and group on to its replacement (a write that cannot
    // keep them fails). Without it the replacement has `mode` and belongs to the writer.
    bool keepExistingModeAndOwner = false;
};

// The streaming form: Open, Write the chunks, Commit. Destroyed or abandoned before Commit, nothing
// of the write remains and the target is untouched.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter() { Abandon(); }
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Creates the temporary file beside target (narrow path). An open write is abandoned first.
    [[nodiscard]] bool Open(const std::string& target, const FileReplaceOptions& options = {});
    // Appends every byte; a failure abandons the write.
    [[nodiscard]] bool Write(const void* data, size_t size);
    // Flushes the file, renames it over the target and flushes the folder. A failure abandons the
    // write; once the rename is done the call reports success even if the folder flush failed
    // (the new content is in place; only its survival of a crash is not assured then).
    [[nodiscard]] bool Commit();
    // Removes the temporary file; the target stays as it was.
    void Abandon();

    bool IsOpen() const { return file_.Valid(); }
    // The temporary file's descriptor, for setting its attributes (e.g. times) before Commit.
    int Handle() const { return file_.Get(); }
    // The errno value of the last failure, 0 when there was none.
    int SystemError() const { return systemError_; }
    // The temporary file being written (empty when none), for diagnostics and tests.
    const std::string& TemporaryPath() const { return temporary_; }

private:
    bool Fail(int error);

    UniqueFd file_;
    std::string target_;
    std::string temporary_;
    int systemError_ = 0;
};

// The whole-buffer form. systemError, when given, receives the errno value of a failure (0 on success).
[[nodiscard]] bool ReplaceFile(const std::string& target, const void* data, size_t size,
                               const FileReplaceOptions& options = {}, int* systemError = nullptr);

// Reads a whole regular file (never blocking on a FIFO, never following into a device) of at most
// maxSize bytes; a larger file fails with EFBIG / last error 223 before anything is read into bytes.
[[nodiscard]] bool ReadWholeFile(const std::string& path, size_t maxSize, std::vector<uint8_t>& bytes,
                                 int* systemError = nullptr);
// The same through an open descriptor, from its start whatever its position.
[[nodiscard]] bool ReadWholeDescriptor(int fd, size_t maxSize, std::vector<uint8_t>& bytes,
                                       int* systemError = nullptr);

// Writes every byte to fd, retrying after interruptions and short writes. False with errno set.
[[nodiscard]] bool WriteAll(int fd, const void* data, size_t size);

}  // namespace platform
