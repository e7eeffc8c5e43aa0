#include "platform/Ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Process.h"
#include "platform/Text.h"

namespace platform {

namespace {

std::string Parent(const std::string& path) {
    const size_t cut = path.find_last_of('/');
    return cut == 0 || cut == std::string::npos ? "/" : path.substr(0, cut);
}

// One entry, not following a link in its place. target: the entry named, which may not be writable
// by others even when sticky.
bool EntryOnlyRoot(const std::string& path, bool target, std::string& problem) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return true;
        problem = path + " cannot be examined (" + std::strerror(errno) + ")";
        return false;
    }
    if (info.st_uid != 0) {
        problem = path + " belongs to user " + std::to_string(info.st_uid);
        return false;
    }
    // A link's own mode means nothing; only its folder's owner could replace it.
    if (S_ISLNK(info.st_mode) || !(info.st_mode & (S_IWGRP | S_IWOTH))) return true;
    if (!target && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) return true;
    problem = path + ((info.st_mode & S_IWOTH) ? " is writable by every user" : " is writable by its group");
    return false;
}

bool ChainOnlyRoot(std::string path, std::string& problem) {
    for (bool target = true;; target = false) {
        if (!EntryOnlyRoot(path, target, problem)) return false;
        if (path == "/") return true;
        path = Parent(path);
    }
}

// The path with its links resolved; for a missing end, its nearest existing folder resolved with
// the rest appended.
std::string Resolved(const std::string& path) {
    std::string existing = path, rest;
    for (;;) {
        if (char* resolved = ::realpath(existing.c_str(), nullptr)) {
            std::string result = resolved;
            std::free(resolved);
            if (rest.empty()) return result;
            return result == "/" ? rest : result + rest;
        }
        if (existing == "/") return path;
        rest = existing.substr(existing.find_last_of('/')) + rest;
        existing = Parent(existing);
    }
}

}  // namespace

bool RunningAsAdministrator() {
    return ::geteuid() == 0;
}

bool OnlyAdministratorCanChange(const std::u16string& path, std::string& problem) {
    std::string full = Utf16ToUtf8(GetFullPathName(path));
    if (full.empty() || full.front() != '/') {
        problem = Utf16ToUtf8(path) + " has no full path";
        return false;
    }
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    return ChainOnlyRoot(full, problem) && ChainOnlyRoot(Resolved(full), problem);
}

}  // namespace platform
