// The contract with the maker's component-update library "RuRoruve64.dll" (Tidewell): the records
// it exchanges, its result codes and events, and the type of every export. The loader derives its
// slot types from these declarations (decltype) and the maker's stand-in defines them, so a
// mismatch between the two fails to compile instead of crashing at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/ExportList.h"

// The library's version value. Only `major` is interpreted by the launcher: 0 means not installed.
struct TDWVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
};
static_assert(sizeof(TDWVersion) == 12);

// A destination folder: the address of a zero-terminated narrow path, then zeros.
struct TDWDestination {
    const char* folder;
    uint8_t reserved[24];
};
static_assert(sizeof(TDWDestination) == 32);
static_assert(offsetof(TDWDestination, reserved) == 8);

// Component classes and record actions.
inline constexpr uint32_t TDW_CLASS_ENGINE = 2;
inline constexpr uint32_t TDW_CLASS_PATTERN = 3;
inline constexpr uint32_t TDW_ACTION_UPDATE_ENGINE = 0;
inline constexpr uint32_t TDW_ACTION_CHECK_ONLY = 2;
inline constexpr uint32_t TDW_ACTION_UPDATE_PATTERN = 0x80;

// One component the library works on.
struct TDWComponentRecord {
    uint32_t klass;
    uint32_t type;
    uint32_t action;
    uint32_t reserved0;
    TDWDestination* destination;
    TDWVersion origin;
    TDWVersion result;
    uint8_t reserved[2376];
};
static_assert(sizeof(TDWComponentRecord) == 2424);
static_assert(offsetof(TDWComponentRecord, klass) == 0);
static_assert(offsetof(TDWComponentRecord, type) == 4);
static_assert(offsetof(TDWComponentRecord, action) == 8);
static_assert(offsetof(TDWComponentRecord, reserved0) == 12);
static_assert(offsetof(TDWComponentRecord, destination) == 16);
static_assert(offsetof(TDWComponentRecord, origin) == 24);
static_assert(offsetof(TDWComponentRecord, result) == 36);
static_assert(offsetof(TDWComponentRecord, reserved) == 48);

// The options block of an update call.
struct TDWUpdateOptions {
    const char* serverUrl;
    uint8_t reserved0[24];
    const char* proxyUser;
    const char* proxyPassword;
    const char* proxyHost;
    uint32_t proxyEnabled;
    uint32_t proxyPort;
    uint8_t reserved1[8];
    TDWDestination engineDestination;   // class 2
    TDWDestination patternDestination;  // class 3
};
static_assert(sizeof(TDWUpdateOptions) == 136);
static_assert(offsetof(TDWUpdateOptions, serverUrl) == 0);
static_assert(offsetof(TDWUpdateOptions, reserved0) == 8);
static_assert(offsetof(TDWUpdateOptions, proxyUser) == 32);
static_assert(offsetof(TDWUpdateOptions, proxyPassword) == 40);
static_assert(offsetof(TDWUpdateOptions, proxyHost) == 48);
static_assert(offsetof(TDWUpdateOptions, proxyEnabled) == 56);
static_assert(offsetof(TDWUpdateOptions, proxyPort) == 60);
static_assert(offsetof(TDWUpdateOptions, reserved1) == 64);
static_assert(offsetof(TDWUpdateOptions, engineDestination) == 72);
static_assert(offsetof(TDWUpdateOptions, patternDestination) == 104);

// Result codes of ZvuUpdateEx as the launcher reads them; the stand-in adds its own failures.
inline constexpr uint32_t ZVU_OK = 0;
inline constexpr uint32_t ZVU_NOTHING_TO_UPDATE = 4;
inline constexpr uint32_t ZVU_CANCELLED = 10;
inline constexpr uint32_t ZVU_SERVER_ERROR = 26;
inline constexpr uint32_t ZVU_NETWORK_ERROR = 28;
inline constexpr uint32_t ZVU_LOADER_FAILED = 53;

// Progress events delivered to the callback during ZvuUpdateEx, on the calling thread.
inline constexpr int32_t ZVU_EVENT_START_GET_FILE = 4;  // value: the file's total size
inline constexpr int32_t ZVU_EVENT_GET_FILE = 5;        // value: bytes received so far
inline constexpr int32_t ZVU_EVENT_START_UPDATE = 7;
inline constexpr int32_t ZVU_EVENT_END_UPDATE = 8;

// Returns 1 to let the library go on, 0 to make it stop.
using TDWProgressCallback = int32_t (*)(int32_t event, int64_t value, void* context);

// Buffer size the launcher hands to ZvuGetErrorString.
inline constexpr uint32_t ZVU_ERROR_TEXT_SIZE = 260;

extern "C" {
// ---- The eight exports the launcher calls ----
int32_t ZvuSetProperty(const char* name, const char* value);
void* ZvuCreateContext(void* reserved);
void ZvuReleaseContext(void* context);
int32_t ZvuSetPropertyEx(const char* name, const char* value, void* context);
uint32_t ZvuUpdateEx(TDWComponentRecord* records, uint32_t count, TDWUpdateOptions* options,
                     uint32_t reserved, TDWProgressCallback callback, void* callbackContext, void* context);
uint32_t ZvuGetErrorString(uint32_t code, char* buffer, uint32_t size);
TDWVersion ZvuMakeVersionBuild(const char* text);
void ZvuMakeQuarraPtnVersionString(const TDWVersion* version, char* buffer, uint32_t size);
}

// Every export, in the order the binding resolves them (all required): C(name) for those the
// launcher calls (declared above with their types), U(name) for those it only requires.
// clang-format off
#define TDW_EXPORTS(C, U) \
    U(ZvuGetVersion) \
    U(ZvuUpdate) \
    U(ZvuDuplicate) \
    U(ZvuRollback) \
    U(ZvuIsRollbackable) \
    C(ZvuGetErrorString) \
    C(ZvuSetProperty) \
    U(ZvuGetConfig) \
    U(ZvuSetConfig) \
    U(ZvuGetRollbackInfo) \
    U(ZvuGetServer) \
    U(ZvuMakeVersionString) \
    U(ZvuMakeVersion) \
    U(ZvuClearCache) \
    U(ZvuGetPatternVer) \
    U(ZvuGetEngineVer) \
    U(ZvuGetPatternVerEx) \
    U(ZvuGetEngineVerEx) \
    U(CreateServerIni) \
    U(ZvuGetPatchInfo) \
    U(SetImpersonateHandle) \
    C(ZvuCreateContext) \
    C(ZvuReleaseContext) \
    U(ZvuMakeVersionBuildString) \
    C(ZvuMakeVersionBuild) \
    C(ZvuUpdateEx) \
    U(ZvuGetRollbackInfoEx) \
    U(ZvuRollbackEx) \
    U(ZvuGetPatchInfoEx) \
    C(ZvuSetPropertyEx) \
    U(ZvuGetPropertyEx) \
    U(ZvuAddTrusted) \
    U(ZvuDelTrusted) \
    U(ZvuEnumTrustedInfo) \
    U(ZvuDmpTrusted) \
    U(ZvuClearCacheEx) \
    U(ZvuGetLastError) \
    U(ZvuDuplicateEx) \
    U(ZvuGetUpdateInfo) \
    U(ZvuGetServerInfo) \
    U(ZvuMakeQuarraPtnVersion) \
    C(ZvuMakeQuarraPtnVersionString) \
    U(ZvuReloadSetting) \
    U(ZvuGetIncrementalInfo) \
    U(ZvuUnpublished) \
    U(ZvuGenerateLocSig)
// clang-format on
#define TDW_ALL_EXPORTS(X) SKV_ALL_EXPORTS(TDW_EXPORTS, X)
#define TDW_UNCALLED_EXPORTS(X) SKV_UNCALLED_EXPORTS(TDW_EXPORTS, X)

extern "C" {
TDW_UNCALLED_EXPORTS(SKV_UNCALLED_EXPORT_U32)
}

inline constexpr size_t TDW_EXPORT_COUNT = SKV_EXPORT_COUNT(TDW_EXPORTS);
static_assert(TDW_EXPORT_COUNT == 46);
