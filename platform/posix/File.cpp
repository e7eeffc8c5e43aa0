/*
 * Gives Windows-style file calls over plain POSIX descriptors, with UTF-16 paths converted to
 * UTF-8 on the way in. The open functions return a descriptor that the caller passes to the read,
 * write, seek and size calls and finally to CloseFile. Failures leave their reason in the last
 * error; successful calls do not reset it.
 */
#include "platform/File.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/LastError.h"
#include "platform/Text.h"

namespace platform {

namespace {

// Returns false so that callers can write "call == 0 || Fail()". It reads errno, so nothing that
// might change errno may come between the failing call and this one.
bool Fail() {
    SetLastErrorFromErrno();
    return false;
}

}  // namespace

FileDescriptor OpenFileForRead(const std::u16string& path, bool keepAccessTime) {
    const std::string narrow = Utf16ToUtf8(path);
    int flags = O_RDONLY | O_CLOEXEC;
    // Minus one also means "not opened yet": after an EPERM from the first attempt it sends
    // control on to the plain open below.
    int fd = -1;
    if (keepAccessTime) {
        // O_NOATIME is refused (EPERM) on files the caller does not own; read them normally then.
        fd = ::open(narrow.c_str(), flags | O_NOATIME);
        if (fd < 0 && errno != EPERM) {
            SetLastErrorFromErrno();
            return kInvalidFile;
        }
    }
    if (fd < 0) fd = ::open(narrow.c_str(), flags);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return kInvalidFile;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        // Recorded before the close, which could overwrite errno.
        SetLastErrorFromErrno();
        ::close(fd);
        return kInvalidFile;
    }
    // A folder opens for reading without complaint and would fail only at the first read, so it is
    // refused here, on the descriptor rather than the path.
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        SetLastError(kErrAccessDenied);
        return kInvalidFile;
    }
    return fd;
}

FileDescriptor CreateNewFileForWrite(const std::u16string& path) {
    const std::string narrow = Utf16ToUtf8(path);
    // O_EXCL makes the existence check and the creation one step, so two callers cannot both
    // create the file. The umask narrows 0666.
    int fd = ::open(narrow.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        SetLastError(errno == EEXIST ? kErrAlreadyExists : ErrorFromErrno(errno));
        return kInvalidFile;
    }
    return fd;
}

bool ReadFile(FileDescriptor file, void* buffer, uint32_t size, uint32_t& bytesRead) {
    bytesRead = 0;
    if (file < 0) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    for (;;) {
        ssize_t n = ::read(file, buffer, size);
        // A read may return fewer bytes than asked for; success with bytesRead at 0 means the end
        // of the file.
        if (n >= 0) {
            bytesRead = static_cast<uint32_t>(n);
            return true;
        }
        if (errno != EINTR) return Fail();
    }
}

bool WriteFile(FileDescriptor file, const void* buffer, uint32_t size) {
    if (file < 0) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    const char* data = static_cast<const char*>(buffer);
    // A write may be partial: if 6 of 10 bytes go out, the next round sends 4 from data + 6. After
    // a failure the bytes already written stay in the file.
    for (uint32_t done = 0; done < size;) {
        ssize_t n = ::write(file, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail();
        }
        done += static_cast<uint32_t>(n);
    }
    return true;
}

bool FlushFileBuffers(FileDescriptor file) {
    if (file < 0) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    return ::fsync(file) == 0 || Fail();
}

bool GetFileSize(FileDescriptor file, uint64_t& size) {
    struct stat info;
    if (file < 0) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (::fstat(file, &info) != 0) return Fail();
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool SetFilePointer(FileDescriptor file, int64_t offset) {
    if (file < 0) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    if (offset < 0) {
        // Windows refuses a position before the start with this number.
        SetLastError(131);
        return false;
    }
    return ::lseek(file, static_cast<off_t>(offset), SEEK_SET) >= 0 || Fail();
}

void CloseFile(FileDescriptor file) {
    if (file >= 0) ::close(file);
}

bool MoveFileReplace(const std::u16string& source, const std::u16string& target) {
    // Within one file system the rename replaces the target in a single step; across file systems
    // it fails, as nothing here falls back to copying.
    return std::rename(Utf16ToUtf8(source).c_str(), Utf16ToUtf8(target).c_str()) == 0 || Fail();
}

bool DeleteFile(const std::u16string& path) {
    return ::unlink(Utf16ToUtf8(path).c_str()) == 0 || Fail();
}

}  // namespace platform
