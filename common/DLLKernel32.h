// The optional kernel functions. Each slot may stay null; test it before calling.
#pragma once

#include "common/DLLBase.h"
#include "platform/Kernel32.h"

class DLLKernel32 : public DLLBase {
public:
    // Loads "kernel32.dll" from the folder (no signature check) and looks up all thirteen names;
    // a missing one is logged and its slot stays null. False only when the library does not load.
    bool LoadAPI(const std::u16string& folder) override;

    // The process-wide binding: created and loaded from the system folder by the first call,
    // destroyed at exit; later calls return it whether or not the load succeeded.
    static DLLKernel32& Instance();

    platform::kernel32::GetNativeSystemInfoFn pGetNativeSystemInfo = nullptr;
    platform::kernel32::IsWow64ProcessFn pIsWow64Process = nullptr;
    platform::kernel32::GetProcessTimesFn pGetProcessTimes = nullptr;
    platform::kernel32::QueryFullProcessImageNameWFn pQueryFullProcessImageNameW = nullptr;
    platform::kernel32::CreateJobObjectWFn pCreateJobObjectW = nullptr;
    platform::kernel32::AssignProcessToJobObjectFn pAssignProcessToJobObject = nullptr;
    platform::kernel32::SetInformationJobObjectFn pSetInformationJobObject = nullptr;
    platform::kernel32::GetFinalPathNameByHandleWFn pGetFinalPathNameByHandleW = nullptr;
    platform::kernel32::GetSystemWindowsDirectoryWFn pGetSystemWindowsDirectoryW = nullptr;
    platform::kernel32::GetSystemWow64DirectoryWFn pGetSystemWow64DirectoryW = nullptr;
    platform::kernel32::GetLongPathNameWFn pGetLongPathNameW = nullptr;
    platform::kernel32::Wow64GetThreadContextFn pWow64GetThreadContext = nullptr;
    platform::kernel32::Wow64GetThreadSelectorEntryFn pWow64GetThreadSelectorEntry = nullptr;
};
