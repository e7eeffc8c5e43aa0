// The stand-ins' file operations with Windows calls (StandinFiles.h). Paths are UTF-8 and become
// UTF-16 for the wide calls.
#include <windows.h>

#include "maker/libs/StandinFiles.h"

namespace standin {
namespace {

// Reads, writes and installs files with Windows calls, turning each UTF-8 path into UTF-16 just
// before use. A new file goes through Open, Write and Finish, and its destructor deletes it unless
// Keep was called. Replacing and moving flush a complete file where they write one, then let a
// write-through rename put it over the target. For that reason syncing a folder has nothing left
// to flush.
std::wstring Wide(const std::string& utf8) {
    return PathOf(utf8).wstring();
}

// NewFile keeps its handle as an integer so that its class needs no Windows header; -1 is the same
// value as INVALID_HANDLE_VALUE.
HANDLE AsHandle(intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

bool WriteWhole(HANDLE file, const char* data, size_t size) {
    while (size > 0) {
        // WriteFile takes a 32-bit length, so large data goes out in steps of at most 1 GiB: 2.5
        // GiB takes writes of 1, 1 and 0.5 GiB when each is accepted whole.
        DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

}  // namespace

long ReadFileStart(const std::string& path, void* buffer, size_t size) {
    // A reparse point is opened as itself, never followed, and then refused.
    HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        ::CloseHandle(file);
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        DWORD chunk = 0;
        DWORD want = size - got > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size - got);
        // A successful read of zero bytes is the end of the file. An error ends the loop as well,
        // and what was read until then is returned.
        if (!::ReadFile(file, static_cast<char*>(buffer) + got, want, &chunk, nullptr) || chunk == 0) break;
        got += chunk;
    }
    ::CloseHandle(file);
    return static_cast<long>(got);
}

// Only meaningful straight after the failed call, since later Windows calls can overwrite the
// number.
uint32_t LastFileError() {
    return ::GetLastError();
}

NewFile::~NewFile() {
    Close();
    if (!kept_ && !path_.empty()) ::DeleteFileW(Wide(path_).c_str());
}

void NewFile::Close() {
    if (handle_ != -1) ::CloseHandle(AsHandle(handle_));
    handle_ = -1;
}

bool NewFile::Open(const std::string& path) {
    path_ = path;
    ::DeleteFileW(Wide(path).c_str());
    // Share mode 0 keeps others from opening the file while it is written, and CREATE_NEW fails if
    // the name still exists after the delete.
    HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error_ = ::GetLastError();
        // With the path cleared, the destructor will not delete a file this object did not create.
        path_.clear();
        return false;
    }
    handle_ = reinterpret_cast<intptr_t>(file);
    buffer_.reserve(kBlock);
    return true;
}

bool NewFile::Write(const char* data, size_t size) {
    // Buffered bytes leave before a large piece is written directly, so the order holds. After
    // this line a smaller piece always fits into the reserved block, and the insert does not
    // reallocate.
    if (buffer_.size() + size > kBlock && !Flush()) return false;
    if (size >= kBlock) return WriteAll(data, size);
    buffer_.insert(buffer_.end(), data, data + size);
    return true;
}

bool NewFile::Finish() {
    bool ok = Flush();
    if (ok && !::FlushFileBuffers(AsHandle(handle_))) {
        error_ = ::GetLastError();
        ok = false;
    }
    // The handle is closed whatever happened before, but only a first failure sets error_.
    if (!::CloseHandle(AsHandle(handle_)) && ok) {
        error_ = ::GetLastError();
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
    if (WriteWhole(AsHandle(handle_), data, size)) return true;
    error_ = ::GetLastError();
    // A write can succeed with zero bytes and leave no error number; a failure must not be
    // reported as 0.
    if (error_ == 0) error_ = ERROR_DISK_FULL;
    return false;
}

bool ReplaceWholeFile(const std::string& path, const std::string& content) {
    const std::wstring temporary = Wide(path + ".new");
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = WriteWhole(file, content.data(), content.size()) && ::FlushFileBuffers(file);
    // CloseHandle stands first so that a failed write does not skip it; an open handle would also
    // block the rename and the delete below.
    ok = ::CloseHandle(file) && ok;
    if (!ok || !::MoveFileExW(temporary.c_str(), Wide(path).c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

bool MoveIntoPlace(const std::string& from, const std::string& target, bool) {
    const std::wstring source = Wide(from), destination = Wide(target);
    if (::MoveFileExW(source.c_str(), destination.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    // Without MOVEFILE_COPY_ALLOWED a move between volumes fails with this error, the only one the
    // copy below can get round.
    if (::GetLastError() != ERROR_NOT_SAME_DEVICE) return false;
    // Another volume: a whole copy beside the target first, then the replacing rename.
    // Hidden like the Linux build's: no manifest may name a file starting with a dot.
    const std::filesystem::path beside = PathOf(target);
    const std::wstring temporary =
        (beside.parent_path() / (L"." + beside.filename().wstring() + L".tdw-new")).wstring();
    // FALSE lets the copy overwrite a temporary file left by an interrupted move.
    bool ok = ::CopyFileW(source.c_str(), temporary.c_str(), FALSE);
    if (ok) {
        // FlushFileBuffers needs a handle with write access, so the finished copy is opened again
        // just to flush it.
        HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ok = file != INVALID_HANDLE_VALUE && ::FlushFileBuffers(file);
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    }
    ok = ok && ::MoveFileExW(temporary.c_str(), destination.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    ::DeleteFileW(source.c_str());
    return true;
}

// A rename made with MOVEFILE_WRITE_THROUGH is on the disk when it returns.
bool SyncFolder(const std::string& folder) {
    return IsFolder(folder);
}

}  // namespace standin
