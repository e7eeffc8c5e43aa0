/*
 * Thin wrappers over POSIX calls, keeping no state of their own.
 */
#include "platform/SelfExtraction.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform {

std::filesystem::path OwnExecutableForReading() {
    return "/proc/self/exe";
}

bool CreatePrivateFolder(const std::filesystem::path& folder, std::error_code& error) {
    if (::mkdir(folder.c_str(), 0700) == 0) return true;
    error.assign(errno, std::generic_category());
    return false;
}

// The mask cannot be read without setting it, so the inner call clears it to learn the old one: 0
// becomes 0002.
void WithholdWorldWrite() {
    ::umask(::umask(0) | S_IWOTH);
}

void StopHere() {
    ::raise(SIGSTOP);
}

}  // namespace platform
