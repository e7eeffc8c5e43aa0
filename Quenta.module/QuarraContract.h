// The contract with the maker's file-scan engine "Quarra64.dll": the calls the launcher makes to
// read versions and purge patterns, and the type of every export the binding requires. The binding
// derives its slot types from these declarations and the maker's stand-in defines them.
#pragma once

#include <cstddef>
#include <cstdint>

// An engine session handle.
using QRHandle = void*;

// The engine's version: fields 1, 2 and 4 are major, minor and build.
struct QRVersionRecord {
    uint32_t major;
    uint32_t minor;
    uint32_t reserved;
    uint32_t build;
};
static_assert(sizeof(QRVersionRecord) == 16);
static_assert(offsetof(QRVersionRecord, build) == 12);

// QRGetPatternProperty: the loaded pattern file's internal version number.
inline constexpr uint32_t QR_PROPERTY_PATTERN_INTERNAL_VERSION = 0x3000001;

extern "C" {
// ---- Calls the launcher makes: a signed code, negative for failure ----
int32_t QRInit(uint32_t reserved, const char* callerName, uint32_t flags, QRHandle* handle);
int32_t QRQuit(QRHandle handle);
int32_t QRSetPatternPath(QRHandle handle, const char* folder);
int32_t QRGetVersion(QRVersionRecord* version);
int32_t QRReadVirusPattern(QRHandle handle, uint32_t flags, const char* prefix, uint32_t* output);
int32_t QRGetPatternProperty(QRHandle handle, uint32_t property, const char* prefix, uint32_t* value);
int32_t QRDeleteUnusedPattern(const char* folder, const char* prefix, uint32_t keep);

// ---- Exports that must exist but that the launcher never calls ----
#define QR_UNCALLED_EXPORT(name) int32_t name(void);
#define QR_UNCALLED_EXPORTS(X)      \
    X(QRSetTempPath)                \
    X(QRGetDecompressLayer)         \
    X(QRSetDecompressLayer)         \
    X(QRSetProcessAllFileFlag)      \
    X(QRSetProcessAllFileInArcFlag) \
    X(QRSetExtractArchiveFlag)      \
    X(QRSetExtractFileCountLimit)   \
    X(QRSetExtractFileRatioLimit)   \
    X(QRSetExtractFileSizeLimit)    \
    X(QRGetExtractFileSizeLimit)    \
    X(QRSetPreExtractArchFunc)      \
    X(QRSetDecodeFlag)              \
    X(QRSetVirusAction)             \
    X(QRSetCleanZipFlag)            \
    X(QRSetProcessFileCallBackFunc) \
    X(QRSetAdvFileInfoCallBackFunc) \
    X(QRGetConfigEx)                \
    X(QRSetConfigEx)                \
    X(QRSetFeedbackCallBackFunc)    \
    X(QRSetConfig)                  \
    X(QRGetConfig)                  \
    X(QRGetVirusPropertyByName)     \
    X(QRReadControlPattern)         \
    X(QROpenResource)               \
    X(QRScanResource)               \
    X(QRCloseResource)              \
    X(QRVirusScanFileW)             \
    X(QRActOnFileW)                 \
    X(QRResourceDataType)           \
    X(QRVirusScan)                  \
    X(QRProcessFile)                \
    X(QROpenIOFromHandle)           \
    X(QRCloseIOFromHandle)          \
    X(QRSetNormalizeMemScanFlag)    \
    X(QRSetProcessMemScanFlag)      \
    X(QRRestoreFileW)               \
    X(QREncBackupFileW)             \
    X(QRGetBackupFileInfoW)         \
    X(QRGetActiveScanFlag)          \
    X(QRSetActiveScanFlag)          \
    X(QRGetSmartDecompressFlag)     \
    X(QRSetSmartDecompressFlag)     \
    X(QRSetDataTypeFD)              \
    X(QRScanBP)                     \
    X(QRXScanResource)
QR_UNCALLED_EXPORTS(QR_UNCALLED_EXPORT)
#undef QR_UNCALLED_EXPORT
}

// Every export, in the order the binding resolves them (all required).
#define QR_ALL_EXPORTS(X)           \
    X(QRInit)                       \
    X(QRQuit)                       \
    X(QRSetPatternPath)             \
    X(QRSetTempPath)                \
    X(QRGetDecompressLayer)         \
    X(QRSetDecompressLayer)         \
    X(QRSetProcessAllFileFlag)      \
    X(QRSetProcessAllFileInArcFlag) \
    X(QRSetExtractArchiveFlag)      \
    X(QRSetExtractFileCountLimit)   \
    X(QRSetExtractFileRatioLimit)   \
    X(QRSetExtractFileSizeLimit)    \
    X(QRGetExtractFileSizeLimit)    \
    X(QRSetPreExtractArchFunc)      \
    X(QRSetDecodeFlag)              \
    X(QRSetVirusAction)             \
    X(QRSetCleanZipFlag)            \
    X(QRSetProcessFileCallBackFunc) \
    X(QRSetAdvFileInfoCallBackFunc) \
    X(QRGetConfigEx)                \
    X(QRSetConfigEx)                \
    X(QRSetFeedbackCallBackFunc)    \
    X(QRSetConfig)                  \
    X(QRGetVersion)                 \
    X(QRGetPatternProperty)         \
    X(QRGetConfig)                  \
    X(QRGetVirusPropertyByName)     \
    X(QRReadControlPattern)         \
    X(QRReadVirusPattern)           \
    X(QROpenResource)               \
    X(QRScanResource)               \
    X(QRCloseResource)              \
    X(QRVirusScanFileW)             \
    X(QRActOnFileW)                 \
    X(QRDeleteUnusedPattern)        \
    X(QRResourceDataType)           \
    X(QRVirusScan)                  \
    X(QRProcessFile)                \
    X(QROpenIOFromHandle)           \
    X(QRCloseIOFromHandle)          \
    X(QRSetNormalizeMemScanFlag)    \
    X(QRSetProcessMemScanFlag)      \
    X(QRRestoreFileW)               \
    X(QREncBackupFileW)             \
    X(QRGetBackupFileInfoW)         \
    X(QRGetActiveScanFlag)          \
    X(QRSetActiveScanFlag)          \
    X(QRGetSmartDecompressFlag)     \
    X(QRSetSmartDecompressFlag)     \
    X(QRSetDataTypeFD)              \
    X(QRScanBP)                     \
    X(QRXScanResource)

#define QR_COUNT_ONE(name) +1
inline constexpr size_t QR_EXPORT_COUNT = 0 QR_ALL_EXPORTS(QR_COUNT_ONE);
#undef QR_COUNT_ONE
static_assert(QR_EXPORT_COUNT == 52);
