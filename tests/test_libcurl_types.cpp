// The binding's own declarations of the transfer library's interface against the library's header:
// a number that drifted would make the launcher set the wrong option or misread a result.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "common/DLLlibcurl.h"
#include "common/LibcurlTypes.h"

namespace {

// Passed through the variadic setopt and returned by value: the sizes must match the C enums'.
static_assert(sizeof(libcurl::Code) == sizeof(CURLcode));
static_assert(sizeof(libcurl::Option) == sizeof(CURLoption));
static_assert(sizeof(libcurl::Info) == sizeof(CURLINFO));
static_assert(sizeof(libcurl::InfoType) == sizeof(curl_infotype));
// Equal size does not settle signedness, so the underlying type is pinned to int as well.
static_assert(std::is_same_v<std::underlying_type_t<libcurl::Option>, int>);

// A header list built by the library is used through the binding's own struct, so size, both
// member offsets and the type of data must agree. The type of next is left out: it points to the
// binding's struct and so can never be the same type as the library's.
static_assert(sizeof(libcurl::HeaderList) == sizeof(curl_slist));
static_assert(offsetof(libcurl::HeaderList, data) == offsetof(curl_slist, data));
static_assert(offsetof(libcurl::HeaderList, next) == offsetof(curl_slist, next));
static_assert(std::is_same_v<decltype(libcurl::HeaderList::data), decltype(curl_slist::data)>);

// The handle is opaque on both sides.
static_assert(std::is_same_v<libcurl::Easy, CURL>);

// These two callback types can be compared directly because their signatures hold built-in types
// alone. The debug callback takes an enum that the binding declares itself, so it is compared
// further down, after translation.
static_assert(std::is_same_v<libcurl::WriteCallback, curl_write_callback>);
static_assert(std::is_same_v<libcurl::ProgressCallback, curl_progress_callback>);
// The library's global init takes a long, so the constant must be one too and not a plain int.
static_assert(std::is_same_v<decltype(libcurl::kGlobalAll), const long>);

// A type of the binding spelled the library's way; a function pointer parameter by parameter.
template <typename T>
struct AsLibrary {
    using type = T;
};
// The primary template returns a type unchanged, so a binding type without a specialisation here
// passes only if it already is the library's type. A new enum in the binding needs its own entry.
template <>
struct AsLibrary<libcurl::Code> {
    using type = CURLcode;
};
template <>
struct AsLibrary<libcurl::Option> {
    using type = CURLoption;
};
template <>
struct AsLibrary<libcurl::Info> {
    using type = CURLINFO;
};
template <>
struct AsLibrary<libcurl::InfoType> {
    using type = curl_infotype;
};
// The pointer is specialised as a whole. There is no general rule for pointers, so HeaderList*
// would otherwise fall through to the primary template and stay the binding's type.
template <>
struct AsLibrary<libcurl::HeaderList*> {
    using type = curl_slist*;
};
// Translates the return type and each parameter separately, then rebuilds the pointer: Code
// (*)(long) becomes CURLcode (*)(long).
template <typename R, typename... A>
struct AsLibrary<R (*)(A...)> {
    using type = typename AsLibrary<R>::type (*)(typename AsLibrary<A>::type...);
};
// A C variadic function has a different type from one with a fixed list, so the specialisation
// above does not match setopt and getinfo. The trailing dots must be kept in the result.
template <typename R, typename... A>
struct AsLibrary<R (*)(A..., ...)> {
    using type = typename AsLibrary<R>::type (*)(typename AsLibrary<A>::type..., ...);
};
template <typename T>
using AsLibraryT = typename AsLibrary<T>::type;

// Every slot of the binding takes and returns what the library's function does.
static_assert(std::is_same_v<AsLibraryT<DLLlibcurl::GlobalInitFn>, decltype(&curl_global_init)>);
// decltype does not evaluate its operand, so these checks call nothing and need just the library's
// header.
static_assert(std::is_same_v<AsLibraryT<DLLlibcurl::EasyInitFn>, decltype(&curl_easy_init)>);
// The header may define a function-like macro of this name. It is not expanded here because no
// parenthesis follows, so the real function's type is compared.
static_assert(std::is_same_v<AsLibraryT<DLLlibcurl::EasySetoptFn>, decltype(&curl_easy_setopt)>);
static_assert(std::is_same_v<AsLibraryT<DLLlibcurl::EasyGetinfoFn>, decltype(&curl_easy_getinfo)>);
static_assert(std::is_same_v<AsLibraryT<DLLlibcurl::EasyPerformFn>, decltype(&curl_easy_perform)>);
static_assert(std::is_same_v<AsLibraryT<DLLlibcurl::EasyCleanupFn>, decltype(&curl_easy_cleanup)>);
static_assert(std::is_same_v<AsLibraryT<DLLlibcurl::GlobalCleanupFn>, decltype(&curl_global_cleanup)>);
static_assert(std::is_same_v<AsLibraryT<DLLlibcurl::SlistAppendFn>, decltype(&curl_slist_append)>);
static_assert(std::is_same_v<AsLibraryT<DLLlibcurl::EasyStrerrorFn>, decltype(&curl_easy_strerror)>);
static_assert(std::is_same_v<AsLibraryT<DLLlibcurl::SlistFreeAllFn>, decltype(&curl_slist_free_all)>);
static_assert(std::is_same_v<AsLibraryT<libcurl::DebugCallback>, curl_debug_callback>);

// One number as the binding and as the header spell it. Both are widened to long, so that enums of
// unrelated types fit in one table and a failure prints plain numbers.
struct Pair {
    const char* name;
    long ours;
    long theirs;
};

// The number also tells the library which argument type to take from the variadic list: URL is
// 10000 + 2, a pointer, while TIMEOUT is 0 + 13, a long. A wrong number could therefore make it
// misread the argument and not merely set another option.
TEST(LibcurlTypes, OptionsMatchTheLibraryHeader) {
    const Pair options[] = {
        {"WRITEDATA", libcurl::kOptWriteData, CURLOPT_WRITEDATA},
        {"URL", libcurl::kOptUrl, CURLOPT_URL},
        {"PROXY", libcurl::kOptProxy, CURLOPT_PROXY},
        {"LOW_SPEED_LIMIT", libcurl::kOptLowSpeedLimit, CURLOPT_LOW_SPEED_LIMIT},
        {"LOW_SPEED_TIME", libcurl::kOptLowSpeedTime, CURLOPT_LOW_SPEED_TIME},
        {"TIMEOUT", libcurl::kOptTimeout, CURLOPT_TIMEOUT},
        {"WRITEFUNCTION", libcurl::kOptWriteFunction, CURLOPT_WRITEFUNCTION},
        {"HTTPHEADER", libcurl::kOptHttpHeader, CURLOPT_HTTPHEADER},
        {"VERBOSE", libcurl::kOptVerbose, CURLOPT_VERBOSE},
        {"NOPROGRESS", libcurl::kOptNoProgress, CURLOPT_NOPROGRESS},
        {"PROGRESSFUNCTION", libcurl::kOptProgressFunction, CURLOPT_PROGRESSFUNCTION},
        {"PROGRESSDATA", libcurl::kOptProgressData, CURLOPT_PROGRESSDATA},
        {"CAINFO", libcurl::kOptCaInfo, CURLOPT_CAINFO},
        {"DEBUGFUNCTION", libcurl::kOptDebugFunction, CURLOPT_DEBUGFUNCTION},
    };
    // EXPECT carries on after a mismatch, so one run reports all the options that drifted.
    for (const Pair& option : options) EXPECT_EQ(option.ours, option.theirs) << "CURLOPT_" << option.name;
}

// Two enums share the CURLINFO_ prefix here: RESPONSE_CODE is a getinfo request, while TEXT,
// HEADER_IN and the others are kinds of debug data. They must not be swapped for one another when
// the table grows.
TEST(LibcurlTypes, ResultCodesAndDebugKindsMatchTheLibraryHeader) {
    const Pair values[] = {
        {"CURLE_OK", libcurl::kOk, CURLE_OK},
        {"CURLE_FAILED_INIT", libcurl::kFailedInit, CURLE_FAILED_INIT},
        {"CURLE_WRITE_ERROR", libcurl::kWriteError, CURLE_WRITE_ERROR},
        {"CURLE_OPERATION_TIMEDOUT", libcurl::kOperationTimedOut, CURLE_OPERATION_TIMEDOUT},
        {"CURLE_FILESIZE_EXCEEDED", libcurl::kFileSizeExceeded, CURLE_FILESIZE_EXCEEDED},
        {"CURLINFO_RESPONSE_CODE", libcurl::kInfoResponseCode, CURLINFO_RESPONSE_CODE},
        {"CURLINFO_TEXT", libcurl::kInfoText, CURLINFO_TEXT},
        {"CURLINFO_HEADER_IN", libcurl::kInfoHeaderIn, CURLINFO_HEADER_IN},
        {"CURLINFO_HEADER_OUT", libcurl::kInfoHeaderOut, CURLINFO_HEADER_OUT},
        {"CURLINFO_DATA_IN", libcurl::kInfoDataIn, CURLINFO_DATA_IN},
        {"CURLINFO_DATA_OUT", libcurl::kInfoDataOut, CURLINFO_DATA_OUT},
        {"CURLINFO_SSL_DATA_IN", libcurl::kInfoSslDataIn, CURLINFO_SSL_DATA_IN},
        {"CURLINFO_SSL_DATA_OUT", libcurl::kInfoSslDataOut, CURLINFO_SSL_DATA_OUT},
        {"CURL_GLOBAL_ALL", libcurl::kGlobalAll, CURL_GLOBAL_ALL},
    };
    for (const Pair& value : values) EXPECT_EQ(value.ours, value.theirs) << value.name;
}

}  // namespace
