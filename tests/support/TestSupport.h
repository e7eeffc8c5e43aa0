// Shared fixtures: temporary folders, a private system root, log capture, the recorded sleep.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Logger.h"
#include "platform/Sleep.h"

namespace skvtest {

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);
std::vector<std::string> SplitLines(const std::string& text);

// The process's environment (tests set what the code under test reads).
void SetEnv(const char* name, const char* value);
void UnsetEnv(const char* name);

#ifndef _WIN32
// Runs body in a child process that, when the suite runs as root, first drops to the unprivileged
// user "nobody" (uid and gid 65534, no supplementary groups). The child's exit code: body's result,
// 126 when the drop failed, -1 when it did not exit normally.
int RunAsNobody(const std::function<int()>& body);
inline constexpr unsigned kNobody = 65534;
#endif

// A fresh folder, removed with everything in it when the fixture ends.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Points SKYVANE_SYSTEM_ROOT and XDG_RUNTIME_DIR at a temporary folder for the fixture's life.
class ScopedSystemRoot {
public:
    ScopedSystemRoot();
    ~ScopedSystemRoot();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path hive() const { return dir_.path() / "etc/skyvane/registry.reg"; }

private:
    TempDir dir_;
    std::string oldRoot_, oldRuntime_;
    bool hadRoot_, hadRuntime_;
};

// A logger writing to a temporary file, current for the fixture's life.
class LogCapture {
public:
    explicit LogCapture(uint32_t flags = 0x20000FFF | LOG_CAT_LAUNCHER | LOG_CAT_COMMON,
                        uint32_t bannerMask = 0);
    ~LogCapture();
    std::string Text() const;
    std::vector<std::string> Lines() const;
    // Lines whose message (between the mark and the source suffix) equals text.
    size_t Count(const std::string& message) const;
    bool Has(const std::string& message) const { return Count(message) > 0; }
    const std::string& path() const { return path_; }

    // The message part of one line.
    static std::string Message(const std::string& line);

private:
    TempDir dir_;
    std::string path_;
    std::unique_ptr<Logger> logger_;
};

// Records every wait asked of the sleep seam instead of sleeping.
class SleepRecorder {
public:
    SleepRecorder();
    ~SleepRecorder();
    std::vector<uint32_t> waits;

private:
    platform::SleepHook previous_;
};

}  // namespace skvtest
