#include "common/FileUtility.h"

#include "common/Logger.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/Process.h"

namespace {

// Denies guests and anonymous logons, lets authenticated users read and administrators do anything.
constexpr char16_t kSecureFolderSddl[] =
    u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GR;;;AU)(A;OICI;GA;;;BA)";

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool IsDotEntry(const std::u16string& name) {
    return name == u"." || name == u"..";
}

std::u16string ChildPath(const std::u16string& folder, const std::u16string& name) {
    return folder + platform::kPathSeparator + name;
}

// The first part of a path needs no creation when it is a drive ("C:") or the root of an absolute
// path ("/a"). Two leading separators name a network share, whose empty first part fails.
bool SkipFirstPart(const std::u16string& path, size_t end) {
    if (end > 0) return path[end - 1] == u':';
    return path[0] == u'/' && !(path.size() > 1 && IsSeparator(path[1]));
}

bool CreatePart(const std::u16string& part, uint32_t secure) {
    if (!secure) return platform::CreateDirectory(part, nullptr);
    platform::FolderSecurity security;
    if (!platform::ConvertSddlToFolderSecurity(kSecureFolderSddl, security)) {
        LOG(LOG_ERROR, "CreateDACL() Error=%lu", platform::GetLastError());
        return false;
    }
    return platform::CreateDirectory(part, &security);
}

}  // namespace

FileHandle OpenForReadKeepTimes(const std::u16string& path, uint32_t shareMode, uint32_t flagsAndAttributes) {
    FileHandle file = platform::CreateFileForRead(
        path, platform::kGenericRead | platform::kFileWriteAttributes, shareMode, flagsAndAttributes);
    if (file != INVALID_FILE_HANDLE) {
        platform::SuspendTimeUpdates(file);
        return file;
    }
    return platform::CreateFileForRead(path, platform::kGenericRead, shareMode, flagsAndAttributes);
}

bool CreateDirectoryRecursiveW(const std::u16string& path, uint32_t continueOnError, uint32_t secure) {
    bool first = true;
    for (size_t end = 0; end <= path.size(); ++end) {
        if (end < path.size() && !IsSeparator(path[end])) continue;
        if (first) {
            first = false;
            if (end < path.size() && SkipFirstPart(path, end)) continue;
        }
        const std::u16string part = path.substr(0, end);
        if (CreatePart(part, secure) || platform::GetLastError() == platform::kErrAlreadyExists) continue;
        uint32_t error = platform::GetLastError();
        LOG(LOG_WARNING, "CreateDirectoryW(%S) error=%lu", part, error);
        if (!continueOnError) {
            platform::SetLastError(error);
            return false;
        }
    }
    return true;
}

bool RemoveDirectoryRecursiveW(const std::u16string& path, uint32_t keepTop) {
    platform::FolderListing listing;
    if (!listing.Open(path)) return false;
    platform::FolderEntry entry;
    while (listing.Next(entry)) {
        if (IsDotEntry(entry.name)) continue;
        const std::u16string entryPath = ChildPath(path, entry.name);
        if ((entry.attributes & platform::kFileAttributeReadOnly) &&
            !platform::SetFileAttributes(entryPath, entry.attributes & ~platform::kFileAttributeReadOnly)) {
            return false;
        }
        bool removed = (entry.attributes & platform::kFileAttributeDirectory)
                           ? RemoveDirectoryRecursiveW(entryPath, 0)
                           : platform::DeleteFile(entryPath);
        if (!removed) return false;
    }
    listing.Close();
    return keepTop || platform::RemoveDirectory(path);
}

bool CopyDirectoryRecursiveW(const std::u16string& source, const std::u16string& target) {
    platform::FolderListing listing;
    if (!listing.Open(source)) return true;
    platform::FolderEntry entry;
    while (listing.Next(entry)) {
        if (IsDotEntry(entry.name)) continue;
        const std::u16string targetPath = ChildPath(target, entry.name);
        if (entry.attributes & platform::kFileAttributeDirectory) {
            if (!platform::CreateDirectory(targetPath, nullptr)) {
                LOG_CAT(LOG_NOTICE | LOG_CAT_COMMON, "CreateDirectoryRecursiveW(%S) failed", targetPath);
                return false;
            }
            // A subfolder that copies only in part does not stop the copy of its siblings.
            CopyDirectoryRecursiveW(ChildPath(source, entry.name), targetPath);
        } else if (!platform::CopyFile(ChildPath(source, entry.name), targetPath)) {
            LOG_CAT(LOG_NOTICE | LOG_CAT_COMMON, "CopyFile(%S) failed", targetPath);
            return false;
        }
    }
    return true;
}
