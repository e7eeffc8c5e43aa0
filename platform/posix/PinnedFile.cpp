#include "platform/PinnedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Elevation.h"
#include "platform/LastError.h"
#include "platform/Text.h"

namespace platform {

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
    fd_ = std::move(fd);
    path_ = path;
    SetLastError(kErrSuccess);
    return true;
}

void PinnedFile::Close() {
    fd_.Reset();
    path_.clear();
}

std::string PinnedFile::DescriptorPath() const {
    return "/proc/self/fd/" + std::to_string(fd_.Get());
}

namespace {

// Readable by the caller but executable only by its owner root: the administrator's program.
bool NeedsElevation(const PinnedFile& file) {
    struct stat info {};
    if (::geteuid() == 0 || ::fstat(file.Handle(), &info) != 0) return false;
    return info.st_uid == 0 && (info.st_mode & S_IXUSR) && !(info.st_mode & (S_IXGRP | S_IXOTH));
}

}  // namespace

bool StartPinnedProgram(const PinnedFile& file, ProcessStart start, ChildProcess& child) {
    if (!file.IsOpen()) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    start.image = file.Handle();
    if (start.arguments.empty()) start.arguments.push_back(Utf16ToUtf8(file.Path()));
    if (child.Start(start)) return true;
    if (GetLastError() == kErrAccessDenied && NeedsElevation(file)) SetLastError(kErrElevationRequired);
    return false;
}

bool StartPinnedProgram(const PinnedFile& file, const std::vector<std::u16string>& arguments,
                        uint32_t& processId) {
    ProcessStart start;
    start.arguments.push_back(Utf16ToUtf8(file.Path()));
    for (const auto& argument : arguments) start.arguments.push_back(Utf16ToUtf8(argument));
    ChildProcess child;
    if (!StartPinnedProgram(file, std::move(start), child)) return false;
    processId = child.Detach();
    return true;
}

bool AllowExecution(const PinnedFile& file) {
    struct stat info {};
    if (::fstat(file.Handle(), &info) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    mode_t mode = info.st_mode & 07777;
    mode |= (mode & S_IRUSR ? S_IXUSR : 0) | (mode & S_IRGRP ? S_IXGRP : 0) | (mode & S_IROTH ? S_IXOTH : 0);
    if (mode != (info.st_mode & 07777) && ::fchmod(file.Handle(), mode) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

}  // namespace platform
