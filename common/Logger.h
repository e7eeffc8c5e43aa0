// The process-wide log writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/LogFormat.h"
#include "platform/EventTracing.h"

// Levels: a call sets exactly one.
inline constexpr uint32_t LOG_CRITICAL = 0x001;
inline constexpr uint32_t LOG_ERROR = 0x002;
inline constexpr uint32_t LOG_WARNING = 0x004;
inline constexpr uint32_t LOG_NOTICE = 0x008;
inline constexpr uint32_t LOG_INFO = 0x010;
inline constexpr uint32_t LOG_OUTPUT = 0x020;
inline constexpr uint32_t LOG_TRACE = 0x040;
inline constexpr uint32_t LOG_DEBUG1 = 0x080;
inline constexpr uint32_t LOG_DEBUG5 = 0x800;
inline constexpr uint32_t LOG_LEVEL_MASK = 0x00000FFF;
// Categories: the launcher's own code, and the shared utilities (file utilities, usage reports).
inline constexpr uint32_t LOG_CAT_LAUNCHER = 0x2000000;
inline constexpr uint32_t LOG_CAT_COMMON = 0x4000000;
inline constexpr uint32_t LOG_CATEGORY_MASK = 0x0FFFF000;
// Outputs.
inline constexpr uint32_t LOG_TO_FILE = 0x20000000;
inline constexpr uint32_t LOG_TO_DEBUGGER = 0x40000000;
inline constexpr uint32_t LOG_TO_EVENT_TRACING = 0x80000000;

inline constexpr uint32_t LOG_DEFAULT_FLAGS = 0x2200000A;
inline constexpr size_t LOG_LINE_BUFFER = 4095;
inline constexpr size_t LOG_PATH_MAX = 259;
inline constexpr size_t LOG_EVENT_RECORD_SIZE = 4152;

class Logger {
public:
    // The configured logger: reads "DebugLevel", places the file beside the launcher's folder and
    // calls Init with the banner mask 0x2000000.
    Logger();
    // The silent logger: flags 0, no file, no banner.
    struct Silent {};
    explicit Logger(Silent);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void Init(uint32_t bannerMask, uint32_t flags, const char* path);

    template <typename... Args>
    void Write(const char16_t* sourceFile, int line, uint32_t flags, const char* format,
               const Args&... args) {
        if (!Accepts(flags)) return;
        if constexpr (sizeof...(Args) == 0) {
            WriteArgs(sourceFile, line, flags, format, nullptr, 0);
        } else {
            const logfmt::Arg list[] = {logfmt::Arg(args)...};
            WriteArgs(sourceFile, line, flags, format, list, sizeof...(Args));
        }
    }

    bool Accepts(uint32_t callFlags) const {
        return (callFlags & flags_ & LOG_LEVEL_MASK) && (callFlags & flags_ & LOG_CATEGORY_MASK);
    }
    uint32_t Flags() const { return flags_; }
    const char* Path() const { return path_; }

    // The mark printed for a call's level bits: one level gives its mark, none or several a blank.
    static char LevelMark(uint32_t flags);
    // The flags word the configured logger reads from the registry (the default when unusable).
    static uint32_t ReadConfiguredFlags();
    // The log path for a launcher at modulePath: its folder, then "/../SKVLauncher.log".
    static void BuildLogPath(const char* modulePath, char (&path)[LOG_PATH_MAX + 1]);

    // Test access to the process-wide line counter.
    static uint16_t LineCounter();
    static void SetLineCounter(uint16_t value);

private:
    void WriteArgs(const char16_t* sourceFile, int line, uint32_t flags, const char* format,
                   const logfmt::Arg* args, size_t count);
    void SendEvent(uint32_t flags, const char* format, const logfmt::Arg* args, size_t count);
    static uint32_t TraceControl(uint32_t requestCode, void* context, void* buffer);

    uint32_t flags_ = 0;
    char path_[LOG_PATH_MAX + 1] = {};
    platform::TraceHandle registration_ = 0;
    std::atomic<bool> traceEnabled_{false};
    std::atomic<platform::TraceHandle> traceLogger_{0};
};

// The current logger; a silent one until the configured logger exists.
Logger* GetLogger();
// Creates the configured logger once per process; later calls return it.
Logger* CreateConfiguredLogger();
// Process exit: clears the current logger first, then destroys the configured one.
void ShutdownLogger();

// The build's own name for the source file, as UTF-16.
#define SKV_WIDEN2(x) u##x
#define SKV_WIDEN(x) SKV_WIDEN2(x)
#define SKV_SOURCE_FILE SKV_WIDEN(__FILE__)

// LOG(level, "format", args...) logs under the launcher's category;
// LOG_CAT(level | category, ...) names another category. A line the logger does not accept
// evaluates none of its arguments.
#define LOG(level, ...) LOG_CAT((level) | LOG_CAT_LAUNCHER, __VA_ARGS__)
#define LOG_CAT(flags, ...)                                                          \
    do {                                                                             \
        const uint32_t skvLogFlags_ = (flags);                                       \
        if (Logger* skvLogger_ = GetLogger(); skvLogger_->Accepts(skvLogFlags_))     \
            skvLogger_->Write(SKV_SOURCE_FILE, __LINE__, skvLogFlags_, __VA_ARGS__); \
    } while (0)
