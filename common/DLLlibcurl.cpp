/*
 * Binds nine required entry points through the verified load, then one optional one. LoadAPI
 * succeeds only when all nine are found; the optional slot is kept out of the table, and its
 * absence is neither logged nor a failure.
 */
#include "common/DLLlibcurl.h"

std::array<DLLExport, 9> DLLlibcurl::RequiredExports() {
    return {{
        {"curl_global_init", my_curl_global_init, "my_curl_global_init == NULL, Error = %lu"},
        {"curl_easy_init", my_curl_easy_init, "my_curl_easy_init == NULL, Error = %lu"},
        {"curl_easy_setopt", my_curl_easy_setopt, "my_curl_easy_setopt == NULL, Error = %lu"},
        {"curl_easy_getinfo", my_curl_easy_getinfo, "my_curl_easy_getinfo == NULL, Error = %lu"},
        {"curl_easy_perform", my_curl_easy_perform, "my_curl_easy_perform == NULL, Error = %lu"},
        {"curl_easy_cleanup", my_curl_easy_cleanup, "my_curl_easy_cleanup == NULL, Error = %lu"},
        {"curl_global_cleanup", my_curl_global_cleanup, "my_curl_global_cleanup == NULL, Error = %lu"},
        {"curl_slist_append", my_curl_slist_append, "my_curl_slist_append == NULL, Error = %lu"},
        {"curl_easy_strerror", my_curl_easy_strerror, "my_curl_easy_strerror == NULL, Error = %lu"},
    }};
}

bool DLLlibcurl::LoadAPI(const std::u16string& folder) {
    // Built on each call because the entries hold the addresses of this object's own slots.
    const std::array<DLLExport, 9> exports = RequiredExports();
    // This slot is not in the table, so Unload does not clear it; without this line a failed
    // reload would leave it pointing into the freed library.
    my_curl_slist_free_all = nullptr;
    static constexpr VerifiedLibrary kLibrary{"DLLlibcurl", u"libcurl.dll", Joining::AddSeparator, true};
    if (!LoadVerifiedLibrary(kLibrary, folder, exports.data(), exports.size())) return false;
    my_curl_slist_free_all =
        reinterpret_cast<SlistFreeAllFn>(platform::GetProcAddress(module, "curl_slist_free_all"));
    return true;
}
