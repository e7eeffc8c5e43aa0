// The binding of the HTTP transfer library, loaded from a folder only after its signature check.
// Only the library's types come from its headers: every call goes through the slots below.
#pragma once

#ifndef CURL_DISABLE_DEPRECATION
#define CURL_DISABLE_DEPRECATION
#endif
#include <curl/curl.h>

#include "common/DLLBase.h"

class DLLlibcurl : public DLLBase {
public:
    // Frees the library when loaded (DLLBase).
    ~DLLlibcurl() override = default;

    // Checks "libcurl.dll" in the folder for the maker's signature, loads that very file and
    // resolves the nine entry points; false at the first failure.
    bool LoadAPI(const std::u16string& folder) override;

    using GlobalInitFn = CURLcode (*)(long flags);
    using EasyInitFn = CURL* (*)();
    using EasySetoptFn = CURLcode (*)(CURL* handle, CURLoption option, ...);
    using EasyGetinfoFn = CURLcode (*)(CURL* handle, CURLINFO info, ...);
    using EasyPerformFn = CURLcode (*)(CURL* handle);
    using EasyCleanupFn = void (*)(CURL* handle);
    using GlobalCleanupFn = void (*)();
    using SlistAppendFn = curl_slist* (*)(curl_slist* list, const char* text);
    using EasyStrerrorFn = const char* (*)(CURLcode code);
    using SlistFreeAllFn = void (*)(curl_slist* list);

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
};
