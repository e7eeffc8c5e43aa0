// The built-in "kernel32.dll": the optional kernel functions, as far as they mean something here.
#include "platform/Kernel32.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/LastError.h"
#include "platform/Text.h"
#include "platform/posix/BuiltinModules.h"

namespace platform::kernel32 {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// Low 32 bits go first, then high: 0x100000002 becomes the pair 2 and 1.
FileTime ToFileTime(uint64_t value) {
    return FileTime{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

// Both parts are brought to 100-ns units: 2 s and 500000 us give 20000000 + 5000000 = 25000000.
uint64_t FromTimeval(const timeval& time) {
    return static_cast<uint64_t>(time.tv_sec) * 10000000ull + static_cast<uint64_t>(time.tv_usec) * 10ull;
}

// The process's start in 100-ns units since 1970: its start tick (/proc/self/stat, field 22) after
// the boot time (/proc/stat, "btime").
uint64_t ProcessStartSinceEpoch() {
    unsigned long long startTicks = 0, bootSeconds = 0;
    if (FILE* stat = std::fopen("/proc/self/stat", "r")) {
        char line[1024] = {};
        // One byte is held back so that the terminator written at line[n] stays inside the buffer.
        size_t n = std::fread(line, 1, sizeof line - 1, stat);
        std::fclose(stat);
        line[n] = '\0';
        // Fields after the command name, which may hold spaces and ends at the last ')'.
        if (const char* rest = std::strrchr(line, ')')) {
            // The ')' closes field 2, so the space right after it opens field 3 and the twentieth
            // space opens field 22. The number is parsed from there, and the loop condition then
            // ends the scan.
            int field = 2;
            for (const char* p = rest + 1; *p && field < 22; ++p) {
                if (*p == ' ') ++field;
                if (field == 22) startTicks = std::strtoull(p + 1, nullptr, 10);
            }
        }
    }
    if (FILE* stat = std::fopen("/proc/stat", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, stat)) {
            if (std::strncmp(line, "btime ", 6) == 0) bootSeconds = std::strtoull(line + 6, nullptr, 10);
        }
        std::fclose(stat);
    }
    long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    // The rate is a divisor below, so a failed sysconf must not leave it zero or negative.
    if (ticksPerSecond <= 0) ticksPerSecond = 100;
    // The tick length is worked out first: at 100 ticks per second it is 100000 units, so 250
    // ticks add 25000000, or 2.5 s. A file that could not be opened leaves its term at zero.
    return bootSeconds * 10000000ull +
           startTicks * (10000000ull / static_cast<unsigned long long>(ticksPerSecond));
}

bool IsCurrentProcess(Handle process) {
    return process == CurrentProcess();
}

// Copies text into a caller's buffer the Windows way: the length without the terminator when it
// fits, else the size needed with the terminator (and last error 122 where asked for).
Dword CopyOut(const std::u16string& text, char16_t* buffer, Dword capacity) {
    // Capacity counts the terminator: five characters need a capacity of 6, and with 5 nothing is
    // copied and 6 is returned. A null buffer takes the same path, so it serves to ask for the
    // size.
    if (!buffer || capacity <= text.size()) {
        SetLastError(kErrInsufficientBuffer);
        return static_cast<Dword>(text.size() + 1);
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
    buffer[text.size()] = u'\0';
    SetLastError(kErrSuccess);
    return static_cast<Dword>(text.size());
}

std::u16string ReadLink(const std::string& link) {
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // readlink writes no terminator, so the text is cut by the returned count. Failure and an
    // empty target both come back as an empty string, which the callers treat as an error.
    if (n <= 0) return {};
    return Utf8ToUtf16(std::string_view(target, static_cast<size_t>(n)));
}

void GetNativeSystemInfo(SystemInfo* info) {
    if (!info) return;
    // Fields not set below read as zero instead of the caller's old memory.
    std::memset(info, 0, sizeof *info);
    utsname names{};
    ::uname(&names);
    info->processorArchitecture = ProcessorArchitectureFromMachine(names.machine);
    long page = ::sysconf(_SC_PAGESIZE);
    long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    info->pageSize = static_cast<uint32_t>(page > 0 ? page : 4096);
    // The lowest address is one page up, which keeps the page at address zero out of the reported
    // range.
    info->minimumApplicationAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(info->pageSize));
    info->maximumApplicationAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(0x7FFFFFFEFFFFull));
    info->numberOfProcessors = static_cast<uint32_t>(processors > 0 ? processors : 1);
    // One bit per processor: 4 give 0xF. At 64 the shift would be as wide as the type, which is
    // undefined, so the full mask is chosen directly.
    info->activeProcessorMask =
        info->numberOfProcessors >= 64 ? ~uintptr_t{0} : (uintptr_t{1} << info->numberOfProcessors) - 1;
    info->allocationGranularity = 65536;
}

Bool IsWow64Process(Handle process, Bool* wow64) {
    // Another process's handle and a null result pointer are refused with the same error, and
    // nothing is written.
    if (!IsCurrentProcess(process) || !wow64) {
        SetLastError(kErrInvalidHandle);
        return 0;
    }
    *wow64 = sizeof(void*) == 4;  // a 32-bit build on a 64-bit kernel would be the analog
    return 1;
}

Bool GetProcessTimes(Handle process, FileTime* creation, FileTime* exit, FileTime* kernel, FileTime* user) {
    // All four results are required; one null pointer refuses the call before any of them is
    // written.
    if (!IsCurrentProcess(process) || !creation || !exit || !kernel || !user) {
        SetLastError(kErrInvalidHandle);
        return 0;
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Creation is a date and so needs the 1601 offset. Kernel and user times are durations and go
    // out without it, and the exit time is zero because the process asking is still running.
    uint64_t started = kUnixEpochAsFileTime + ProcessStartSinceEpoch();
    *creation = ToFileTime(started);
    *exit = ToFileTime(0);
    *kernel = ToFileTime(FromTimeval(usage.ru_stime));
    *user = ToFileTime(FromTimeval(usage.ru_utime));
    return 1;
}

// The size is the buffer's capacity on entry and the length without terminator on success; on
// failure it keeps the caller's value. The unnamed flags argument has no effect.
Bool QueryFullProcessImageNameW(Handle process, Dword, char16_t* name, Dword* size) {
    if (!IsCurrentProcess(process) || !size) {
        SetLastError(kErrInvalidHandle);
        return 0;
    }
    std::u16string image = ReadLink("/proc/self/exe");
    if (image.empty()) {
        SetLastErrorFromErrno();
        return 0;
    }
    Dword written = CopyOut(image, name, *size);
    // CopyOut returns a non-zero number whether or not the text fitted, so only the last error
    // tells the cases apart. No call that sets it may come between the two lines.
    if (GetLastError() != kErrSuccess) return 0;
    *size = written;
    return 1;
}

Dword GetFinalPathNameByHandleW(Handle file, char16_t* path, Dword length, Dword) {
    intptr_t fd = reinterpret_cast<intptr_t>(file);
    // The handle's value is the descriptor number itself: 7 is looked up as /proc/self/fd/7. A
    // negative one, such as -1, skips the lookup and ends as an invalid handle.
    std::u16string target = fd >= 0 ? ReadLink("/proc/self/fd/" + std::to_string(fd)) : std::u16string();
    if (target.empty()) {
        SetLastError(kErrInvalidHandle);
        return 0;
    }
    // The caller gets CopyOut's result as it is: a value of at least the given length means the
    // buffer was too small.
    return CopyOut(target, path, length);
}

Dword GetLongPathNameW(const char16_t* shortPath, char16_t* longPath, Dword length) {
    if (!shortPath) {
        SetLastError(kErrInvalidParameter);
        return 0;
    }
    // No short names here: an existing path is its own long form.
    std::u16string path(shortPath);
    struct stat info {};
    // The stat call only proves that the path exists; a missing one fails with the error derived
    // from errno.
    if (::stat(Utf16ToUtf8(path).c_str(), &info) != 0) {
        SetLastErrorFromErrno();
        return 0;
    }
    return CopyOut(path, longPath, length);
}

// The functions without a meaning on this system.
Handle CreateJobObjectW(void*, const char16_t*) {
    // These functions stay in the export table, so looking one up succeeds and the caller learns
    // from the call itself: a null or zero result with this error.
    SetLastError(kErrCallNotImplemented);
    return nullptr;
}
Bool AssignProcessToJobObject(Handle, Handle) {
    SetLastError(kErrCallNotImplemented);
    return 0;
}
Bool SetInformationJobObject(Handle, int, void*, Dword) {
    SetLastError(kErrCallNotImplemented);
    return 0;
}
unsigned GetSystemWindowsDirectoryW(char16_t*, unsigned) {
    SetLastError(kErrCallNotImplemented);
    return 0;
}
unsigned GetSystemWow64DirectoryW(char16_t*, unsigned) {
    SetLastError(kErrCallNotImplemented);
    return 0;
}
Bool Wow64GetThreadContext(Handle, void*) {
    SetLastError(kErrCallNotImplemented);
    return 0;
}
Bool Wow64GetThreadSelectorEntry(Handle, Dword, void*) {
    SetLastError(kErrCallNotImplemented);
    return 0;
}

// Each entry keeps its Windows signature: the table is checked against the pointer types.
template <typename Fn>
void* Address(Fn function) {
    // The table holds plain void pointers, so the signature is lost here. The explicit template
    // argument at each entry is what makes the compiler reject a function of another type.
    return reinterpret_cast<void*>(function);
}

// GetProcAddress compares these names exactly, letter case included, and hands out the address
// beside the match.
const platform::posix::BuiltinExport kExports[] = {
    {"GetNativeSystemInfo", Address<GetNativeSystemInfoFn>(&GetNativeSystemInfo)},
    {"IsWow64Process", Address<IsWow64ProcessFn>(&IsWow64Process)},
    {"GetProcessTimes", Address<GetProcessTimesFn>(&GetProcessTimes)},
    {"QueryFullProcessImageNameW", Address<QueryFullProcessImageNameWFn>(&QueryFullProcessImageNameW)},
    {"CreateJobObjectW", Address<CreateJobObjectWFn>(&CreateJobObjectW)},
    {"AssignProcessToJobObject", Address<AssignProcessToJobObjectFn>(&AssignProcessToJobObject)},
    {"SetInformationJobObject", Address<SetInformationJobObjectFn>(&SetInformationJobObject)},
    {"GetFinalPathNameByHandleW", Address<GetFinalPathNameByHandleWFn>(&GetFinalPathNameByHandleW)},
    {"GetSystemWindowsDirectoryW", Address<GetSystemWindowsDirectoryWFn>(&GetSystemWindowsDirectoryW)},
    {"GetSystemWow64DirectoryW", Address<GetSystemWow64DirectoryWFn>(&GetSystemWow64DirectoryW)},
    {"GetLongPathNameW", Address<GetLongPathNameWFn>(&GetLongPathNameW)},
    {"Wow64GetThreadContext", Address<Wow64GetThreadContextFn>(&Wow64GetThreadContext)},
    {"Wow64GetThreadSelectorEntry", Address<Wow64GetThreadSelectorEntryFn>(&Wow64GetThreadSelectorEntry)},
};

}  // namespace

void GetSystemInfo(SystemInfo* info) {
    // One architecture per process here: the ordinary and the native form agree.
    GetNativeSystemInfo(info);
}

}  // namespace platform::kernel32

namespace platform::posix {
// The file name must be in lower case, because the module search lowers only the name it is asked
// for. This object's address also serves as the module handle.
const BuiltinModule kKernel32Module{
    u"kernel32.dll", platform::kernel32::kExports,
    sizeof platform::kernel32::kExports / sizeof platform::kernel32::kExports[0]};
}
