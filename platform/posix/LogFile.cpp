#include "platform/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/AtomicFile.h"
#include "platform/UniqueFd.h"

namespace platform {

bool AppendToLogFile(const char* path, const char* data, size_t size) {
    // Non-blocking: a FIFO in the log's place must not hang the launcher (refused below).
    UniqueFd fd(
        ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644));
    if (!fd) return false;
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return false;
    return WriteAll(fd.Get(), data, size);
}

bool RemoveLogFile(const char* path) {
    return ::unlink(path) == 0 || errno == ENOENT;
}

void WriteDebugOutput(const char* data, size_t size) {
    // Nothing to report to when standard error itself fails.
    (void)WriteAll(STDERR_FILENO, data, size);
}

}  // namespace platform
