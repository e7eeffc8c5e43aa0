// The few types and numbers of the HTTP transfer library's interface that the launcher uses, declared
// here so that the core never includes the library's own header (on Windows that header pulls in the
// whole system API). tests/test_libcurl_types.cpp checks every value against that header.
#pragma once

#include <cstddef>

namespace libcurl {

// The easy handle (CURL): opaque, only passed back to the library.
using Easy = void;

// A header list node (curl_slist); the library allocates and frees the nodes.
struct HeaderList {
    char* data;
    HeaderList* next;
};

// Result codes (CURLcode); the library returns others, kept as they are.
enum Code : int {
    kOk = 0,
    kFailedInit = 2,
    kWriteError = 23,
    kOperationTimedOut = 28,
    kFileSizeExceeded = 63,
};

// Options (CURLoption): the type's base number (long 0, pointer 10000, function 20000) plus the index.
enum Option : int {
    kOptWriteData = 10001,
    kOptUrl = 10002,
    kOptProxy = 10004,
    kOptLowSpeedLimit = 19,
    kOptLowSpeedTime = 20,
    kOptTimeout = 13,
    kOptWriteFunction = 20011,
    kOptHttpHeader = 10023,
    kOptVerbose = 41,
    kOptNoProgress = 43,
    kOptProgressFunction = 20056,
    kOptProgressData = 10057,
    kOptCaInfo = 10065,
    kOptDebugFunction = 20094,
};

// What curl_easy_getinfo is asked for (CURLINFO): the type's base number (long 0x200000) plus the index.
enum Info : int {
    kInfoResponseCode = 0x200002,
};

// What a debug callback is handed (curl_infotype).
enum InfoType : int {
    kInfoText = 0,
    kInfoHeaderIn = 1,
    kInfoHeaderOut = 2,
    kInfoDataIn = 3,
    kInfoDataOut = 4,
    kInfoSslDataIn = 5,
    kInfoSslDataOut = 6,
};

// curl_global_init's flags: every subsystem (CURL_GLOBAL_ALL).
inline constexpr long kGlobalAll = 3;

using WriteCallback = size_t (*)(char* data, size_t size, size_t count, void* context);
using DebugCallback = int (*)(Easy* handle, InfoType type, char* data, size_t length, void* context);
using ProgressCallback = int (*)(void* context, double downloadTotal, double downloadNow, double uploadTotal,
                                 double uploadNow);

}  // namespace libcurl
