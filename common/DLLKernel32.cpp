/*
 * Binds a table of kernel functions by name and tolerates those the system lacks. Instance makes
 * one load attempt on first use, through EnsureLoaded; LoadAPI then clears the slots, loads the
 * library and resolves the table.
 */
#include "common/DLLKernel32.h"

#include "common/Logger.h"
#include "platform/LastError.h"
#include "platform/Process.h"

bool DLLKernel32::LoadAPI(const std::u16string& folder) {
    const DLLExport exports[] = {
        {"GetNativeSystemInfo", pGetNativeSystemInfo},
        {"IsWow64Process", pIsWow64Process},
        {"GetProcessTimes", pGetProcessTimes},
        {"QueryFullProcessImageNameW", pQueryFullProcessImageNameW},
        {"CreateJobObjectW", pCreateJobObjectW},
        {"AssignProcessToJobObject", pAssignProcessToJobObject},
        {"SetInformationJobObject", pSetInformationJobObject},
        {"GetFinalPathNameByHandleW", pGetFinalPathNameByHandleW},
        {"GetSystemWindowsDirectoryW", pGetSystemWindowsDirectoryW},
        {"GetSystemWow64DirectoryW", pGetSystemWow64DirectoryW},
        {"GetLongPathNameW", pGetLongPathNameW},
        {"Wow64GetThreadContext", pWow64GetThreadContext},
        {"Wow64GetThreadSelectorEntry", pWow64GetThreadSelectorEntry},
    };
    // Clearing comes before the load, so when the load fails no slot keeps an address from a freed
    // library.
    Unload(exports, sizeof exports / sizeof exports[0]);

    std::u16string path = folder + platform::kPathSeparator + u"kernel32.dll";
    LOG(LOG_TRACE, "DLLKernel32::Load() LoadLibrary(%S)", path);
    module = platform::LoadLibrary(path);
    if (!module) {
        LOG(LOG_ERROR, "LoadLibrary(%S) = %lu", path, platform::GetLastError());
        return false;
    }
    return ResolveExports(exports, sizeof exports / sizeof exports[0], false);
}

DLLKernel32& DLLKernel32::Instance() {
    static DLLKernel32 instance;
    static const std::u16string systemFolder = platform::GetSystemDirectory();
    // The comma expression drops the load's result and yields true, so this static is initialized
    // once even after a failure and later calls do not retry. It uses systemFolder, which must be
    // declared above it.
    static const bool attempted = (instance.EnsureLoaded(systemFolder), true);
    (void)attempted;
    return instance;
}
