// The stand-ins' file operations with POSIX calls (StandinFiles.h).
#include "maker/libs/StandinFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace standin {

// Reads, writes and installs files with POSIX calls, retrying reads and most writes that a signal
// interrupts. A new file goes through Open, Write and Finish, and its destructor deletes it unless
// Keep was called. Replacing and moving both prepare a complete file first and end in a rename, so
// the target name never shows a half-written file. Syncing the folder afterwards makes such a
// rename durable.
long ReadFileStart(const std::string& path, void* buffer, size_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, static_cast<char*>(buffer) + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop, so the result can be below size: a
        // 10-byte file read with size 64 gives 10.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return static_cast<long>(got);
}

uint32_t LastFileError() {
    return static_cast<uint32_t>(errno);
}

NewFile::~NewFile() {
    Close();
    if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
}

void NewFile::Close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

bool NewFile::Open(const std::string& path) {
    path_ = path;
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = static_cast<uint32_t>(errno);
        // With the path cleared, the destructor will not delete a file this object did not create.
        path_.clear();
        return false;
    }
    handle_ = fd;
    buffer_.reserve(kBlock);
    return true;
}

bool NewFile::Write(const char* data, size_t size) {
    // Bytes already buffered go out before a large piece is written directly, which keeps the
    // order. With 1,000,000 bytes held, a piece of 100,000 would pass the 1,048,576 of kBlock, so
    // the buffer is flushed and then holds 100,000.
    if (buffer_.size() + size > kBlock && !Flush()) return false;
    if (size >= kBlock) return WriteAll(data, size);
    buffer_.insert(buffer_.end(), data, data + size);
    return true;
}

bool NewFile::Finish() {
    bool ok = Flush();
    if (ok && ::fdatasync(static_cast<int>(handle_)) != 0) {
        error_ = static_cast<uint32_t>(errno);
        ok = false;
    }
    // The close runs even after a failure, but its error is recorded only when nothing failed
    // before, so error_ keeps the first one.
    if (::close(static_cast<int>(handle_)) != 0 && ok) {
        error_ = static_cast<uint32_t>(errno);
        ok = false;
    }
    handle_ = -1;
    return ok;
}

bool NewFile::Flush() {
    bool ok = WriteAll(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
}

bool NewFile::WriteAll(const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = ::write(static_cast<int>(handle_), data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write that takes nothing sets no errno, so it is reported as a full disk instead
            // of looping for ever.
            error_ = written < 0 ? static_cast<uint32_t>(errno) : ENOSPC;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool ReplaceWholeFile(const std::string& path, const std::string& content) {
    const std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    // A short write counts as failure here; the old file is then left as it was.
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool MoveIntoPlace(const std::string& from, const std::string& target, bool executable) {
    const mode_t mode = executable ? 0755 : 0644;
    // The mode is set before the rename, so the target never appears with the wrong permissions.
    if (::chmod(from.c_str(), mode) == 0 && ::rename(from.c_str(), target.c_str()) == 0) return true;
    if (errno != EXDEV) return false;

    // The copy must be on the target's own volume for the last rename to work: "bin/app" gives
    // "bin/.app.tdw-XXXXXX", and a bare "app" uses ".".
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temporary = folder + "/." + name + ".tdw-XXXXXX";
    int out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) return false;
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0;
    static thread_local char buffer[1 << 16];
    while (ok) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < got;) {
            ssize_t written = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (written < 0 && errno == EINTR) continue;
            ok = written > 0;
            if (ok) done += written;
        }
    }
    if (in >= 0) ::close(in);
    // mkostemp creates the file for its owner only, so the mode is set here; mode and data must be
    // in place before the rename.
    ok = ok && ::fchmod(out, mode) == 0 && ::fdatasync(out) == 0;
    ok = ::close(out) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

bool SyncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace standin
