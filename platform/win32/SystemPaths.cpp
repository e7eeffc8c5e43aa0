#include "platform/SystemPaths.h"

// clang-format off
#include "platform/win32/WindowsApi.h"
#include <shlobj.h>
// clang-format on

#include "platform/LastError.h"
#include "platform/Text.h"

namespace platform {
namespace {

std::string EnvironmentValue(const wchar_t* name) {
    wchar_t buffer[32768];
    DWORD length = ::GetEnvironmentVariableW(name, buffer, 32768);
    if (length == 0 || length >= 32768) return {};
    return Utf16ToUtf8(win32::FromWide(buffer, length));
}

std::string ShellFolder(int folderId) {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, folderId, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
    return Utf16ToUtf8(win32::FromWide(path));
}

}  // namespace

// Tests and demos may still give a root of their own for the files this backend keeps outside the
// system's stores; without one the paths below hang off the drive of the system folder.
std::string SystemRoot() {
    std::string value = EnvironmentValue(L"SKYVANE_SYSTEM_ROOT");
    while (!value.empty() && (value.back() == '\\' || value.back() == '/')) value.pop_back();
    return value;
}

std::string RegistryHivePath() {
    return SystemRoot() + "\\etc\\skyvane\\registry.reg";
}
std::string TrustedRootsPath() {
    return SystemRoot() + "\\etc\\skyvane\\trusted-roots.pem";
}
std::string CatalogsFolder() {
    return SystemRoot() + "\\etc\\skyvane\\catalogs";
}
std::string ProgramFilesFolder() {
    return ShellFolder(CSIDL_PROGRAM_FILES);
}
// The device namespace, not a folder.
std::string DevicePath(const std::string& deviceName) {
    return "\\\\.\\" + deviceName;
}
std::string SystemCaBundlePath() {
    return SystemRoot() + "\\etc\\ssl\\certs\\ca-certificates.crt";
}

std::string LocalAppDataFolder() {
    return ShellFolder(CSIDL_LOCAL_APPDATA);
}

// Named objects are per logon session by themselves on Windows; the folder serves files only.
bool RuntimeFolder(std::string& folder) {
    wchar_t buffer[MAX_PATH + 2];
    DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length > MAX_PATH + 1) {
        SetLastError(length == 0 ? ::GetLastError() : kErrFilenameExcedRange);
        return false;
    }
    if (length > 3 && buffer[length - 1] == L'\\') --length;
    folder = Utf16ToUtf8(win32::FromWide(buffer, length));
    return true;
}

}  // namespace platform
