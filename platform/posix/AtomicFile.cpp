#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/LastError.h"

namespace platform {
namespace {

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool Failed(int error, int* systemError) {
    if (systemError) *systemError = error;
    SetLastError(error == EFBIG ? kErrFileTooLarge : ErrorFromErrno(error));
    errno = error;
    return false;
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = ::write(fd, next, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) {  // no progress and no error: the device is full
            errno = ENOSPC;
            return false;
        }
        next += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool AtomicFileWriter::Fail(int error) {
    systemError_ = error;
    Abandon();
    return Failed(error, nullptr);
}

bool AtomicFileWriter::Open(const std::string& target, const FileReplaceOptions& options) {
    Abandon();
    systemError_ = 0;
    if (target.empty() || target.back() == '/') return Fail(EISDIR);
    struct stat existing {};
    bool keep = options.keepExistingModeAndOwner && ::stat(target.c_str(), &existing) == 0;
    if (keep && !S_ISREG(existing.st_mode)) return Fail(EISDIR);

    std::string temporary = target + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return Failed(systemError_ = errno, nullptr);
    file_.Reset(fd);
    temporary_ = std::move(temporary);
    target_ = target;
    // mkostemp creates 0600: the mode is set exactly, never through the umask.
    mode_t mode = keep ? existing.st_mode & 07777 : options.mode & 07777;
    if (keep && ::fchown(fd, existing.st_uid, existing.st_gid) != 0) return Fail(errno);
    if (::fchmod(fd, mode) != 0) return Fail(errno);
    return true;
}

bool AtomicFileWriter::Write(const void* data, size_t size) {
    if (!file_) return Fail(EBADF);
    return WriteAll(file_.Get(), data, size) || Fail(errno);
}

bool AtomicFileWriter::Commit() {
    if (!file_) return Fail(EBADF);
    if (::fsync(file_.Get()) != 0) return Fail(errno);
    if (int error = file_.Close()) return Fail(error);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return Fail(errno);
    temporary_.clear();
    // The rename itself lives in the folder: flushed so it survives a crash.
    UniqueFd folder(::open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be flushed (some file systems refuse) leaves the content in place.
    if (folder) (void)::fsync(folder.Get());  // best effort, see Commit's contract
    target_.clear();
    SetLastError(kErrSuccess);
    return true;
}

void AtomicFileWriter::Abandon() {
    file_.Reset();
    if (!temporary_.empty()) (void)::unlink(temporary_.c_str());  // gone already is as good
    temporary_.clear();
    target_.clear();
}

bool ReplaceFile(const std::string& target, const void* data, size_t size, const FileReplaceOptions& options,
                 int* systemError) {
    AtomicFileWriter writer;
    bool ok = writer.Open(target, options) && writer.Write(data, size) && writer.Commit();
    if (systemError) *systemError = writer.SystemError();
    return ok;
}

bool ReadWholeDescriptor(int fd, size_t maxSize, std::vector<uint8_t>& bytes, int* systemError) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Failed(errno, systemError);
    if (!S_ISREG(info.st_mode)) return Failed(EINVAL, systemError);
    if (static_cast<uint64_t>(info.st_size) > maxSize) return Failed(EFBIG, systemError);
    // One byte of room beyond the size seen: a file that grew meanwhile is caught against the cap.
    std::vector<uint8_t> read(static_cast<size_t>(info.st_size) + 1);
    size_t done = 0;
    for (;;) {
        if (done == read.size()) {
            if (done > maxSize) return Failed(EFBIG, systemError);
            read.resize(std::min(read.size() + 65536, std::max(maxSize, maxSize + 1)));
        }
        ssize_t got = ::pread(fd, read.data() + done, read.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Failed(errno, systemError);
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    if (done > maxSize) return Failed(EFBIG, systemError);
    read.resize(done);
    bytes = std::move(read);
    if (systemError) *systemError = 0;
    SetLastError(kErrSuccess);
    return true;
}

bool ReadWholeFile(const std::string& path, size_t maxSize, std::vector<uint8_t>& bytes, int* systemError) {
    // Non-blocking: a FIFO planted under the name must not hang the reader (refused below).
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return Failed(errno, systemError);
    return ReadWholeDescriptor(fd.Get(), maxSize, bytes, systemError);
}

}  // namespace platform
