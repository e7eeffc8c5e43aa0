// The contract with the maker's file-scan engine "Quarra64.dll": the calls the launcher makes to
// read versions and purge patterns, and the type of every export the binding requires. The binding
// derives its slot types from these declarations and the maker's stand-in defines them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/ExportList.h"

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
}

// Every export, in the order the binding resolves them (all required): C(name) for those the
// launcher calls (declared above with their types), U(name) for those it only requires.
// clang-format off
#define QR_EXPORTS(C, U) \
    C(QRInit) \
    C(QRQuit) \
    C(QRSetPatternPath) \
    U(QRSetTempPath) \
    U(QRGetDecompressLayer) \
    U(QRSetDecompressLayer) \
    U(QRSetProcessAllFileFlag) \
    U(QRSetProcessAllFileInArcFlag) \
    U(QRSetExtractArchiveFlag) \
    U(QRSetExtractFileCountLimit) \
    U(QRSetExtractFileRatioLimit) \
    U(QRSetExtractFileSizeLimit) \
    U(QRGetExtractFileSizeLimit) \
    U(QRSetPreExtractArchFunc) \
    U(QRSetDecodeFlag) \
    U(QRSetVirusAction) \
    U(QRSetCleanZipFlag) \
    U(QRSetProcessFileCallBackFunc) \
    U(QRSetAdvFileInfoCallBackFunc) \
    U(QRGetConfigEx) \
    U(QRSetConfigEx) \
    U(QRSetFeedbackCallBackFunc) \
    U(QRSetConfig) \
    C(QRGetVersion) \
    C(QRGetPatternProperty) \
    U(QRGetConfig) \
    U(QRGetVirusPropertyByName) \
    U(QRReadControlPattern) \
    C(QRReadVirusPattern) \
    U(QROpenResource) \
    U(QRScanResource) \
    U(QRCloseResource) \
    U(QRVirusScanFileW) \
    U(QRActOnFileW) \
    C(QRDeleteUnusedPattern) \
    U(QRResourceDataType) \
    U(QRVirusScan) \
    U(QRProcessFile) \
    U(QROpenIOFromHandle) \
    U(QRCloseIOFromHandle) \
    U(QRSetNormalizeMemScanFlag) \
    U(QRSetProcessMemScanFlag) \
    U(QRRestoreFileW) \
    U(QREncBackupFileW) \
    U(QRGetBackupFileInfoW) \
    U(QRGetActiveScanFlag) \
    U(QRSetActiveScanFlag) \
    U(QRGetSmartDecompressFlag) \
    U(QRSetSmartDecompressFlag) \
    U(QRSetDataTypeFD) \
    U(QRScanBP) \
    U(QRXScanResource)
// clang-format on
#define QR_ALL_EXPORTS(X) SKV_ALL_EXPORTS(QR_EXPORTS, X)
#define QR_UNCALLED_EXPORTS(X) SKV_UNCALLED_EXPORTS(QR_EXPORTS, X)

extern "C" {
QR_UNCALLED_EXPORTS(SKV_UNCALLED_EXPORT_I32)
}

inline constexpr size_t QR_EXPORT_COUNT = SKV_EXPORT_COUNT(QR_EXPORTS);
static_assert(QR_EXPORT_COUNT == 52);
