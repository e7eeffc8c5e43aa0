/*
 * Tells whether this process runs elevated, and whether a path, once made absolute, passes
 * win32::OnlyTrustedCanChange.
 */
#include "platform/Ownership.h"

#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/win32/AccessCheck.h"
#include "platform/win32/Handle.h"

namespace platform {

bool RunningAsAdministrator() {
    // The token's elevation: an administrator's unelevated session has no administrator's rights.
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    ::CloseHandle(token);
    // A failed query counts as not elevated.
    return ok && elevation.TokenIsElevated != 0;
}

bool OnlyAdministratorCanChange(const std::u16string& path, std::string& problem) {
    std::u16string full = GetFullPathName(path);
    if (full.empty() || !IsAbsolutePath(Utf16ToUtf8(full))) {
        problem = Utf16ToUtf8(path) + " has no full path";
        return false;
    }
    while (full.size() > 3 && full.back() == u'\\') full.pop_back();
    return win32::OnlyTrustedCanChange(full, false, problem);
}

}  // namespace platform
