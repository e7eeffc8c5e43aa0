#include "platform/PinnedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

bool StartPinnedProgram(const PinnedFile& file, ProcessStart start, ChildProcess& child) {
    if (!file.IsOpen()) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    start.image = file.Handle();
    if (start.arguments.empty()) start.arguments.push_back(Utf16ToUtf8(file.Path()));
    return child.Start(start);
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

}  // namespace platform
