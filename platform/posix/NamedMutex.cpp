/*
 * Maps a mutex name to a lock file and takes an exclusive flock on it, so holders of the same name
 * exclude each other across processes. Create must succeed before either acquire call can. The
 * owned_ flag records the hold until Release or Close, which the destructor also runs; the lock
 * file itself stays on disk.
 */
#include "platform/NamedMutex.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include "platform/LastError.h"
#include "platform/SystemPaths.h"

namespace platform {

NamedMutex::~NamedMutex() {
    Close();
}

bool NamedMutex::LockFilePath(const std::string& name, std::string& path) {
    // Mutex names may hold slashes and other bytes a file name cannot: escape them.
    static const char* kHex = "0123456789abcdef";
    std::string file;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.') {
            file.push_back(static_cast<char>(c));
        } else {
            // A '%' in the name is escaped too, so different names cannot share a file: "a/b"
            // gives "a%2fb", and "a%2fb" gives "a%252fb".
            file.push_back('%');
            file.push_back(kHex[c >> 4]);
            file.push_back(kHex[c & 15]);
        }
    }
    if (!file.empty() && file[0] == '.') file.replace(0, 1, "%2e");
    if (!RuntimeFolder(path)) return false;
    path += "/mutex." + file;
    return true;
}

bool NamedMutex::Create(const std::string& name) {
    // An earlier lock is given up first, so even a failed Create leaves nothing held.
    Close();
    std::string path;
    if (!LockFilePath(name, path)) return false;
    fd_.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) {
        SetLastErrorFromErrno();
        return false;
    }
    SetLastError(kErrSuccess);
    return true;
}

bool NamedMutex::TryAcquire() {
    if (!fd_) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (owned_) return true;  // a Windows mutex is recursive for its owner
    if (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
        SetLastError(kErrWaitTimeout);
        return false;
    }
    owned_ = true;
    return true;
}

bool NamedMutex::Acquire() {
    if (!fd_) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (owned_) return true;
    while (::flock(fd_.Get(), LOCK_EX) != 0) {
        // A signal only interrupts the wait, which then starts again; other errors end it.
        if (errno != EINTR) {
            SetLastErrorFromErrno();
            return false;
        }
    }
    owned_ = true;
    return true;
}

void NamedMutex::Release() {
    // Unlocking a held flock cannot fail; closing releases it anyway.
    if (fd_ && owned_) (void)::flock(fd_.Get(), LOCK_UN);
    // Cleared even without an open file, so a later Create starts unowned.
    owned_ = false;
}

void NamedMutex::Close() {
    Release();
    fd_.Reset();
}

}  // namespace platform
