#include "platform/ProcessStatus.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/LastError.h"
#include "platform/Text.h"

namespace platform {

bool EnumProcesses(std::vector<uint32_t>& ids) {
    ids.clear();
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        SetLastErrorFromErrno();
        return false;
    }
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        unsigned long id = std::strtoul(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && id > 0 && id <= 0xFFFFFFFFul)
            ids.push_back(static_cast<uint32_t>(id));
    }
    ::closedir(proc);
    std::sort(ids.begin(), ids.end());
    return true;
}

bool ProcessHandle::Open(uint32_t processId, bool forQueryAndRead) {
    fd_.Reset();
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0)));
    if (!fd) {
        SetLastError(errno == ESRCH ? kErrInvalidParameter : ErrorFromErrno(errno));
        return false;
    }
    if (forQueryAndRead) {
        UniqueFd maps(::open(("/proc/" + std::to_string(processId) + "/maps").c_str(), O_RDONLY | O_CLOEXEC));
        if (!maps) {
            SetLastError(errno == ENOENT || errno == ESRCH ? kErrInvalidParameter : ErrorFromErrno(errno));
            return false;
        }
    }
    fd_ = std::move(fd);
    id_ = processId;
    return true;
}

bool ProcessHandle::ImagePath(std::u16string& path) const {
    path.clear();
    std::string target(4096, '\0');
    ssize_t length =
        ::readlink(("/proc/" + std::to_string(id_) + "/exe").c_str(), target.data(), target.size());
    if (length < 0) {
        SetLastError(errno == ENOENT || errno == ESRCH ? kErrInvalidParameter : ErrorFromErrno(errno));
        return false;
    }
    // The id names this process only while it has not ended: a later process may have it now.
    if (WaitForExit(0)) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    target.resize(static_cast<size_t>(length));
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
        target.resize(target.size() - deleted.size());
    // A program started from a memory file has no path in the tree.
    if (target.empty() || target.front() != '/') {
        SetLastError(kErrPartialCopy);
        return false;
    }
    path = Utf8ToUtf16(target);
    return true;
}

bool ProcessHandle::Terminate() const {
    if (::syscall(SYS_pidfd_send_signal, fd_.Get(), SIGKILL, nullptr, 0) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool ProcessHandle::WaitForExit(uint32_t timeoutMs) const {
    pollfd wait{fd_.Get(), POLLIN, 0};
    for (;;) {
        int ready = ::poll(&wait, 1, static_cast<int>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0) return true;
        SetLastError(ready == 0 ? kErrWaitTimeout : ErrorFromErrno(errno));
        return false;
    }
}

}  // namespace platform
