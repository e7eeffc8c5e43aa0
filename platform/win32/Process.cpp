#include "platform/Process.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <vector>

#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/win32/WindowsApi.h"

namespace platform {
namespace {

// Asks a length-returning Windows call for its text, growing the buffer until it fits.
template <typename Call>
std::u16string GrowingText(Call call) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = call(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) return win32::FromWide(buffer.data(), length);
        buffer.resize(length + 1);
    }
}

// Whether wide text survives the way through UTF-8 (a lone surrogate would not).
bool IsExact(const std::u16string& wide) {
    return Utf8ToUtf16(Utf16ToUtf8(wide)) == wide;
}

std::u16string ModuleFileNameWide() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) return win32::FromWide(buffer.data(), length);
        buffer.resize(buffer.size() * 2);  // cut off: asked again with more room
    }
}

}  // namespace

uint32_t GetCurrentProcessId() {
    return ::GetCurrentProcessId();
}

uint32_t GetCurrentThreadId() {
    return ::GetCurrentThreadId();
}

std::string GetModuleFileName() {
    return Utf16ToUtf8(ModuleFileNameWide());
}

std::u16string GetFullPathName(const std::u16string& path) {
    if (path.empty()) {
        SetLastError(kErrInvalidName);
        return {};
    }
    return GrowingText([&](wchar_t* buffer, DWORD size) {
        return ::GetFullPathNameW(win32::Wide(path), size, buffer, nullptr);
    });
}

std::u16string GetCurrentDirectory() {
    return GrowingText([](wchar_t* buffer, DWORD size) { return ::GetCurrentDirectoryW(size, buffer); });
}

bool ProcessPathsAreRepresentable(std::string& problem) {
    const std::u16string executable = ModuleFileNameWide();
    const std::u16string current = GetCurrentDirectory();
    if (!IsExact(executable))
        problem = "the program's path \"" + Utf16ToUtf8(executable) + "\"";
    else if (!IsExact(current))
        problem = "the current folder \"" + Utf16ToUtf8(current) + "\"";
    else
        return true;
    problem += " holds a lone surrogate and cannot be represented exactly";
    SetLastError(kErrInvalidName);
    return false;
}

std::optional<std::string> GetEnvironmentVariable(const char* name) {
    const std::u16string wideName = Utf8ToUtf16(name);
    ::SetLastError(ERROR_SUCCESS);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        DWORD length = ::GetEnvironmentVariableW(win32::Wide(wideName), buffer.data(),
                                                 static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set, and empty
        }
        if (length < buffer.size()) return Utf16ToUtf8(win32::FromWide(buffer.data(), length));
        buffer.resize(length);
    }
}

bool IsAbsolutePath(std::string_view path) {
    const bool drive = path.size() >= 3 &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    const bool network =
        path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
    return drive || network;
}

namespace {

// The stream, and its descriptor, on the console's screen.
void ReopenOnConsole(FILE* stream, int descriptor) {
    if (std::freopen("CONOUT$", "w", stream)) return;
    // Wine's C runtime refuses to reopen a stream that had no handle at the start (its descriptor is
    // -2): the console goes under the stream's usual descriptor, and the stream onto it.
    const int console = ::_open("CONOUT$", _O_WRONLY | _O_TEXT);
    if (console < 0) return;
    if (::_dup2(console, descriptor) == 0) stream->_file = descriptor;
    ::_close(console);
}

}  // namespace

void ConnectMissingStandardStreams() {
    // A handle that names nothing usable (none, or a console this process is not attached to) is missing.
    const auto missing = [](DWORD which) {
        HANDLE handle = ::GetStdHandle(which);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
        ::SetLastError(ERROR_SUCCESS);
        return ::GetFileType(handle) == FILE_TYPE_UNKNOWN && ::GetLastError() != ERROR_SUCCESS;
    };
    const bool output = missing(STD_OUTPUT_HANDLE), error = missing(STD_ERROR_HANDLE);
    if (!output && !error) return;
    // Started from the desktop, a service or the Task Scheduler there is no console above: nothing to
    // do. Wine hands a windowed program its parent's console at the start (access denied: attached).
    if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return;
    if (output) ReopenOnConsole(stdout, 1);
    if (error) ReopenOnConsole(stderr, 2);
}

void EndProcessNow(int exitCode) {
    // Like _Exit: no exit handler, no DLL detach code and no destructor runs under the other threads.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(exitCode));
    ::ExitProcess(static_cast<UINT>(exitCode));  // not reached: termination of oneself does not return
}

}  // namespace platform
