// The token a program started "as the user" gets: an elevated launcher refuses a deployment that anyone
// but the administrators could change, and Wine gives every file to the user and every process the
// elevated token (nor can it hand a file to the administrators). So the launcher runs as the user
// does, with the unelevated token linked to ours; on Windows without elevation that is our own.
#pragma once

// clang-format off
#include <windows.h>
// clang-format on

namespace win32test {

// Null when our own token cannot be opened; the caller closes it.
inline HANDLE UnelevatedToken() {
    HANDLE own = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY,
                            &own))
        return nullptr;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (::GetTokenInformation(own, TokenElevation, &elevation, sizeof elevation, &size) &&
        elevation.TokenIsElevated) {
        TOKEN_LINKED_TOKEN linked{};
        if (::GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size)) {
            ::CloseHandle(own);
            return linked.LinkedToken;
        }
    }
    return own;
}

}  // namespace win32test
