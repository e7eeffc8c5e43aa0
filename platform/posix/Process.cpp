#include "platform/Process.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/LastError.h"
#include "platform/Text.h"

namespace platform {
namespace {

// The wide form of a narrow path, and whether it names the same path (invalid UTF-8 does not survive).
bool IsExact(const std::string& narrow, std::u16string& wide) {
    wide = Utf8ToUtf16(narrow);
    return Utf16ToUtf8(wide) == narrow;
}

}  // namespace

uint32_t GetCurrentProcessId() {
    return static_cast<uint32_t>(::getpid());
}
uint32_t GetCurrentThreadId() {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

std::string GetModuleFileName() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, static_cast<size_t>(n));
}

std::u16string GetCurrentDirectory() {
    std::vector<char> buffer(4096);
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
    std::u16string wide;
    if (!IsExact(buffer.data(), wide)) {
        SetLastError(kErrInvalidName);
        return {};
    }
    return wide;
}

bool ProcessPathsAreRepresentable(std::string& problem) {
    std::u16string wide;
    const std::string executable = GetModuleFileName();
    std::vector<char> buffer(4096);
    while (!::getcwd(buffer.data(), buffer.size()) && errno == ERANGE) buffer.resize(buffer.size() * 2);
    const std::string current = buffer.data();
    if (!IsExact(executable, wide))
        problem = "the program's path \"" + executable + "\"";
    else if (!IsExact(current, wide))
        problem = "the current folder \"" + current + "\"";
    else
        return true;
    problem += " is not valid UTF-8 and cannot be represented exactly";
    SetLastError(kErrInvalidName);
    return false;
}

std::u16string GetFullPathName(const std::u16string& path) {
    std::u16string joined = path;
    if (joined.empty() || joined[0] != kPathSeparator) {
        std::u16string base = GetCurrentDirectory();
        if (base.empty()) return {};  // no current directory to resolve against: the call fails
        joined = base + (base.size() > 1 ? u"/" : u"") + path;
    }
    bool trailing = joined.size() > 1 && joined.back() == kPathSeparator;
    std::vector<std::u16string> parts;
    size_t start = 1;
    while (start <= joined.size()) {
        size_t end = joined.find(kPathSeparator, start);
        if (end == std::u16string::npos) end = joined.size();
        std::u16string part = joined.substr(start, end - start);
        if (part == u"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::u16string result;
    for (const auto& part : parts) result += u"/" + part;
    if (result.empty() || trailing) result += u"/";
    return result;
}

std::optional<std::string> GetEnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

void ConnectMissingStandardStreams() {}

void EndProcessNow(int exitCode) {
    std::quick_exit(exitCode);
}

bool IsAbsolutePath(std::string_view path) {
    return !path.empty() && path[0] == '/';
}

std::string FindProgramOnPath(const std::string& name) {
    std::string path = GetEnvironmentVariable("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string folder = path.substr(start, end - start);
        if (!folder.empty()) {
            std::string candidate = folder + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace platform
