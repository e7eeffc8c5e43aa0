#include "platform/Elevation.h"

#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/win32/CommandLine.h"
#include "platform/win32/Handle.h"
#include "platform/win32/ProgramImage.h"

namespace platform {

bool StartElevated(const std::u16string& path, const std::vector<std::u16string>& parameters,
                   uint32_t& processId) {
    processId = 0;
    // Held shared for reading only while the shell starts it: nobody can swap the program meanwhile,
    // and the process is checked below to run this very file.
    PinnedFile program;
    if (!program.Open(path)) return false;
    std::wstring file(path.begin(), path.end());
    std::wstring folder = file.substr(0, file.find_last_of(L'\\') + 1);
    std::vector<std::wstring> wide;
    for (const auto& parameter : parameters) wide.emplace_back(parameter.begin(), parameter.end());
    const std::wstring line = win32::JoinCommandLine(wide);

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_UNICODE | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = line.empty() ? nullptr : line.c_str();
    info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
    info.nShow = SW_SHOWDEFAULT;
    // A refused prompt fails with 1223, which passes on unchanged.
    if (!::ShellExecuteExW(&info)) return false;
    if (!info.hProcess) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    UniqueFd process(win32::FromHandle(info.hProcess));
    if (!win32::RunsImage(info.hProcess, win32::ToHandle(program.Handle()))) {
        ::TerminateProcess(info.hProcess, 1);
        SetLastError(kErrAccessDenied);
        return false;
    }
    processId = ::GetProcessId(info.hProcess);
    SetLastError(kErrSuccess);
    return true;
}

}  // namespace platform
