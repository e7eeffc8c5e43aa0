// The optional kernel functions come from the system's own kernel32.dll, found in the system folder.
#include <gtest/gtest.h>

#include "common/DLLKernel32.h"
#include "common/GetGUIDInternal.h"
#include "platform/Kernel32.h"
#include "platform/LastError.h"
#include "platform/Library.h"
#include "platform/OSVersion.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace {

namespace k32 = platform::kernel32;

TEST(Win32Kernel32, TheBindingFindsTheFunctionsTheSystemHas) {
    DLLKernel32& kernel = DLLKernel32::Instance();
    // Fatal, because the slots below mean nothing without a loaded library.
    ASSERT_TRUE(kernel.IsLoaded());
    // Present on every 64-bit Windows since Vista (and in Wine).
    EXPECT_NE(kernel.pGetNativeSystemInfo, nullptr);
    EXPECT_NE(kernel.pIsWow64Process, nullptr);
    EXPECT_NE(kernel.pGetProcessTimes, nullptr);
    EXPECT_NE(kernel.pQueryFullProcessImageNameW, nullptr);
    EXPECT_NE(kernel.pCreateJobObjectW, nullptr);
    EXPECT_NE(kernel.pAssignProcessToJobObject, nullptr);
    EXPECT_NE(kernel.pSetInformationJobObject, nullptr);
    EXPECT_NE(kernel.pGetFinalPathNameByHandleW, nullptr);
    EXPECT_NE(kernel.pGetSystemWindowsDirectoryW, nullptr);
    EXPECT_NE(kernel.pGetSystemWow64DirectoryW, nullptr);
    EXPECT_NE(kernel.pGetLongPathNameW, nullptr);
    // Each slot holds the export of that name.
    platform::ModuleHandle module = platform::LoadLibrary(u"kernel32.dll");
    ASSERT_NE(module, nullptr);
    // A non-null slot could still hold a neighbour's function if names and slots fell out of step;
    // comparing addresses with a direct lookup rules that out for these two.
    EXPECT_EQ(reinterpret_cast<void*>(kernel.pIsWow64Process),
              platform::GetProcAddress(module, "IsWow64Process"));
    EXPECT_EQ(reinterpret_cast<void*>(kernel.pGetLongPathNameW),
              platform::GetProcAddress(module, "GetLongPathNameW"));
    // Gives back the reference taken by the load above; the system library itself stays mapped in
    // the process.
    EXPECT_TRUE(platform::FreeLibrary(module));
}

// Compares the native view of the machine with the ordinary one. The two differ only for a program
// run under emulation or WOW64, so here they must match.
TEST(Win32Kernel32, ANativeProcessOnX64) {
    DLLKernel32& kernel = DLLKernel32::Instance();
    ASSERT_NE(kernel.pGetNativeSystemInfo, nullptr);
    k32::SystemInfo native{};
    kernel.pGetNativeSystemInfo(&native);
    EXPECT_EQ(native.processorArchitecture, k32::kProcessorArchitectureAmd64);
    EXPECT_GE(native.numberOfProcessors, 1u);
    EXPECT_EQ(native.pageSize, 4096u);
    k32::SystemInfo ordinary{};
    k32::GetSystemInfo(&ordinary);
    EXPECT_EQ(ordinary.processorArchitecture, native.processorArchitecture)
        << "a 64-bit program sees the machine";
    EXPECT_EQ(ordinary.allocationGranularity, native.allocationGranularity);

    ASSERT_NE(kernel.pIsWow64Process, nullptr);
    // Starts at a value the function would not give, so the 0 below proves it was written.
    k32::Bool wow64 = 7;
    EXPECT_TRUE(kernel.pIsWow64Process(k32::CurrentProcess(), &wow64));
    EXPECT_EQ(wow64, 0);
    EXPECT_EQ(GetOSArchitecture(), 1u);
}

TEST(Win32Kernel32, ProcessFunctionsDescribeThisProcess) {
    DLLKernel32& kernel = DLLKernel32::Instance();
    ASSERT_NE(kernel.pQueryFullProcessImageNameW, nullptr);
    char16_t name[1024] = {};
    // In and out: the buffer's capacity in characters going in, the path's length without the
    // terminator coming out, which is why the string is built from it.
    k32::Dword size = 1024;
    ASSERT_TRUE(kernel.pQueryFullProcessImageNameW(k32::CurrentProcess(), 0, name, &size));
    EXPECT_EQ(platform::Utf16ToUtf8(std::u16string(name, size)), platform::GetModuleFileName());
    // Three characters cannot hold a full path, so the call must fail, and the error is read
    // before another call can replace it.
    k32::Dword tooSmall = 3;
    EXPECT_FALSE(kernel.pQueryFullProcessImageNameW(k32::CurrentProcess(), 0, name, &tooSmall));
    EXPECT_EQ(platform::GetLastError(), platform::kErrInsufficientBuffer);

    ASSERT_NE(kernel.pGetProcessTimes, nullptr);
    k32::FileTime creation{}, exit{}, kernelTime{}, user{};
    ASSERT_TRUE(kernel.pGetProcessTimes(k32::CurrentProcess(), &creation, &exit, &kernelTime, &user));
    // The time is split into two 32-bit halves; OR-ing them is non-zero if either is. The exit
    // time is left unchecked because it is undefined while the process runs.
    EXPECT_NE(creation.lowDateTime | creation.highDateTime, 0u);

    ASSERT_NE(kernel.pGetSystemWindowsDirectoryW, nullptr);
    char16_t windows[512] = {};
    const unsigned length = kernel.pGetSystemWindowsDirectoryW(windows, 512);
    ASSERT_GT(length, 0u);
    // A search allowed to match only at position 0 is a prefix test: C:\Windows must begin
    // C:\Windows\system32.
    EXPECT_EQ(platform::GetSystemDirectory().rfind(std::u16string(windows, length), 0), 0u)
        << "the system folder lies in the Windows folder";
}

TEST(Win32Kernel32, TheOsVersionIsOfTheNtFamily) {
    platform::OsVersion version;
    ASSERT_TRUE(platform::GetOsVersion(version));
    EXPECT_EQ(version.platformId, platform::kPlatformNt);
    // A lower bound, as newer systems report higher numbers; 6 is Vista's major version.
    EXPECT_GE(version.major, 6u);
}

}  // namespace
