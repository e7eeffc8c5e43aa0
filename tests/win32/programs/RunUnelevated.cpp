// skv-run-unelevated PROGRAM [ARGS...]: runs PROGRAM as the user runs it, with the unelevated token
// linked to ours, in the current folder and on our standard handles; exits with its exit code.
// Under Wine every process has the elevated token and every file belongs to the user, so an
// elevated launcher refuses its deployment as one the user could change; the demo starts it
// through this. Exit 255 when PROGRAM cannot be started (the reason on standard error).
// clang-format off
#include <windows.h>
// clang-format on

#include <cstdio>
#include <string>

#include "UnelevatedToken.h"

namespace {

// Our command line without our own name, quoted as the caller quoted it (the first argument
// follows no escaping rule: up to the closing quote, or to the first blank).
std::wstring RestOfCommandLine() {
    const wchar_t* line = ::GetCommandLineW();
    if (*line == L'"') {
        for (++line; *line && *line != L'"'; ++line) {
        }
        if (*line) ++line;
    } else {
        while (*line && *line != L' ' && *line != L'\t') ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

}  // namespace

int main() {
    std::wstring command = RestOfCommandLine();
    if (command.empty()) {
        std::fprintf(stderr, "usage: skv-run-unelevated PROGRAM [ARGS...]\n");
        return 255;
    }
    HANDLE token = win32test::UnelevatedToken();
    if (!token) {
        std::fprintf(stderr, "skv-run-unelevated: no token (%lu)\n", ::GetLastError());
        return 255;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE* targets[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
    for (int k = 0; k < 3; ++k) {
        *targets[k] = ::GetStdHandle(streams[k]);
        ::SetHandleInformation(*targets[k], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION started{};
    if (!::CreateProcessAsUserW(token, nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                &startup, &started)) {
        std::fprintf(stderr, "skv-run-unelevated: cannot start %ls (%lu)\n", command.c_str(),
                     ::GetLastError());
        ::CloseHandle(token);
        return 255;
    }
    ::CloseHandle(token);
    ::CloseHandle(started.hThread);
    ::WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 255;
    ::GetExitCodeProcess(started.hProcess, &code);
    ::CloseHandle(started.hProcess);
    return static_cast<int>(code);
}
