#include "platform/AtomicFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/Text.h"
#include "platform/win32/Handle.h"
#include "platform/win32/TemporaryFile.h"
#include "platform/win32/WindowsApi.h"

namespace platform {
namespace {

using win32::ErrnoFromError;
using win32::FromHandle;
using win32::ToHandle;
using win32::Wide;

// Sets both numbers of a failure given in Windows numbering.
bool Failed(DWORD error, int* systemError) {
    if (systemError) *systemError = ErrnoFromError(error);
    errno = ErrnoFromError(error);
    SetLastError(error);
    return false;
}

bool IsFolderName(const std::string& target) {
    return target.empty() || target.back() == '/' || target.back() == '\\';
}

// The replacement keeps who may use the file: the target's access list, inherited or protected as
// it was. (Files here get their folder's inherited security; a target may have been given its own.)
bool CopyAccessList(const std::u16string& from, HANDLE to) {
    HANDLE source =
        ::CreateFileW(Wide(from), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (source == INVALID_HANDLE_VALUE) return false;
    UniqueFd sourceFile(FromHandle(source));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD status = ::GetSecurityInfo(source, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        ::SetLastError(status);
        return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    (void)::GetSecurityDescriptorControl(descriptor, &control, &revision);  // cannot fail on a valid one
    SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                   : UNPROTECTED_DACL_SECURITY_INFORMATION);
    status = ::SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
    if (status != ERROR_SUCCESS) {
        ::SetLastError(status);
        return false;
    }
    return true;
}

}  // namespace

namespace win32 {

bool CreateTemporaryBeside(const std::u16string& target, UniqueFd& file, std::u16string& path) {
    static std::atomic<uint32_t> counter{0};
    static const char16_t kHex[] = u"0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
        LARGE_INTEGER now{};
        (void)::QueryPerformanceCounter(&now);  // never fails on XP and later
        uint32_t seed = static_cast<uint32_t>(now.QuadPart) ^ (::GetCurrentProcessId() << 12) ^
                        (counter.fetch_add(1) * 2654435761u);
        std::u16string name = target + u'.';
        for (int i = 0; i < 6; ++i) name.push_back(kHex[(seed >> (4 * i)) & 15]);
        HANDLE handle = ::CreateFileW(Wide(name), GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC, 0,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            file.Reset(FromHandle(handle));
            path = std::move(name);
            return true;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    }
    return false;  // the last error says the name exists
}

}  // namespace win32

bool WriteAll(int fd, const void* data, size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(ToHandle(fd), next, chunk, &written, nullptr)) {
            errno = ErrnoFromError(::GetLastError());
            return false;
        }
        if (written == 0) {  // no progress and no error: the device is full
            ::SetLastError(ERROR_DISK_FULL);
            errno = ENOSPC;
            return false;
        }
        next += written;
        size -= written;
    }
    return true;
}

// Here `error` is a Windows error number.
bool AtomicFileWriter::Fail(int error) {
    systemError_ = ErrnoFromError(static_cast<DWORD>(error));
    Abandon();
    return Failed(static_cast<DWORD>(error), nullptr);
}

bool AtomicFileWriter::Open(const std::string& target, const FileReplaceOptions& options) {
    Abandon();
    systemError_ = 0;
    if (IsFolderName(target)) return Fail(ERROR_DIRECTORY);
    const std::u16string wideTarget = Utf8ToUtf16(target);
    DWORD existing = ::GetFileAttributesW(Wide(wideTarget));
    bool keep = options.keepExistingModeAndOwner && existing != INVALID_FILE_ATTRIBUTES;
    if (keep && (existing & FILE_ATTRIBUTE_DIRECTORY)) return Fail(ERROR_DIRECTORY);
    std::u16string temporary;
    if (!win32::CreateTemporaryBeside(wideTarget, file_, temporary))
        return Fail(static_cast<int>(::GetLastError()));
    temporary_ = Utf16ToUtf8(temporary);
    target_ = target;
    // The permission bits have no counterpart: a new file takes its folder's inherited security.
    if (keep && !CopyAccessList(wideTarget, ToHandle(file_.Get())))
        return Fail(static_cast<int>(::GetLastError()));
    return true;
}

bool AtomicFileWriter::Write(const void* data, size_t size) {
    if (!file_) return Fail(ERROR_INVALID_HANDLE);
    return WriteAll(file_.Get(), data, size) || Fail(static_cast<int>(::GetLastError()));
}

bool AtomicFileWriter::Commit() {
    if (!file_) return Fail(ERROR_INVALID_HANDLE);
    if (!::FlushFileBuffers(ToHandle(file_.Get()))) return Fail(static_cast<int>(::GetLastError()));
    if (file_.Close() != 0) return Fail(static_cast<int>(::GetLastError()));
    // Write-through: the call returns once the new name is on the disk.
    if (!::MoveFileExW(Wide(Utf8ToUtf16(temporary_)), Wide(Utf8ToUtf16(target_)),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return Fail(static_cast<int>(::GetLastError()));
    }
    temporary_.clear();
    target_.clear();
    SetLastError(kErrSuccess);
    return true;
}

void AtomicFileWriter::Abandon() {
    win32::LastErrorKeeper keep;  // the failure that led here stays the one reported
    file_.Reset();
    if (!temporary_.empty()) (void)::DeleteFileW(Wide(Utf8ToUtf16(temporary_)));  // gone already is as good
    temporary_.clear();
    target_.clear();
}

bool ReplaceFile(const std::string& target, const void* data, size_t size, const FileReplaceOptions& options,
                 int* systemError) {
    AtomicFileWriter writer;
    bool ok = writer.Open(target, options) && writer.Write(data, size) && writer.Commit();
    if (systemError) *systemError = writer.SystemError();
    return ok;
}

bool ReadWholeDescriptor(int fd, size_t maxSize, std::vector<uint8_t>& bytes, int* systemError) {
    HANDLE file = ToHandle(fd);
    BY_HANDLE_FILE_INFORMATION info{};
    ::SetLastError(NO_ERROR);
    const DWORD type = ::GetFileType(file);
    if (type != FILE_TYPE_DISK) {
        // A pipe or a device is no file to read whole; an unknown type with an error is a bad handle.
        const DWORD error = ::GetLastError();
        return Failed(type == FILE_TYPE_UNKNOWN && error != NO_ERROR ? error : ERROR_INVALID_PARAMETER,
                      systemError);
    }
    if (!::GetFileInformationByHandle(file, &info)) return Failed(::GetLastError(), systemError);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Failed(ERROR_INVALID_PARAMETER, systemError);
    const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > maxSize) return Failed(ERROR_FILE_TOO_LARGE, systemError);
    // One byte of room beyond the size seen: a file that grew meanwhile is caught against the cap.
    std::vector<uint8_t> read(static_cast<size_t>(size) + 1);
    size_t done = 0;
    for (;;) {
        if (done == read.size()) {
            if (done > maxSize) return Failed(ERROR_FILE_TOO_LARGE, systemError);
            read.resize(std::min(read.size() + 65536, std::max(maxSize, maxSize + 1)));
        }
        // Read at an offset, whatever the handle's position.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(done);
        at.OffsetHigh = static_cast<DWORD>(uint64_t{done} >> 32);
        DWORD got = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(read.size() - done, 1u << 30));
        if (!::ReadFile(file, read.data() + done, chunk, &got, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return Failed(::GetLastError(), systemError);
        }
        if (got == 0) break;
        done += got;
    }
    if (done > maxSize) return Failed(ERROR_FILE_TOO_LARGE, systemError);
    read.resize(done);
    bytes = std::move(read);
    if (systemError) *systemError = 0;
    SetLastError(kErrSuccess);
    return true;
}

bool ReadWholeFile(const std::string& path, size_t maxSize, std::vector<uint8_t>& bytes, int* systemError) {
    const std::u16string wide = Utf8ToUtf16(path);
    HANDLE file =
        ::CreateFileW(Wide(wide), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // A folder is refused as not a file, as any other thing that is not a regular file.
        DWORD attributes = ::GetFileAttributesW(Wide(wide));
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return Failed(ERROR_INVALID_PARAMETER, systemError);
        }
        return Failed(error, systemError);
    }
    UniqueFd owned(FromHandle(file));
    return ReadWholeDescriptor(owned.Get(), maxSize, bytes, systemError);
}

}  // namespace platform
