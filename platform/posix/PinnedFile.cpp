#include "platform/PinnedFile.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Elevation.h"
#include "platform/LastError.h"
#include "platform/Text.h"

extern char** environ;

namespace platform {

PinnedFile::~PinnedFile() {
    Close();
}

PinnedFile::PinnedFile(PinnedFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

PinnedFile& PinnedFile::operator=(PinnedFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

bool PinnedFile::Open(const std::u16string& path) {
    Close();
    std::string narrow = Utf16ToUtf8(path);
    // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are accepted below.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(narrow.c_str(), flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::open(narrow.c_str(), flags);  // O_NOATIME needs ownership
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        SetLastError(kErrAccessDenied);  // what opening a folder as a file gives on Windows
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    path_ = path;
    SetLastError(kErrSuccess);
    return true;
}

void PinnedFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
}

std::string PinnedFile::DescriptorPath() const {
    return "/proc/self/fd/" + std::to_string(fd_);
}

bool StartPinnedProgram(const PinnedFile& file, const std::vector<std::u16string>& arguments,
                        uint32_t& processId) {
    if (!file.IsOpen()) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    std::vector<std::string> narrow;
    narrow.push_back(Utf16ToUtf8(file.Path()));
    for (const auto& argument : arguments) narrow.push_back(Utf16ToUtf8(argument));
    std::vector<char*> argv;
    for (auto& text : narrow) argv.push_back(text.data());
    argv.push_back(nullptr);

    // The child resolves /proc/self/fd/N in its own descriptor table, which still holds the
    // descriptor when exec looks the name up (close-on-exec applies only after that).
    std::string image = file.DescriptorPath();
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, image.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        SetLastError(ErrorFromErrno(rc));
        return false;
    }
    processId = static_cast<uint32_t>(pid);
    SetLastError(kErrSuccess);
    return true;
}

namespace {

// Readable by the caller but executable only by its owner root: the administrator's program.
bool NeedsElevation(const PinnedFile& file) {
    struct stat info {};
    if (::geteuid() == 0 || ::fstat(file.Handle(), &info) != 0) return false;
    return info.st_uid == 0 && (info.st_mode & S_IXUSR) && !(info.st_mode & (S_IXGRP | S_IXOTH));
}

}  // namespace

bool StartPinnedProgram(const PinnedFile& file, const std::vector<std::u16string>& argvWide,
                        const std::u16string& workingFolder, uint32_t& processId) {
    if (!file.IsOpen() || argvWide.empty()) {
        SetLastError(file.IsOpen() ? kErrInvalidParameter : kErrInvalidHandle);
        return false;
    }
    std::vector<std::string> narrow;
    for (const auto& argument : argvWide) narrow.push_back(Utf16ToUtf8(argument));
    std::vector<char*> argv;
    for (auto& text : narrow) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string folder = Utf16ToUtf8(workingFolder);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::string image = file.DescriptorPath();
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, image.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        SetLastError(rc == EACCES && NeedsElevation(file) ? kErrElevationRequired : ErrorFromErrno(rc));
        return false;
    }
    processId = static_cast<uint32_t>(pid);
    SetLastError(kErrSuccess);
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

bool WaitForProcessExit(uint32_t processId, uint32_t& exitCode) {
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(static_cast<pid_t>(processId), &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    exitCode = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status))
                                 : 128u + static_cast<uint32_t>(WTERMSIG(status));
    SetLastError(kErrSuccess);
    return true;
}

}  // namespace platform
