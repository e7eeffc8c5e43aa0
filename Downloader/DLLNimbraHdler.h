// The binding of the cloud-query filter library, "NimbraHdler.dll" (verified load, 20 entry points).
#pragma once

#include "Downloader/NimbraContract.h"
#include "common/DLLBase.h"

// Callers load the library once through LoadAPI and then call straight through the public
// pointers. A new entry point needs both a member here and a row in LoadAPI's table; a member
// without a row stays null, and nothing at compile time tells.
class DLLNimbraHdler : public DLLBase {
public:
    ~DLLNimbraHdler() override = default;
    // The maker's signature is required; every entry point must be found.
    bool LoadAPI(const std::u16string& folder) override;

    // Null until LoadAPI fills it, as are the pointers below, so a call before a successful load
    // goes through a null pointer. The types must match the library's real signatures, because a
    // lookup by name checks no parameters.
    nimbra::NimbraHandlerInitializeFn pNimbraHandlerInitialize = nullptr;
    nimbra::NimbraHandlerDeinitializeFn pNimbraHandlerDeinitialize = nullptr;
    nimbra::NimbraSetServerConfigFn pNimbraSetServerConfig = nullptr;
    nimbra::NimbraGetServerConfigFn pNimbraGetServerConfig = nullptr;
    nimbra::NimbraQueryFn pNimbraQuery = nullptr;
    nimbra::NimbraFreeBucketFn pNimbraFreeBucket = nullptr;
    nimbra::NimbraCachePurgeFn pNimbraCachePurge = nullptr;
    nimbra::NimbraReloadBloomFilterFn pNimbraReloadBloomFilter = nullptr;
    nimbra::NimbraGetBloomFilterPatternVersionFn pNimbraGetBloomFilterPatternVersion = nullptr;
    // Member names are "p" plus the exported name, here too, where the export starts with
    // "Register".
    nimbra::RegisterNimbraHandlerEventCallbackFn pRegisterNimbraHandlerEventCallback = nullptr;
    nimbra::NimbraSetQueryTimeoutFn pNimbraSetQueryTimeout = nullptr;
    nimbra::NimbraGetQueryTimeoutFn pNimbraGetQueryTimeout = nullptr;
    nimbra::NimbraSetUserAgentFn pNimbraSetUserAgent = nullptr;
    nimbra::NimbraGetUserAgentFn pNimbraGetUserAgent = nullptr;
    nimbra::NimbraSetSSLOptionsFn pNimbraSetSSLOptions = nullptr;
    nimbra::NimbraSetForceQueryPeriodFn pNimbraSetForceQueryPeriod = nullptr;
    nimbra::NimbraGetForceQueryPeriodFn pNimbraGetForceQueryPeriod = nullptr;
    nimbra::NimbraGetMinimalQuarraVerRequiredFn pNimbraGetMinimalQuarraVerRequired = nullptr;
    nimbra::NimbraQueryRemoteServerPtnInfoFn pNimbraQueryRemoteServerPtnInfo = nullptr;
    nimbra::NimbraTryUpdateSmartFilterComponentsFn pNimbraTryUpdateSmartFilterComponents = nullptr;
};
