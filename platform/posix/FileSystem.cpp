/*
 * Carries out Windows-style file and folder operations on POSIX: creating, copying, deleting,
 * attributes, access strings and folder listings. Windows notions are mapped onto mode bits, with
 * read-only standing for a missing owner write bit and an access string reduced to one folder
 * mode. Failures go through Fail or FailWith, which set the last error and return false. Many
 * calls look at a link itself rather than its target. FolderListing keeps a folder open and works
 * on entries relative to that descriptor, so a tree can be walked without resolving its full path
 * again.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

// Uses errno, so it has to run directly after the call that failed; FailWith is for errors decided
// here.
bool Fail() {
    SetLastErrorFromErrno();
    return false;
}

bool FailWith(uint32_t error) {
    SetLastError(error);
    return false;
}

bool IsSeparator(char16_t c) {
    return c == u'/' || c == u'\\';
}

// Permission bits for the rights of one access entry: read includes entering a folder.
bool RightsToBits(std::u16string_view rights, uint32_t& bits) {
    // The values are the octal rwx bits of one class of users. Pairs add up, so "GRGW" gives 05 |
    // 02 = 07. An unknown pair or an odd length fails the whole string instead of being skipped.
    static constexpr struct {
        std::u16string_view name;
        uint32_t bits;
    } kRights[] = {{u"GA", 07}, {u"FA", 07}, {u"GR", 05}, {u"FR", 05},
                   {u"GW", 02}, {u"FW", 02}, {u"GX", 01}, {u"FX", 01}};
    bits = 0;
    if (rights.empty() || rights.size() % 2 != 0) return false;
    for (size_t i = 0; i < rights.size(); i += 2) {
        bool known = false;
        for (const auto& right : kRights) {
            if (rights.substr(i, 2) != right.name) continue;
            bits |= right.bits;
            known = true;
        }
        if (!known) return false;
    }
    return true;
}

// Splits "a;b;c" into exactly six fields.
bool SplitAce(std::u16string_view ace, std::u16string_view (&fields)[6]) {
    size_t index = 0;
    size_t start = 0;
    // Runs one step past the end so that the last field is closed as well: "A;;GA;;;BU" gives "A",
    // "", "GA", "", "" and "BU". A seventh field is refused before it could be written beyond the
    // array.
    for (size_t i = 0; i <= ace.size(); ++i) {
        if (i < ace.size() && ace[i] != u';') continue;
        if (index == 6) return false;
        fields[index++] = ace.substr(start, i - start);
        start = i + 1;
    }
    return index == 6;
}

bool FileExists(const std::string& path, struct stat& info) {
    // lstat looks at the name itself, so a link whose target is gone still exists here.
    return ::lstat(path.c_str(), &info) == 0;
}

// Read-only is a missing write bit for the owner; links have no mode of their own.
uint32_t AttributesOf(const struct stat& info) {
    // A folder with mode 0555 gives directory plus read-only. The normal attribute stands alone,
    // used only when no other applies, so the result is never zero for want of attributes.
    uint32_t attributes = 0;
    if (S_ISLNK(info.st_mode)) attributes |= kFileAttributeReparsePoint;
    if (S_ISDIR(info.st_mode)) attributes |= kFileAttributeDirectory;
    if (!S_ISLNK(info.st_mode) && !(info.st_mode & S_IWUSR)) attributes |= kFileAttributeReadOnly;
    return attributes ? attributes : kFileAttributeNormal;
}

bool CopyContent(int from, AtomicFileWriter& to) {
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Fail();
        }
        if (got == 0) return true;
        // The last error is left as Write set it; Fail here could replace it with an unrelated
        // errno.
        if (!to.Write(buffer, size_t(got))) return false;
    }
}

}  // namespace

bool ConvertSddlToFolderSecurity(std::u16string_view sddl, FolderSecurity& security) {
    // Only a DACL: the creator keeps full access; the entries for authenticated users, everyone and
    // the users group decide what others may do. Guests and anonymous logons do not exist here.
    if (sddl.substr(0, 2) != u"D:") return FailWith(kErrInvalidParameter);
    size_t pos = 2;
    // The DACL's own flags.
    while (sddl.substr(pos, 1) == u"P" || sddl.substr(pos, 2) == u"AI" || sddl.substr(pos, 2) == u"AR") {
        // "P" is one character and the other flags are two: for "D:PAI(" the position goes from 2
        // to 3 to 5, where the first entry starts.
        pos += sddl[pos] == u'P' ? 1 : 2;
    }
    uint32_t allowed = 0;
    uint32_t denied = 0;
    while (pos < sddl.size()) {
        size_t close = sddl.find(u')', pos);
        // Each entry has to start right where the previous one closed, so stray text between
        // entries fails the whole string.
        if (sddl[pos] != u'(' || close == std::u16string_view::npos) return FailWith(kErrInvalidParameter);
        std::u16string_view fields[6];
        uint32_t bits = 0;
        // Field 0 is the entry's type, field 2 its rights and field 5 the account; the others are
        // not looked at. The rights must be known even when the account turns out not to matter.
        if (!SplitAce(sddl.substr(pos + 1, close - pos - 1), fields) || !RightsToBits(fields[2], bits) ||
            fields[5].empty() || (fields[0] != u"A" && fields[0] != u"D")) {
            return FailWith(kErrInvalidParameter);
        }
        // These three accounts are merged, as both the group and the other bits come from their
        // sum. Entries for further accounts are accepted without effect.
        if (fields[5] == u"AU" || fields[5] == u"WD" || fields[5] == u"BU") {
            (fields[0] == u"A" ? allowed : denied) |= bits;
        }
        pos = close + 1;
    }
    // A denial wins wherever it stands in the string. "D:(A;;GA;;;BU)(D;;GW;;;WD)" gives allowed
    // 07 and denied 02, so others is 05 and the mode 0755.
    uint32_t others = allowed & ~denied;
    security.mode = 0700 | others << 3 | others;
    return true;
}

bool CreateDirectory(const std::u16string& path, const FolderSecurity* security) {
    if (path.empty()) return FailWith(kErrPathNotFound);
    // A network path, or a Windows root-relative one: neither exists here, and taken as they stand
    // they would name a local folder ("//server" is "/server", "\\x" a name in the current folder).
    if (path[0] == u'\\' || (path.size() > 1 && path[0] == u'/' && IsSeparator(path[1]))) {
        return FailWith(kErrBadPathname);
    }
    const std::string name = Utf16ToUtf8(path);
    if (!security) return ::mkdir(name.c_str(), 0777) == 0 || Fail();
    // Created closed, then opened up to the exact mode: the umask must not narrow it.
    if (::mkdir(name.c_str(), 0700) != 0) return Fail();
    // Changing the mode through a descriptor opened with O_NOFOLLOW keeps it from landing on the
    // target of a link put in the folder's place.
    UniqueFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd && ::fchmod(fd.Get(), security->mode & 07777) == 0) return true;
    // Taken before the clean-up calls, which may change errno.
    SetLastErrorFromErrno();
    fd.Reset();
    (void)::rmdir(name.c_str());  // the failure reported is the one above
    return false;
}

// Answers true only for a link that leads to an existing folder where neither that folder nor one
// above it can be altered by other users. Any doubt, such as a failing stat, gives false; the last
// error is not set.
bool IsTrustedLinkToFolder(const std::u16string& path) {
    const std::string name = Utf16ToUtf8(path);
    struct stat info {};
    if (::lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
    // realpath resolves every link on the way, so the walk below sees the real parent folders. It
    // allocates with malloc, hence the free as deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(name.c_str(), nullptr), &std::free);
    if (!resolved) return false;
    const std::string target = resolved.get();
    const uid_t self = ::geteuid();
    auto onlyTrustedWriters = [self](const struct stat& folder, bool stickyIsSafe) {
        if (!S_ISDIR(folder.st_mode) || (folder.st_uid != 0 && folder.st_uid != self)) return false;
        // In a folder such as /tmp (mode 1777) the sticky bit stops other users from renaming or
        // removing entries they do not own, which is enough for a parent. The target itself gets
        // no such exception, since others could still add files to it.
        return !(folder.st_mode & (S_IWGRP | S_IWOTH)) || (stickyIsSafe && (folder.st_mode & S_ISVTX));
    };
    if (::stat(target.c_str(), &info) != 0 || !onlyTrustedWriters(info, false)) return false;
    // Steps up one folder at a time: for "/srv/data" the slash at 4 gives "/srv", then the one at
    // 0 gives "/" and the loop ends. A fault in any parent matters because whoever can write there
    // could swap the folder below.
    for (size_t end = target.rfind('/'); end != std::string::npos;
         end = end ? target.rfind('/', end - 1) : std::string::npos) {
        const std::string above = end ? target.substr(0, end) : "/";
        if (::stat(above.c_str(), &info) != 0 || !onlyTrustedWriters(info, true)) return false;
        if (end == 0) break;
    }
    return true;
}

bool RemoveDirectory(const std::u16string& path) {
    return ::rmdir(Utf16ToUtf8(path).c_str()) == 0 || Fail();
}

bool DeleteFile(const std::u16string& path) {
    const std::string name = Utf16ToUtf8(path);
    struct stat info;
    // A link to a folder is not a folder to lstat, so it gets past this check and only the link is
    // removed.
    if (FileExists(name, info) && S_ISDIR(info.st_mode)) return FailWith(kErrAccessDenied);
    return ::unlink(name.c_str()) == 0 || Fail();
}

uint32_t GetFileAttributes(const std::u16string& path) {
    struct stat info;
    if (!FileExists(Utf16ToUtf8(path), info)) {
        SetLastErrorFromErrno();
        return kInvalidFileAttributes;
    }
    return AttributesOf(info);
}

bool SetFileAttributes(const std::u16string& path, uint32_t attributes) {
    const std::string name = Utf16ToUtf8(path);
    struct stat info;
    if (!FileExists(name, info)) return Fail();
    if (S_ISLNK(info.st_mode)) return true;  // a link has no mode of its own
    mode_t mode = info.st_mode & 07777;
    // Only the owner's write bit changes: 0664 becomes 0464 when read-only is set, and 0664 again
    // when it is cleared.
    mode = (attributes & kFileAttributeReadOnly) ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
    return ::fchmodat(AT_FDCWD, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0 || Fail();
}

bool CopyFile(const std::u16string& source, const std::u16string& target) {
    const std::string targetName = Utf16ToUtf8(target);
    struct stat existing;
    // Checked by hand because replacing a file by name does not depend on the old file's own mode;
    // a read-only target would otherwise be overwritten.
    if (FileExists(targetName, existing) && (S_ISDIR(existing.st_mode) || !(existing.st_mode & S_IWUSR))) {
        return FailWith(kErrAccessDenied);
    }
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; with it the open returns and the
    // type check below refuses the FIFO.
    UniqueFd in(::open(Utf16ToUtf8(source).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info;
    if (!in || ::fstat(in.Get(), &info) != 0) return Fail();
    if (!S_ISREG(info.st_mode)) return FailWith(kErrAccessDenied);
    // Replaced whole or not at all, with the source's mode and modification time.
    AtomicFileWriter out;
    FileReplaceOptions options;
    options.mode = info.st_mode & 07777;
    if (!out.Open(targetName, options) || !CopyContent(in.Get(), out)) return false;
    // The access time is left alone. The times are set after the content, because each write moves
    // the modification time.
    const struct timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
    if (::futimens(out.Handle(), times) != 0) return Fail();  // out abandons the copy
    return out.Commit();
}

// The two unnamed parameters have no effect here. O_NOATIME is refused on files the caller does
// not own, and there is no second attempt without it, so such an open fails.
FileHandle CreateFileForRead(const std::u16string& path, uint32_t desiredAccess, uint32_t, uint32_t) {
    if (!(desiredAccess & kGenericRead)) {
        SetLastError(kErrInvalidParameter);
        return kInvalidFileHandle;
    }
    // The right to change a file's time stamps is the right to read it without touching them.
    // Non-blocking open: a FIFO planted under a data file's name must not hang the reader.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | ((desiredAccess & kFileWriteAttributes) ? O_NOATIME : 0);
    UniqueFd fd(::open(Utf16ToUtf8(path).c_str(), flags));
    if (!fd) {
        SetLastErrorFromErrno();
        return kInvalidFileHandle;
    }
    struct stat info;
    // Folders, FIFOs and devices are all reported as access denied. Testing the open descriptor,
    // not the path, ties the answer to the file that will be read.
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        SetLastError(kErrAccessDenied);
        return kInvalidFileHandle;
    }
    // Clearing a status flag on an open regular file cannot fail.
    (void)::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    // From here the caller owns the descriptor and gives it back through CloseHandle.
    return fd.Release();
}

bool GetFinalPathName(const std::u16string& path, std::u16string& finalPath) {
    // realpath works only on a path that exists, and finalPath is left untouched when it fails.
    char* resolved = ::realpath(Utf16ToUtf8(path).c_str(), nullptr);
    if (!resolved) return Fail();
    finalPath = Utf8ToUtf16(resolved);
    std::free(resolved);
    return true;
}

bool SuspendTimeUpdates(FileHandle file) {
    // Reading never moves the modification time; O_NOATIME keeps the access time.
    int flags = ::fcntl(file, F_GETFL);
    if (flags < 0) return Fail();
    return (flags & O_NOATIME) || ::fcntl(file, F_SETFL, flags | O_NOATIME) == 0 || Fail();
}

bool ReadFile(FileHandle file, void* buffer, uint32_t size, uint32_t& bytesRead) {
    bytesRead = 0;
    for (;;) {
        ssize_t got = ::read(file, buffer, size);
        if (got >= 0) {
            // May be less than size; zero means the end of the file.
            bytesRead = uint32_t(got);
            return true;
        }
        if (errno != EINTR) return Fail();
    }
}

bool GetFileSize(FileHandle file, uint64_t& size) {
    struct stat info;
    if (::fstat(file, &info) != 0) return Fail();
    size = uint64_t(info.st_size);
    return true;
}

void CloseHandle(FileHandle file) {
    UniqueFd closing(file);
}

bool SetFilePointer(FileHandle file, int64_t offset) {
    if (offset < 0) return FailWith(131);  // ERROR_NEGATIVE_SEEK
    return ::lseek(file, off_t(offset), SEEK_SET) >= 0 || Fail();
}

FileHandle CreateNewFileForWrite(const std::u16string& path) {
    // O_EXCL refuses a name already in use, even by a link whose target is gone.
    int fd = ::open(Utf16ToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) {
            SetLastError(kErrFileExists);
        } else {
            SetLastErrorFromErrno();
        }
        return kInvalidFileHandle;
    }
    return fd;
}

bool WriteFile(FileHandle file, const void* buffer, uint32_t size) {
    return WriteAll(file, buffer, size) || Fail();
}

bool FlushFileBuffers(FileHandle file) {
    return ::fsync(file) == 0 || Fail();
}

std::FILE* OpenNewStream(const std::u16string& path) {
    // An existing file is emptied, not refused, unlike in CreateNewFileForWrite. The caller closes
    // the stream.
    std::FILE* stream = std::fopen(Utf16ToUtf8(path).c_str(), "w+b");
    if (!stream) Fail();
    return stream;
}

bool MoveFileReplace(const std::u16string& source, const std::u16string& target) {
    return std::rename(Utf16ToUtf8(source).c_str(), Utf16ToUtf8(target).c_str()) == 0 || Fail();
}

bool FolderListing::Open(const std::u16string& folder) {
    // Closing first lets one object list several folders in turn; after a failed open it holds
    // none.
    Close();
    dir_ = ::opendir(Utf16ToUtf8(folder).c_str());
    return dir_ != nullptr || Fail();
}

bool FolderListing::Next(FolderEntry& entry) {
    if (!dir_) return FailWith(kErrInvalidHandle);
    DIR* dir = static_cast<DIR*>(dir_);
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero beforehand. The end is reported as false with kErrNoMoreFiles. The entries "."
    // and ".." are returned like any others.
    errno = 0;
    const dirent* found = ::readdir(dir);
    if (!found) return errno ? Fail() : FailWith(kErrNoMoreFiles);
    entry.name = Utf8ToUtf16(found->d_name);
    struct stat info;
    // Looked up relative to the open folder, so the answer stays right even if the folder has been
    // renamed meanwhile. A link is described as a link.
    if (::fstatat(::dirfd(dir), found->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.attributes = AttributesOf(info);
    } else {  // gone since it was listed
        entry.attributes = found->d_type == DT_DIR ? kFileAttributeDirectory : kFileAttributeNormal;
    }
    return true;
}

void FolderListing::Close() {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
    // Cleared so that a second Close does nothing and the other methods see a closed listing.
    dir_ = nullptr;
}

bool FolderListing::Adopt(int descriptor) {
    // Takes ownership at once, so the descriptor is closed if fdopendir fails. Callers pass the
    // result of open straight in; a -1 is caught next, while errno still tells why.
    UniqueFd fd(descriptor);
    if (!fd) return Fail();
    dir_ = ::fdopendir(fd.Get());
    if (!dir_) return Fail();
    (void)fd.Release();  // the listing owns it now: closedir closes it
    return true;
}

bool FolderListing::OpenNoFollow(const std::u16string& folder) {
    Close();
    // O_NOFOLLOW covers only the last part of the path; links earlier in it are still followed.
    return Adopt(::open(Utf16ToUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool FolderListing::OpenChild(const FolderListing& parent, const std::u16string& name) {
    // This listing is closed before the parent is looked at, so passing the same object as its own
    // parent fails with an invalid handle.
    Close();
    if (!parent.dir_) return FailWith(kErrInvalidHandle);
    // Opening relative to the parent's descriptor keeps a walk inside the tree even if a folder
    // above is swapped. The name should be a single entry, since links in the middle of a longer
    // path would be followed.
    int parentFd = ::dirfd(static_cast<DIR*>(parent.dir_));
    return Adopt(
        ::openat(parentFd, Utf16ToUtf8(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool FolderListing::DeleteEntry(const std::u16string& name) {
    if (!dir_) return FailWith(kErrInvalidHandle);
    // With no flags this removes files and links, a link without touching its target.
    if (::unlinkat(::dirfd(static_cast<DIR*>(dir_)), Utf16ToUtf8(name).c_str(), 0) == 0) return true;
    // A folder gives access denied, the same answer as DeleteFile.
    return errno == EISDIR ? FailWith(kErrAccessDenied) : Fail();
}

bool FolderListing::RemoveEntryFolder(const std::u16string& name) {
    if (!dir_) return FailWith(kErrInvalidHandle);
    // AT_REMOVEDIR makes this act like rmdir: the folder must be empty, and a link to a folder is
    // refused.
    return ::unlinkat(::dirfd(static_cast<DIR*>(dir_)), Utf16ToUtf8(name).c_str(), AT_REMOVEDIR) == 0 ||
           Fail();
}

bool FolderListing::SetEntryAttributes(const std::u16string& name, uint32_t attributes) {
    if (!dir_) return FailWith(kErrInvalidHandle);
    const int fd = ::dirfd(static_cast<DIR*>(dir_));
    const std::string entry = Utf16ToUtf8(name);
    struct stat info;
    if (::fstatat(fd, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
    if (S_ISLNK(info.st_mode)) return true;
    mode_t mode = info.st_mode & 07777;
    // The same rule as in SetFileAttributes, applied relative to the open folder.
    mode = (attributes & kFileAttributeReadOnly) ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
    // Refused for a link (one swapped in since the check): its target is never changed.
    if (::fchmodat(fd, entry.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return true;
    return errno == EOPNOTSUPP || Fail();
}

}  // namespace platform
