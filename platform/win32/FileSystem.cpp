#include "platform/FileSystem.h"

#include <memory>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/LastError.h"
#include "platform/UniqueFd.h"
#include "platform/win32/AccessCheck.h"
#include "platform/win32/Handle.h"
#include "platform/win32/TemporaryFile.h"
#include "platform/win32/WindowsApi.h"

namespace platform {
namespace {

using win32::FromHandle;
using win32::ToHandle;
using win32::Wide;

// A reparse point stood where only a real folder may be opened.
constexpr uint32_t kErrReparsePointEncountered = 4395;

bool FailWith(uint32_t error) {
    SetLastError(error);
    return false;
}

// A link to a folder (junction, symbolic link) is not a folder: it is never entered.
uint32_t PublicAttributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) attributes &= ~FILE_ATTRIBUTE_DIRECTORY;
    return attributes;
}

// The object at path itself, never what a reparse point there leads to.
UniqueFd OpenEntry(const std::u16string& path, DWORD access, DWORD share) {
    HANDLE handle = ::CreateFileW(Wide(path), access, share, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return UniqueFd(handle == INVALID_HANDLE_VALUE ? -1 : FromHandle(handle));
}

bool AttributesOf(const UniqueFd& file, DWORD& attributes) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(ToHandle(file.Get()), &info)) return false;
    attributes = info.dwFileAttributes;
    return true;
}

bool IsRealFolder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Deletes what the handle names once it is closed: the link itself for a reparse point.
bool DeleteThrough(const UniqueFd& file) {
    FILE_DISPOSITION_INFO disposition{TRUE};  // its one member, renamed by windows.h's DeleteFile
    return ::SetFileInformationByHandle(ToHandle(file.Get()), FileDispositionInfo, &disposition,
                                        sizeof disposition);
}

bool SetReadOnlyThrough(const UniqueFd& file, bool readOnly) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(ToHandle(file.Get()), FileBasicInfo, &basic, sizeof basic))
        return false;
    DWORD attributes = readOnly ? (basic.FileAttributes | FILE_ATTRIBUTE_READONLY)
                                : (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY);
    if (attributes == basic.FileAttributes) return true;
    // Zero times leave the time stamps alone; zero attributes would mean "no change" too.
    basic = FILE_BASIC_INFO{};
    basic.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(ToHandle(file.Get()), FileBasicInfo, &basic, sizeof basic);
}

// A descriptor built from the text, released with LocalFree.
struct LocalDescriptor {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ~LocalDescriptor() {
        if (descriptor) ::LocalFree(descriptor);
    }
    bool Convert(const std::u16string& sddl) {
        return ::ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(sddl), SDDL_REVISION_1,
                                                                      &descriptor, nullptr);
    }
};

std::u16string ChildPath(const std::u16string& folder, const std::u16string& name) {
    if (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) return folder + name;
    return folder + u'\\' + name;
}

}  // namespace

bool GetFinalPathName(const std::u16string& path, std::u16string& finalPath) {
    HANDLE handle = ::CreateFileW(Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return FailWith(::GetLastError());
    UniqueFd owner(FromHandle(handle));
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return FailWith(::GetLastError());
        if (length < buffer.size()) {
            finalPath = win32::FromWide(buffer.data(), length);
            return true;
        }
        buffer.resize(length);
    }
}

bool IsTrustedLinkToFolder(const std::u16string& path) {
    // A junction or folder link whose folder (and every folder above it) only the administrators or
    // this user can change; a link to one others can change could be turned to lead anywhere.
    const DWORD attributes = ::GetFileAttributesW(Wide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    std::u16string target;
    if (!GetFinalPathName(path, target)) return false;  // dangling
    const DWORD targetAttributes = ::GetFileAttributesW(Wide(target));
    if (targetAttributes == INVALID_FILE_ATTRIBUTES || !(targetAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    std::string problem;
    return win32::OnlyTrustedCanChange(target, true, problem);
}

bool ConvertSddlToFolderSecurity(std::u16string_view sddl, FolderSecurity& security) {
    // Only an access list is expected; an owner, group or audit list is no folder security of ours.
    if (sddl.substr(0, 2) != u"D:") return FailWith(kErrInvalidParameter);
    LocalDescriptor check;
    if (!check.Convert(std::u16string(sddl))) return FailWith(kErrInvalidParameter);
    security.sddl = std::u16string(sddl);
    return true;
}

bool CreateDirectory(const std::u16string& path, const FolderSecurity* security) {
    if (!security) return ::CreateDirectoryW(Wide(path), nullptr);
    LocalDescriptor descriptor;
    if (!descriptor.Convert(security->sddl)) return FailWith(kErrInvalidParameter);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.descriptor, FALSE};
    return ::CreateDirectoryW(Wide(path), &attributes);
}

bool RemoveDirectory(const std::u16string& path) {
    return ::RemoveDirectoryW(Wide(path));
}

bool DeleteFile(const std::u16string& path) {
    // A link to a folder is removed as a link; RemoveDirectoryW never enters it.
    DWORD attributes = ::GetFileAttributesW(Wide(path));
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return ::RemoveDirectoryW(Wide(path));
    }
    return ::DeleteFileW(Wide(path));
}

uint32_t GetFileAttributes(const std::u16string& path) {
    DWORD attributes = ::GetFileAttributesW(Wide(path));
    return attributes == INVALID_FILE_ATTRIBUTES ? kInvalidFileAttributes : PublicAttributes(attributes);
}

bool SetFileAttributes(const std::u16string& path, uint32_t attributes) {
    UniqueFd file = OpenEntry(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    DWORD current = 0;
    if (!file || !AttributesOf(file, current)) return false;
    if (current & FILE_ATTRIBUTE_REPARSE_POINT) return true;  // a link has no attributes of its own here
    return SetReadOnlyThrough(file, attributes & kFileAttributeReadOnly);
}

bool CopyFile(const std::u16string& source, const std::u16string& target) {
    // CopyFileW writes into the target as it goes: here it writes a temporary file beside it, which
    // then replaces the target in one step, so a failed copy never leaves half a file.
    DWORD existing = ::GetFileAttributesW(Wide(target));
    if (existing != INVALID_FILE_ATTRIBUTES &&
        (existing & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) {
        return FailWith(kErrAccessDenied);
    }
    std::u16string temporary;
    UniqueFd reserved;
    if (!win32::CreateTemporaryBeside(target, reserved, temporary)) return false;
    reserved.Reset();
    auto discard = [&] {
        win32::LastErrorKeeper keep;
        (void)::SetFileAttributesW(Wide(temporary), FILE_ATTRIBUTE_NORMAL);  // a read-only copy
        (void)::DeleteFileW(Wide(temporary));                                // gone already is as good
        return false;
    };
    if (!::CopyFileW(Wide(source), Wide(temporary), FALSE)) return discard();
    // The copy carries the source's attributes; a read-only one is opened up for the flush only.
    DWORD copied = ::GetFileAttributesW(Wide(temporary));
    if (copied == INVALID_FILE_ATTRIBUTES) return discard();
    if ((copied & FILE_ATTRIBUTE_READONLY) &&
        !::SetFileAttributesW(Wide(temporary), copied & ~FILE_ATTRIBUTE_READONLY)) {
        return discard();
    }
    HANDLE flushed = ::CreateFileW(Wide(temporary), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (flushed == INVALID_HANDLE_VALUE) return discard();
    UniqueFd copy(FromHandle(flushed));
    if (!::FlushFileBuffers(flushed) || copy.Close() != 0) return discard();
    if ((copied & FILE_ATTRIBUTE_READONLY) && !::SetFileAttributesW(Wide(temporary), copied))
        return discard();
    if (!::MoveFileExW(Wide(temporary), Wide(target), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return discard();
    }
    SetLastError(kErrSuccess);
    return true;
}

FileHandle CreateFileForRead(const std::u16string& path, uint32_t desiredAccess, uint32_t shareMode,
                             uint32_t flagsAndAttributes) {
    if (!(desiredAccess & kGenericRead)) {
        SetLastError(kErrInvalidParameter);
        return kInvalidFileHandle;
    }
    HANDLE handle = ::CreateFileW(Wide(path), desiredAccess, shareMode, nullptr, OPEN_EXISTING,
                                  flagsAndAttributes ? flagsAndAttributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return kInvalidFileHandle;
    UniqueFd file(FromHandle(handle));
    // Files only: a pipe or a device planted under a data file's name is not read.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        SetLastError(kErrAccessDenied);
        return kInvalidFileHandle;
    }
    return file.Release();
}

bool SuspendTimeUpdates(FileHandle file) {
    // All bits set: operations through this handle leave that time alone.
    FILETIME keep{0xFFFFFFFF, 0xFFFFFFFF};
    return ::SetFileTime(ToHandle(file), nullptr, &keep, &keep);
}

bool ReadFile(FileHandle file, void* buffer, uint32_t size, uint32_t& bytesRead) {
    DWORD got = 0;
    bool ok = ::ReadFile(ToHandle(file), buffer, size, &got, nullptr);
    bytesRead = ok ? got : 0;
    return ok;
}

bool GetFileSize(FileHandle file, uint64_t& size) {
    LARGE_INTEGER value{};
    if (!::GetFileSizeEx(ToHandle(file), &value)) return false;
    size = static_cast<uint64_t>(value.QuadPart);
    return true;
}

bool SetFilePointer(FileHandle file, int64_t offset) {
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    return ::SetFilePointerEx(ToHandle(file), distance, nullptr, FILE_BEGIN);
}

void CloseHandle(FileHandle file) {
    UniqueFd closing(file);
}

FileHandle CreateNewFileForWrite(const std::u16string& path) {
    HANDLE handle = ::CreateFileW(Wide(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? kInvalidFileHandle : FromHandle(handle);
}

bool WriteFile(FileHandle file, const void* buffer, uint32_t size) {
    if (WriteAll(file, buffer, size)) return true;
    return false;  // WriteAll left the Windows error
}

bool FlushFileBuffers(FileHandle file) {
    return ::FlushFileBuffers(ToHandle(file));
}

bool MoveFileReplace(const std::u16string& source, const std::u16string& target) {
    return ::MoveFileExW(Wide(source), Wide(target), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// ---- Folder listings ----
//
// A listing of a folder opened without following a link keeps the folder open without delete
// sharing: it can be neither renamed nor removed while it is walked, so its path keeps naming it.
// Every entry is opened without following a reparse point before it is entered, deleted or changed.

namespace {

struct Listing {
    std::u16string folder;
    UniqueFd pin;
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW first{};
    bool firstPending = false;

    ~Listing() {
        if (find != INVALID_HANDLE_VALUE)
            (void)::FindClose(find);  // a listing that closes badly is done all the same
    }
};

Listing* Of(void* dir) {
    return static_cast<Listing*>(dir);
}

}  // namespace

bool FolderListing::Open(const std::u16string& folder) {
    Close();
    auto listing = std::make_unique<Listing>();
    listing->folder = folder;
    listing->find = ::FindFirstFileW(Wide(ChildPath(folder, u"*")), &listing->first);
    if (listing->find == INVALID_HANDLE_VALUE) return false;
    listing->firstPending = true;
    dir_ = listing.release();
    return true;
}

bool FolderListing::OpenNoFollow(const std::u16string& folder) {
    Close();
    UniqueFd pin = OpenEntry(folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE);
    DWORD attributes = 0;
    if (!pin || !AttributesOf(pin, attributes)) return false;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FailWith(kErrReparsePointEncountered);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return FailWith(ERROR_DIRECTORY);
    if (!Open(folder)) return false;
    Of(dir_)->pin = std::move(pin);
    return true;
}

bool FolderListing::OpenChild(const FolderListing& parent, const std::u16string& name) {
    Close();
    if (!parent.dir_) return FailWith(kErrInvalidHandle);
    return OpenNoFollow(ChildPath(Of(parent.dir_)->folder, name));
}

bool FolderListing::Next(FolderEntry& entry) {
    if (!dir_) return FailWith(kErrInvalidHandle);
    Listing* listing = Of(dir_);
    WIN32_FIND_DATAW found{};
    if (listing->firstPending) {
        found = listing->first;
        listing->firstPending = false;
    } else if (!::FindNextFileW(listing->find, &found)) {
        return false;  // 18 at the end
    }
    entry.name.assign(reinterpret_cast<const char16_t*>(found.cFileName));
    entry.attributes = PublicAttributes(found.dwFileAttributes);
    return true;
}

void FolderListing::Close() {
    delete Of(dir_);
    dir_ = nullptr;
}

bool FolderListing::DeleteEntry(const std::u16string& name) {
    if (!dir_) return FailWith(kErrInvalidHandle);
    UniqueFd entry = OpenEntry(ChildPath(Of(dir_)->folder, name), DELETE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    DWORD attributes = 0;
    if (!entry || !AttributesOf(entry, attributes)) return false;
    if (IsRealFolder(attributes)) return FailWith(kErrAccessDenied);
    return DeleteThrough(entry);
}

bool FolderListing::RemoveEntryFolder(const std::u16string& name) {
    if (!dir_) return FailWith(kErrInvalidHandle);
    UniqueFd entry = OpenEntry(ChildPath(Of(dir_)->folder, name), DELETE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    DWORD attributes = 0;
    if (!entry || !AttributesOf(entry, attributes)) return false;
    if (!IsRealFolder(attributes)) return FailWith(ERROR_DIRECTORY);
    return DeleteThrough(entry);  // 145 when not empty
}

bool FolderListing::SetEntryAttributes(const std::u16string& name, uint32_t attributes) {
    if (!dir_) return FailWith(kErrInvalidHandle);
    return SetFileAttributes(ChildPath(Of(dir_)->folder, name), attributes);
}

}  // namespace platform
