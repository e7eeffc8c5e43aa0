// The optional kernel functions that DLLKernel32 looks up, with their Windows signatures. Here the
// built-in "kernel32.dll" module (platform/Library.h) exports them: those with a meaning on this
// system work; CreateJobObjectW, AssignProcessToJobObject, SetInformationJobObject,
// GetSystemWindowsDirectoryW, GetSystemWow64DirectoryW, Wow64GetThreadContext and
// Wow64GetThreadSelectorEntry have none and fail with last error 120 (not implemented).
// Process handles: only the current-process pseudo handle is known. File handles are descriptors.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::kernel32 {

using Bool = int32_t;
using Dword = uint32_t;
using Handle = void*;

struct FileTime {
    uint32_t lowDateTime;
    uint32_t highDateTime;
};

// SYSTEM_INFO, 64-bit layout.
struct SystemInfo {
    uint16_t processorArchitecture;
    uint16_t reserved;
    uint32_t pageSize;
    void* minimumApplicationAddress;
    void* maximumApplicationAddress;
    uintptr_t activeProcessorMask;
    uint32_t numberOfProcessors;
    uint32_t processorType;
    uint32_t allocationGranularity;
    uint16_t processorLevel;
    uint16_t processorRevision;
};
static_assert(sizeof(SystemInfo) == 48);

inline constexpr uint16_t kProcessorArchitectureIntel = 0;
inline constexpr uint16_t kProcessorArchitectureIa64 = 6;
inline constexpr uint16_t kProcessorArchitectureAmd64 = 9;
inline constexpr uint16_t kProcessorArchitectureArm64 = 12;
inline constexpr uint16_t kProcessorArchitectureUnknown = 0xFFFF;

inline Handle CurrentProcess() {
    return reinterpret_cast<Handle>(static_cast<intptr_t>(-1));
}
inline Handle FileHandle(int descriptor) {
    return reinterpret_cast<Handle>(static_cast<intptr_t>(descriptor));
}

// The architecture code of a `uname` machine name: x86_64, ia64, aarch64, i386..i686; others unknown.
uint16_t ProcessorArchitectureFromMachine(std::string_view machine);
// GetSystemInfo, the ordinary (not optional) form.
void GetSystemInfo(SystemInfo* info);

using GetNativeSystemInfoFn = void (*)(SystemInfo* info);
using IsWow64ProcessFn = Bool (*)(Handle process, Bool* wow64);
using GetProcessTimesFn = Bool (*)(Handle process, FileTime* creation, FileTime* exit, FileTime* kernel,
                                   FileTime* user);
using QueryFullProcessImageNameWFn = Bool (*)(Handle process, Dword flags, char16_t* name, Dword* size);
using CreateJobObjectWFn = Handle (*)(void* attributes, const char16_t* name);
using AssignProcessToJobObjectFn = Bool (*)(Handle job, Handle process);
using SetInformationJobObjectFn = Bool (*)(Handle job, int infoClass, void* info, Dword length);
using GetFinalPathNameByHandleWFn = Dword (*)(Handle file, char16_t* path, Dword length, Dword flags);
using GetSystemWindowsDirectoryWFn = unsigned (*)(char16_t* buffer, unsigned size);
using GetSystemWow64DirectoryWFn = unsigned (*)(char16_t* buffer, unsigned size);
using GetLongPathNameWFn = Dword (*)(const char16_t* shortPath, char16_t* longPath, Dword length);
using Wow64GetThreadContextFn = Bool (*)(Handle thread, void* context);
using Wow64GetThreadSelectorEntryFn = Bool (*)(Handle thread, Dword selector, void* entry);

}  // namespace platform::kernel32
