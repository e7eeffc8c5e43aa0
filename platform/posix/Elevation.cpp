#include "platform/Elevation.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>

#include "platform/LastError.h"
#include "platform/Sleep.h"
#include "platform/SystemPaths.h"
#include "platform/Text.h"

extern char** environ;

namespace platform {

namespace {

// pkexec's exit codes for a dismissed dialog and for a refusal.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;
constexpr auto kAnswerDeadline = std::chrono::minutes(5);
constexpr uint32_t kPollMs = 50;

bool Fail(uint32_t error) {
    SetLastError(error);
    return false;
}

// Only root may replace the program: the file and every folder above it belong to root and no one
// else may write them (a sticky folder lets no one rename another's entries).
bool OnlyRootCanReplace(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH))) return false;
    std::string folder = path;
    while (true) {
        size_t cut = folder.find_last_of('/');
        if (cut == std::string::npos) return false;  // relative paths are not accepted
        folder = cut == 0 ? "/" : folder.substr(0, cut);
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0) return false;
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX)) return false;
        if (folder == "/") return true;
    }
}

// The first argument of the process's command line: pkexec's own until it has started the program.
std::string FirstArgument(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.substr(0, text.find('\0'));
}

}  // namespace

bool StartElevated(const std::u16string& path, const std::vector<std::u16string>& parameters,
                   uint32_t& processId) {
    const std::string pkexec = SystemRoot() + "/usr/bin/pkexec";
    if (::access(pkexec.c_str(), X_OK) != 0) return Fail(kErrFileNotFound);
    const std::string program = Utf16ToUtf8(path);
    if (!OnlyRootCanReplace(program)) return Fail(kErrAccessDenied);

    std::vector<std::string> narrow{pkexec, program};
    for (const auto& parameter : parameters) narrow.push_back(Utf16ToUtf8(parameter));
    std::vector<char*> argv;
    for (auto& text : narrow) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, pkexec.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return Fail(ErrorFromErrno(rc));

    const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == kPkexecDismissed) return Fail(kErrCancelled);
            if (WIFEXITED(status) && WEXITSTATUS(status) == kPkexecNotAuthorized)
                return Fail(kErrAccessDenied);
            break;  // the program ran and has ended already
        }
        if (done < 0 && errno != EINTR) return Fail(ErrorFromErrno(errno));
        if (FirstArgument(pid) == program) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return Fail(kErrTimeout);
        }
        Sleep(kPollMs);
    }
    processId = static_cast<uint32_t>(pid);
    SetLastError(kErrSuccess);
    return true;
}

}  // namespace platform
