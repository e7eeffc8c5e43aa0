#include "platform/PinnedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Elevation.h"
#include "platform/LastError.h"
#include "platform/Text.h"

namespace platform {
namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// A sealed in-memory copy of what the descriptor reads up to its end: nothing can write, grow or
// shrink it afterwards. Reopened read-only, so no writable descriptor of it remains (a program
// could not be started from a file open for writing). Invalid with error set on failure (EFBIG:
// more than limit bytes).
UniqueFd SealedCopy(int from, uint64_t limit, int& error) {
    // Executable memory files need MFD_EXEC on kernels that know the flag and may default to no-exec.
    UniqueFd copy(::memfd_create("skv-verified", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
    if (!copy && errno == EINVAL) copy.Reset(::memfd_create("skv-verified", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy) {
        error = errno;
        return {};
    }
    std::vector<char> buffer(1 << 20);
    uint64_t total = 0;
    for (;;) {
        ssize_t got = ::pread(from, buffer.data(), buffer.size(), static_cast<off_t>(total));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            return {};
        }
        if (got == 0) break;
        total += static_cast<uint64_t>(got);
        if (total > limit) {
            error = EFBIG;
            return {};
        }
        if (!WriteAll(copy.Get(), buffer.data(), static_cast<size_t>(got))) {
            error = errno;
            return {};
        }
    }
    if (::fchmod(copy.Get(), 0500) != 0 ||
        ::fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = errno;
        return {};
    }
    UniqueFd readOnly(::open(("/proc/self/fd/" + std::to_string(copy.Get())).c_str(), O_RDONLY | O_CLOEXEC));
    if (!readOnly) error = errno;
    return readOnly;
}

}  // namespace

bool PinnedFile::Open(const std::u16string& path) {
    Close();
    std::string narrow = Utf16ToUtf8(path);
    // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are accepted below.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    UniqueFd fd(::open(narrow.c_str(), flags | O_NOATIME));
    if (!fd && errno == EPERM) fd.Reset(::open(narrow.c_str(), flags));  // O_NOATIME needs ownership
    if (!fd) {
        SetLastErrorFromErrno();
        return false;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        SetLastError(kErrAccessDenied);  // what opening a folder as a file gives on Windows
        return false;
    }
    // Clearing a status flag on an open regular file cannot fail.
    (void)::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    if (static_cast<uint64_t>(info.st_size) <= kMaxSealedSize) {
        int error = 0;
        sealed_ = SealedCopy(fd.Get(), kMaxSealedSize, error);
        if (!sealed_) {
            SetLastError(error == EFBIG ? kErrFileTooLarge : ErrorFromErrno(error));
            return false;
        }
    }
    original_ = std::move(fd);
    path_ = path;
    SetLastError(kErrSuccess);
    return true;
}

void PinnedFile::Close() {
    sealed_.Reset();
    original_.Reset();
    path_.clear();
}

std::string PinnedFile::DescriptorPath() const {
    return "/proc/self/fd/" + std::to_string(Handle());
}

namespace {

// Readable by the caller but executable only by its owner root: the administrator's program.
bool NeedsElevation(const PinnedFile& file) {
    struct stat info {};
    if (::geteuid() == 0 || ::fstat(file.OriginalHandle(), &info) != 0) return false;
    return info.st_uid == 0 && (info.st_mode & S_IXUSR) && !(info.st_mode & (S_IXGRP | S_IXOTH));
}

}  // namespace

bool StartPinnedProgram(const PinnedFile& file, ProcessStart start, ChildProcess& child) {
    if (!file.IsOpen()) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (!file.IsSealed()) {
        SetLastError(kErrFileTooLarge);
        return false;
    }
    // The copy is always executable: the right to run the program is the original's (its mode,
    // owner and mount), asked of the kernel through the opened file itself.
    std::string original = "/proc/self/fd/" + std::to_string(file.OriginalHandle());
    if (::faccessat(AT_FDCWD, original.c_str(), X_OK, AT_EACCESS) != 0) {
        SetLastError(errno == EACCES && NeedsElevation(file) ? kErrElevationRequired : ErrorFromErrno(errno));
        return false;
    }
    // A program finds itself through its executable's name, so it starts from the opened file
    // when no one but root and this user could have changed it since the check; otherwise from
    // the sealed copy, which is exactly what was checked (but knows no folder of its own).
    struct stat info {};
    bool trustedWriters = ::fstat(file.OriginalHandle(), &info) == 0 &&
                          (info.st_uid == 0 || info.st_uid == ::geteuid()) &&
                          !(info.st_mode & (S_IWGRP | S_IWOTH));
    start.image = trustedWriters ? file.OriginalHandle() : file.Handle();
    if (start.arguments.empty()) start.arguments.push_back(Utf16ToUtf8(file.Path()));
    return child.Start(start);
}

bool StartPinnedProgram(const PinnedFile& file, const std::vector<std::u16string>& arguments,
                        uint32_t& processId) {
    ProcessStart start;
    start.arguments.push_back(Utf16ToUtf8(file.Path()));
    for (const auto& argument : arguments) start.arguments.push_back(Utf16ToUtf8(argument));
    start.input = start.output = start.error = ChildStream::Null;
    start.newSession = true;
    ChildProcess child;
    if (!StartPinnedProgram(file, std::move(start), child)) return false;
    processId = child.Detach();
    return true;
}

bool AllowExecution(const PinnedFile& file) {
    struct stat info {};
    if (::fstat(file.OriginalHandle(), &info) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    mode_t mode = info.st_mode & 07777;
    mode |= (mode & S_IRUSR ? S_IXUSR : 0) | (mode & S_IRGRP ? S_IXGRP : 0) | (mode & S_IROTH ? S_IXOTH : 0);
    if (mode != (info.st_mode & 07777) && ::fchmod(file.OriginalHandle(), mode) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

}  // namespace platform
