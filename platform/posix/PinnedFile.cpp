#include "platform/PinnedFile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Elevation.h"
#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/posix/FileDigests.h"

namespace platform {
namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

bool IsTrustedOwner(uid_t owner) {
    return owner == 0 || owner == ::geteuid();
}

// File systems whose files may be changed from elsewhere, where local owners and modes say nothing.
bool IsSharedFileSystem(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return true;
    switch (static_cast<unsigned long>(info.f_type)) {
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case 0xFE534D42UL:  // SMB2
        case 0xFF534D42UL:  // CIFS
        case 0x00C36400UL:  // Ceph
        case 0x65735546UL:  // FUSE (sshfs and the like)
        case V9FS_MAGIC:
        case AFS_SUPER_MAGIC:
        case CODA_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// Only root and this user can change the opened file: it and every folder above it are theirs, the
// file is closed to group and others (an access list shows in the group bits) and lies on a local
// file system, and no folder lets anyone else rename or replace what it holds (a folder open to
// others is sticky, as /tmp is). The folders are walked up from the one the path names, which must
// hold this very file.
bool OnlyTrustedWriters(int fd, const struct stat& info, const std::string& path) {
    if (!IsTrustedOwner(info.st_uid) || (info.st_mode & (S_IWGRP | S_IWOTH)) || IsSharedFileSystem(fd))
        return false;
    size_t cut = path.rfind('/');
    std::string folderPath = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    UniqueFd folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat entry {};
    if (!folder || ::fstatat(folder.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        entry.st_dev != info.st_dev || entry.st_ino != info.st_ino)
        return false;
    for (int depth = 0; depth < 4096; ++depth) {
        struct stat here {};
        if (::fstat(folder.Get(), &here) != 0 || !S_ISDIR(here.st_mode) || !IsTrustedOwner(here.st_uid) ||
            ((here.st_mode & (S_IWGRP | S_IWOTH)) && !(here.st_mode & S_ISVTX)))
            return false;
        UniqueFd parent(::openat(folder.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!parent || ::fstat(parent.Get(), &above) != 0) return false;
        if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return true;  // the root
        folder = std::move(parent);
    }
    return false;
}

// A sealed in-memory copy of what the descriptor reads up to its end, hashed in the same pass:
// nothing can write, grow or shrink it afterwards. Reopened read-only, so no writable descriptor of
// it remains (a program could not be started from a file open for writing). Invalid with error set
// on failure (EFBIG: more than limit bytes).
UniqueFd SealedCopy(int from, uint64_t limit, int& error, std::shared_ptr<const FileDigests>& digests) {
    // Executable memory files need MFD_EXEC on kernels that know the flag and may default to no-exec.
    UniqueFd copy(::memfd_create("skv-verified", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
    if (!copy && errno == EINVAL) copy.Reset(::memfd_create("skv-verified", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy) {
        error = errno;
        return {};
    }
    posix::DigestPass pass(posix::AppendedContentLength(from));
    std::vector<uint8_t> buffer(256 * 1024);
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
        // What was written is what is hashed: the copy's bytes, whatever the original does meanwhile.
        (void)pass.Add(buffer.data(), static_cast<size_t>(got));
    }
    if (::fchmod(copy.Get(), 0500) != 0 ||
        ::fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = errno;
        return {};
    }
    UniqueFd readOnly(::open(("/proc/self/fd/" + std::to_string(copy.Get())).c_str(), O_RDONLY | O_CLOEXEC));
    if (!readOnly) {
        error = errno;
        return {};
    }
    // The trailer is read again from the copy: the digests hold only if it is where the pass took it.
    digests = pass.Finish(posix::AppendedContentLength(readOnly.Get()));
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
    bool trusted = OnlyTrustedWriters(fd.Get(), info, narrow);
    std::shared_ptr<const FileDigests> digests;
    if (!trusted && static_cast<uint64_t>(info.st_size) <= kMaxSealedSize) {
        int error = 0;
        sealed_ = SealedCopy(fd.Get(), kMaxSealedSize, error, digests);
        if (!sealed_) {
            SetLastError(error == EFBIG ? kErrFileTooLarge : ErrorFromErrno(error));
            return false;
        }
    }
    original_ = std::move(fd);
    trustedWriters_ = trusted;
    digests_ = std::move(digests);
    path_ = path;
    SetLastError(kErrSuccess);
    return true;
}

void PinnedFile::Close() {
    sealed_.Reset();
    original_.Reset();
    trustedWriters_ = false;
    path_.clear();
    digests_.reset();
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
    if (!file.IsProtected()) {
        SetLastError(kErrFileTooLarge);
        return false;
    }
    // A copy is always executable: the right to run the program is the original's (its mode,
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
    bool trustedWriters =
        !file.IsSealed() || (::fstat(file.OriginalHandle(), &info) == 0 && IsTrustedOwner(info.st_uid) &&
                             !(info.st_mode & (S_IWGRP | S_IWOTH)));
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
