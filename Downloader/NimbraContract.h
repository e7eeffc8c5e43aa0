// The contract with the maker's cloud-query filter library ("NimbraHdler.dll"): its entry points and
// the records it exchanges, byte for byte. The launcher's binding derives its slots from these types
// and the stand-in in maker/libs/NimbraHdler/ implements them, so a mismatch fails to compile.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbra {

using Result = uint32_t;
// The only result NimbraUpdater::Init accepts as success. It treats any other value as failure,
// not just the two codes below.
inline constexpr Result kOk = 0;
inline constexpr Result kNetworkError = 0x20000008;  // NIMBRA_NETWORK_ERROR: the service was not reachable
inline constexpr Result kCancelled = 0x20000010;     // the progress callback answered -1

// Handed to NimbraHandlerInitialize. Texts UTF-16, zero-terminated and zero-padded.
struct InitRecord {
    // Init fills this from sizeof, so the number sent follows the layout asserted below: 8 + 3 *
    // 520 + 5 * 4 = 1588 bytes.
    uint32_t size;          // 1588
    uint32_t queryTimeout;  // 6000 (ms)
    // Room for 259 UTF-16 units and the terminator. At 2 bytes a unit the array takes 520 bytes,
    // which puts tempFolder at 8 + 520 = 528.
    char16_t patternFolder[260];
    char16_t tempFolder[260];
    char16_t cacheFolder[260];
    // From here on the fields are named after the number Init writes into them. Their order is
    // part of the contract.
    uint32_t value5;   // 5
    uint32_t value0a;  // 0
    uint32_t value0b;  // 0
    uint32_t value10;  // 10
    uint32_t value1;   // 1
};
// The size alone would not notice two fields of equal width changing places, such as value5 and
// value10, so each offset is asserted as well.
static_assert(sizeof(InitRecord) == 1588);
static_assert(offsetof(InitRecord, size) == 0);
static_assert(offsetof(InitRecord, queryTimeout) == 4);
static_assert(offsetof(InitRecord, patternFolder) == 8);
static_assert(offsetof(InitRecord, tempFolder) == 528);
static_assert(offsetof(InitRecord, cacheFolder) == 1048);
static_assert(offsetof(InitRecord, value5) == 1568);
static_assert(offsetof(InitRecord, value0a) == 1572);
static_assert(offsetof(InitRecord, value0b) == 1576);
static_assert(offsetof(InitRecord, value10) == 1580);
static_assert(offsetof(InitRecord, value1) == 1584);

// Handed to NimbraSetServerConfig, NimbraQueryRemoteServerPtnInfo and
// NimbraTryUpdateSmartFilterComponents.
struct ServerRecord {
    char16_t server[1024];
    uint8_t proxyEnabled;
    // Occupies the byte between the flag at 2048 and the host at 2050. As a named field it is
    // zeroed with the rest of the record, which is not guaranteed for padding.
    uint8_t reserved1;
    char16_t proxyHost[1024];
    // proxyHost ends at 2050 + 2048 = 4098. These two bytes bring proxyPort to 4100, a multiple of
    // 4 as a uint32_t needs.
    uint16_t reserved2;
    uint32_t proxyPort;
    char16_t text1[64];
    char16_t text2[64];
};
// text2 ends at 4232 + 2 * 64 = 4360, already a multiple of 4, so no padding follows it.
static_assert(sizeof(ServerRecord) == 4360);
static_assert(offsetof(ServerRecord, server) == 0);
static_assert(offsetof(ServerRecord, proxyEnabled) == 2048);
static_assert(offsetof(ServerRecord, reserved1) == 2049);
static_assert(offsetof(ServerRecord, proxyHost) == 2050);
static_assert(offsetof(ServerRecord, reserved2) == 4098);
static_assert(offsetof(ServerRecord, proxyPort) == 4100);
static_assert(offsetof(ServerRecord, text1) == 4104);
static_assert(offsetof(ServerRecord, text2) == 4232);

// Written by NimbraQueryRemoteServerPtnInfo.
struct PatternInfo {
    uint32_t version;
    // Fills bytes 4 to 7 so that size starts at 8 whether the platform aligns a double to 4 or to
    // 8 bytes.
    uint32_t reserved1;
    double size;  // 0 when nothing needs updating
    uint32_t errorCode;
    // Rounds the record up to 24 bytes explicitly. With a double aligned to 4 bytes it would
    // otherwise end at 20.
    uint32_t reserved2;
};
// The reserved fields need no offset check of their own: their neighbours' offsets and this total
// leave them only one place.
static_assert(sizeof(PatternInfo) == 24);
static_assert(offsetof(PatternInfo, version) == 0);
static_assert(offsetof(PatternInfo, size) == 8);
static_assert(offsetof(PatternInfo, errorCode) == 16);

// 0 to go on, -1 to stop.
using ProgressFn = int32_t (*)(double total, double done, void* context);
using EventFn = void (*)(uint32_t event, void* context);

extern "C" {
using NimbraHandlerInitializeFn = Result (*)(const InitRecord* record);
using NimbraHandlerDeinitializeFn = Result (*)();
using NimbraSetServerConfigFn = Result (*)(const ServerRecord* server);
using NimbraGetServerConfigFn = Result (*)(ServerRecord* server);
using NimbraQueryFn = Result (*)(const char16_t* query, void** bucket);
using NimbraFreeBucketFn = Result (*)(void* bucket);
using NimbraCachePurgeFn = Result (*)();
using NimbraReloadBloomFilterFn = Result (*)();
using NimbraGetBloomFilterPatternVersionFn = Result (*)(uint32_t* version);
using RegisterNimbraHandlerEventCallbackFn = Result (*)(EventFn callback, void* context);
using NimbraSetQueryTimeoutFn = Result (*)(uint32_t milliseconds);
using NimbraGetQueryTimeoutFn = Result (*)(uint32_t* milliseconds);
using NimbraSetUserAgentFn = Result (*)(const char16_t* userAgent);
using NimbraGetUserAgentFn = Result (*)(char16_t* buffer, uint32_t count);
using NimbraSetSSLOptionsFn = Result (*)(const uint32_t* options);
using NimbraSetForceQueryPeriodFn = Result (*)(uint32_t seconds);
using NimbraGetForceQueryPeriodFn = Result (*)(uint32_t* seconds);
using NimbraGetMinimalQuarraVerRequiredFn = Result (*)(uint32_t* version);
using NimbraQueryRemoteServerPtnInfoFn = Result (*)(const ServerRecord* server, const uint32_t* sslOptions,
                                                    uint32_t* timeout, PatternInfo* info);
using NimbraTryUpdateSmartFilterComponentsFn = Result (*)(uint32_t version, const ServerRecord* server,
                                                          const uint32_t* sslOptions, uint32_t reserved,
                                                          ProgressFn progress, void* context,
                                                          uint32_t* detail);
}

}  // namespace nimbra
