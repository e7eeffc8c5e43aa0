/*
 * Finds the path of the running executable, creates a folder for the caller, and can suspend the
 * calling thread until something else resumes it.
 */
#include "platform/SelfExtraction.h"

#include <string>

#include "platform/win32/WindowsApi.h"

namespace platform {

std::filesystem::path OwnExecutableForReading() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // A name that was cut fills the whole buffer, so only a shorter length is a complete path.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

bool CreatePrivateFolder(const std::filesystem::path& folder, std::error_code& error) {
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return true;
    error.assign(static_cast<int>(::GetLastError()), std::system_category());
    return false;
}

void WithholdWorldWrite() {}

void StopHere() {
    ::SuspendThread(::GetCurrentThread());
}

}  // namespace platform
