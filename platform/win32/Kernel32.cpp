// The optional kernel functions are the system's own: DLLKernel32 loads "kernel32.dll" from the system
// folder and finds them there. This file only gives the ordinary GetSystemInfo and checks that the
// header's types are the system's.
#include "platform/Kernel32.h"

#include <cstddef>
#include <type_traits>

#include "platform/win32/WindowsApi.h"

namespace platform::kernel32 {

static_assert(sizeof(SystemInfo) == sizeof(SYSTEM_INFO));
static_assert(offsetof(SystemInfo, pageSize) == offsetof(SYSTEM_INFO, dwPageSize));
static_assert(offsetof(SystemInfo, minimumApplicationAddress) ==
              offsetof(SYSTEM_INFO, lpMinimumApplicationAddress));
static_assert(offsetof(SystemInfo, activeProcessorMask) == offsetof(SYSTEM_INFO, dwActiveProcessorMask));
static_assert(offsetof(SystemInfo, numberOfProcessors) == offsetof(SYSTEM_INFO, dwNumberOfProcessors));
static_assert(offsetof(SystemInfo, allocationGranularity) == offsetof(SYSTEM_INFO, dwAllocationGranularity));
static_assert(offsetof(SystemInfo, processorRevision) == offsetof(SYSTEM_INFO, wProcessorRevision));
static_assert(sizeof(FileTime) == sizeof(FILETIME));
static_assert(sizeof(Bool) == sizeof(BOOL) && sizeof(Dword) == sizeof(DWORD));
static_assert(sizeof(char16_t) == sizeof(WCHAR));
static_assert(kProcessorArchitectureAmd64 == PROCESSOR_ARCHITECTURE_AMD64);
static_assert(kProcessorArchitectureIa64 == PROCESSOR_ARCHITECTURE_IA64);
static_assert(kProcessorArchitectureIntel == PROCESSOR_ARCHITECTURE_INTEL);
static_assert(kProcessorArchitectureArm64 == PROCESSOR_ARCHITECTURE_ARM64);
static_assert(kProcessorArchitectureUnknown == PROCESSOR_ARCHITECTURE_UNKNOWN);

// The function-pointer types take what the system's functions take, spelled the header's way.
template <typename T>
struct Spelled {
    using type = T;
};
template <>
struct Spelled<SystemInfo*> {
    using type = LPSYSTEM_INFO;
};
template <>
struct Spelled<FileTime*> {
    using type = LPFILETIME;
};
template <>
struct Spelled<char16_t*> {
    using type = LPWSTR;
};
template <>
struct Spelled<const char16_t*> {
    using type = LPCWSTR;
};
// Dword is a 32-bit unsigned int; DWORD is the same size but an unsigned long.
template <>
struct Spelled<Dword> {
    using type = DWORD;
};
template <>
struct Spelled<Dword*> {
    using type = PDWORD;
};
template <>
struct Spelled<Bool*> {
    using type = PBOOL;
};
template <typename R, typename... A>
struct Spelled<R (*)(A...)> {
    using type = typename Spelled<R>::type(WINAPI*)(typename Spelled<A>::type...);
};
template <typename T>
using SpelledT = typename Spelled<T>::type;

static_assert(std::is_same_v<SpelledT<GetNativeSystemInfoFn>, decltype(&::GetNativeSystemInfo)>);
static_assert(std::is_same_v<SpelledT<IsWow64ProcessFn>, decltype(&::IsWow64Process)>);
static_assert(std::is_same_v<SpelledT<GetProcessTimesFn>, decltype(&::GetProcessTimes)>);
static_assert(
    std::is_same_v<SpelledT<QueryFullProcessImageNameWFn>, decltype(&::QueryFullProcessImageNameW)>);
static_assert(std::is_same_v<SpelledT<GetFinalPathNameByHandleWFn>, decltype(&::GetFinalPathNameByHandleW)>);
static_assert(std::is_same_v<SpelledT<GetLongPathNameWFn>, decltype(&::GetLongPathNameW)>);
static_assert(std::is_same_v<SpelledT<AssignProcessToJobObjectFn>, decltype(&::AssignProcessToJobObject)>);

void GetSystemInfo(SystemInfo* info) {
    ::GetSystemInfo(reinterpret_cast<SYSTEM_INFO*>(info));
}

}  // namespace platform::kernel32
