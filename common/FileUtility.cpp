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

// The part ending at end names the path's last folder: only separators follow it.
bool IsLastPart(const std::u16string& path, size_t end) {
    for (size_t i = end; i < path.size(); ++i)
        if (!IsSeparator(path[i])) return false;
    return true;
}

bool IsRealFolder(const std::u16string& part) {
    uint32_t attributes = platform::GetFileAttributes(part);
    return attributes != platform::kInvalidFileAttributes &&
           (attributes & platform::kFileAttributeDirectory) &&
           !(attributes & platform::kFileAttributeReparsePoint);
}

std::u16string WithoutTrailingSeparators(std::u16string path) {
    while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
    return path;
}

// Empties an open folder. Each subfolder is opened through its parent's descriptor and every entry is
// removed relative to its folder, so no link at any depth is followed, even one swapped in meanwhile.
bool RemoveContents(platform::FolderListing& listing) {
    platform::FolderEntry entry;
    while (listing.Next(entry)) {
        if (IsDotEntry(entry.name)) continue;
        if ((entry.attributes & platform::kFileAttributeReadOnly) &&
            !listing.SetEntryAttributes(entry.name, entry.attributes & ~platform::kFileAttributeReadOnly)) {
            return false;
        }
        if (entry.attributes & platform::kFileAttributeDirectory) {
            platform::FolderListing child;
            if (!child.OpenChild(listing, entry.name) || !RemoveContents(child)) return false;
            child.Close();
            if (!listing.RemoveEntryFolder(entry.name)) return false;
        } else if (!listing.DeleteEntry(entry.name)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
    return folder + platform::kPathSeparator + name;
}

FileHandle OpenForReadKeepTimes(const std::u16string& path, uint32_t shareMode, uint32_t flagsAndAttributes) {
    FileHandle file = platform::CreateFileForRead(
        path, platform::kGenericRead | platform::kFileWriteAttributes, shareMode, flagsAndAttributes);
    if (file != INVALID_FILE_HANDLE) {
        // Opened with the right to keep the times, this cannot fail; if it did, reads still work.
        (void)platform::SuspendTimeUpdates(file);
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
        if (CreatePart(part, secure)) continue;
        uint32_t error = platform::GetLastError();
        // Something already there counts only when it is a real folder, or a link to a folder that only
        // root or this user can change (a folder moved elsewhere by its administrator): a file, a FIFO,
        // a dangling link or a link to a folder others can write is no folder created. Links above it
        // may lead on to folders as usual.
        if (error == platform::kErrAlreadyExists &&
            (!IsLastPart(path, end) || IsRealFolder(part) || platform::IsTrustedLinkToFolder(part)))
            continue;
        LOG(LOG_WARNING, "CreateDirectoryW(%S) error=%lu", part, error);
        if (!continueOnError) {
            platform::SetLastError(error);
            return false;
        }
    }
    return true;
}

bool RemoveDirectoryRecursiveW(const std::u16string& path, uint32_t keepTop) {
    // A link where the folder should be is removed as a link (or kept), never followed: whatever it
    // points to lies outside the tree.
    const std::u16string top = WithoutTrailingSeparators(path);
    const uint32_t attributes = platform::GetFileAttributes(top);
    if (attributes != platform::kInvalidFileAttributes && (attributes & platform::kFileAttributeReparsePoint))
        return keepTop || platform::DeleteFile(top);
    platform::FolderListing listing;
    if (!listing.OpenNoFollow(top) || !RemoveContents(listing)) return false;
    listing.Close();
    return keepTop || platform::RemoveDirectory(top);
}

bool CopyDirectoryRecursiveW(const std::u16string& source, const std::u16string& target) {
    platform::FolderListing listing;
    if (!listing.Open(source)) return true;
    platform::FolderEntry entry;
    while (listing.Next(entry)) {
        if (IsDotEntry(entry.name)) continue;
        const std::u16string targetPath = JoinPath(target, entry.name);
        if (entry.attributes & platform::kFileAttributeDirectory) {
            if (!platform::CreateDirectory(targetPath, nullptr)) {
                LOG_CAT(LOG_NOTICE | LOG_CAT_COMMON, "CreateDirectoryRecursiveW(%S) failed", targetPath);
                return false;
            }
            // A subfolder that copies only in part does not stop the copy of its siblings.
            CopyDirectoryRecursiveW(JoinPath(source, entry.name), targetPath);
        } else if (!platform::CopyFile(JoinPath(source, entry.name), targetPath)) {
            LOG_CAT(LOG_NOTICE | LOG_CAT_COMMON, "CopyFile(%S) failed", targetPath);
            return false;
        }
    }
    return true;
}

namespace {

bool IsFolderEntry(const platform::FolderEntry& entry) {
    return (entry.attributes & platform::kFileAttributeDirectory) != 0;
}

bool RecordContents(platform::FolderListing& listing, const std::u16string& prefix,
                    FolderContents& contents) {
    platform::FolderEntry entry;
    while (listing.Next(entry)) {
        if (IsDotEntry(entry.name)) continue;
        const std::u16string path = prefix.empty() ? entry.name : JoinPath(prefix, entry.name);
        contents[path] = IsFolderEntry(entry);
        if (!IsFolderEntry(entry)) continue;
        platform::FolderListing child;
        if (!child.OpenChild(listing, entry.name) || !RecordContents(child, path, contents)) return false;
    }
    return platform::GetLastError() == platform::kErrNoMoreFiles;
}

// Removes one entry of an open folder with everything in it.
bool RemoveEntry(platform::FolderListing& listing, const platform::FolderEntry& entry) {
    if ((entry.attributes & platform::kFileAttributeReadOnly) &&
        !listing.SetEntryAttributes(entry.name, entry.attributes & ~platform::kFileAttributeReadOnly)) {
        return false;
    }
    if (!IsFolderEntry(entry)) return listing.DeleteEntry(entry.name);
    platform::FolderListing child;
    if (!child.OpenChild(listing, entry.name) || !RemoveContents(child)) return false;
    child.Close();
    return listing.RemoveEntryFolder(entry.name);
}

bool RemoveAdded(platform::FolderListing& listing, const std::u16string& prefix, const FolderContents& before,
                 uint32_t& firstError) {
    platform::FolderEntry entry;
    while (listing.Next(entry)) {
        if (IsDotEntry(entry.name)) continue;
        const std::u16string path = prefix.empty() ? entry.name : JoinPath(prefix, entry.name);
        auto recorded = before.find(path);
        bool ok = true;
        if (recorded == before.end() || recorded->second != IsFolderEntry(entry)) {
            ok = RemoveEntry(listing, entry);
        } else if (recorded->second) {
            platform::FolderListing child;
            ok = child.OpenChild(listing, entry.name) && RemoveAdded(child, path, before, firstError);
        }
        if (!ok && firstError == 0) firstError = platform::GetLastError();
    }
    return platform::GetLastError() == platform::kErrNoMoreFiles;
}

}  // namespace

bool RecordFolderContents(const std::u16string& folder, FolderContents& contents) {
    contents.clear();
    platform::FolderListing listing;
    return listing.OpenNoFollow(WithoutTrailingSeparators(folder)) && RecordContents(listing, u"", contents);
}

bool RemoveEntriesAddedSince(const std::u16string& folder, const FolderContents& before) {
    platform::FolderListing listing;
    if (!listing.OpenNoFollow(WithoutTrailingSeparators(folder))) return false;
    uint32_t firstError = 0;
    bool listed = RemoveAdded(listing, u"", before, firstError);
    if (firstError != 0) {
        platform::SetLastError(firstError);
        return false;
    }
    return listed;
}
