// The binding of the HTTP transfer library, loaded from a folder only after its signature check.
// Every call goes through the slots below; the types are the binding's own (LibcurlTypes.h).
#pragma once

#include <array>

#include "common/DLLBase.h"
#include "common/LibcurlTypes.h"

class DLLlibcurl : public DLLBase {
public:
    // Frees the library when loaded (DLLBase).
    ~DLLlibcurl() override = default;

    // Checks "libcurl.dll" in the folder for the maker's signature, loads that very file and
    // resolves the nine entry points; false at the first failure.
    bool LoadAPI(const std::u16string& folder) override;

    using GlobalInitFn = libcurl::Code (*)(long flags);
    using EasyInitFn = libcurl::Easy* (*)();
    using EasySetoptFn = libcurl::Code (*)(libcurl::Easy* handle, libcurl::Option option, ...);
    using EasyGetinfoFn = libcurl::Code (*)(libcurl::Easy* handle, libcurl::Info info, ...);
    using EasyPerformFn = libcurl::Code (*)(libcurl::Easy* handle);
    using EasyCleanupFn = void (*)(libcurl::Easy* handle);
    using GlobalCleanupFn = void (*)();
    using SlistAppendFn = libcurl::HeaderList* (*)(libcurl::HeaderList* list, const char* text);
    using EasyStrerrorFn = const char* (*)(libcurl::Code code);
    using SlistFreeAllFn = void (*)(libcurl::HeaderList* list);

    GlobalInitFn my_curl_global_init = nullptr;
    EasyInitFn my_curl_easy_init = nullptr;
    EasySetoptFn my_curl_easy_setopt = nullptr;
    EasyGetinfoFn my_curl_easy_getinfo = nullptr;
    EasyPerformFn my_curl_easy_perform = nullptr;
    EasyCleanupFn my_curl_easy_cleanup = nullptr;
    GlobalCleanupFn my_curl_global_cleanup = nullptr;
    SlistAppendFn my_curl_slist_append = nullptr;
    EasyStrerrorFn my_curl_easy_strerror = nullptr;
    // Not required: looked up after the nine, so that the header list need not outlive the library.
    SlistFreeAllFn my_curl_slist_free_all = nullptr;

protected:
    // The nine required entry points in lookup order, each with its missing-export line.
    std::array<DLLExport, 9> RequiredExports();
};
