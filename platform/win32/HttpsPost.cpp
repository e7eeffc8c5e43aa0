// The report's POST through WinHTTP: a session without a user agent and with WinHTTP's own proxy
// configuration, the server's certificate checked by WinHTTP against the system's roots and the host
// name. The exchange runs under one deadline, redirects are not followed (one attempt) and only the
// answer's head is received, at most kMaxAnswerHeadBytes of it.
#include "platform/HttpsPost.h"

#include <atomic>
#include <cctype>

#include "platform/Text.h"
#include "platform/win32/WinHttp.h"

namespace platform {

namespace {

std::atomic<int> gConnectMs{60000}, gSendMs{30000}, gReceiveMs{30000}, gTotalMs{120000};

bool SameName(const std::string& name, const char* other) {
    size_t k = 0;
    for (; k < name.size() && other[k]; ++k)
        if (std::tolower(static_cast<unsigned char>(name[k])) !=
            std::tolower(static_cast<unsigned char>(other[k])))
            return false;
    return k == name.size() && !other[k];
}

// The request's header block: the caller's headers, Content-Type and the body's own length (a stale
// length from the caller would break the framing; the host is WinHTTP's).
std::u16string HeaderBlock(const HttpsPostRequest& request) {
    std::string block;
    for (const auto& [name, value] : request.headers) {
        if (SameName(name, "Content-Length") || SameName(name, "Host")) continue;
        block += name + ": " + value + "\r\n";
    }
    if (!request.contentType.empty()) block += "Content-Type: " + request.contentType + "\r\n";
    block += "Content-Length: " + std::to_string(request.body.size());
    return Utf8ToUtf16(block);
}

bool PostOnce(const HttpsPostRequest& request, const HttpsPostTimeouts& limits, uint32_t& status) {
    using win32::WinHttpHandle;
    // No agent at all: WinHTTP then sends no User-Agent header.
    WinHttpHandle session(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session ||
        !::WinHttpSetTimeouts(session.Get(), 0, limits.connectMs, limits.sendMs, limits.receiveMs))
        return false;
    const std::u16string host = Utf8ToUtf16(request.host);
    WinHttpHandle connection(
        ::WinHttpConnect(session.Get(), win32::Wide(host), static_cast<INTERNET_PORT>(request.port), 0));
    if (!connection) return false;
    const std::u16string object = Utf8ToUtf16(request.object);
    WinHttpHandle post(::WinHttpOpenRequest(connection.Get(), L"POST", win32::Wide(object), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            WINHTTP_FLAG_SECURE));
    if (!post) return false;
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD headCap = static_cast<DWORD>(kMaxAnswerHeadBytes);
    if (!::WinHttpSetOption(post.Get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) ||
        !::WinHttpSetOption(post.Get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headCap, sizeof headCap))
        return false;

    const std::u16string headers = HeaderBlock(request);
    const DWORD length = static_cast<DWORD>(request.body.size());
    if (!::WinHttpSendRequest(post.Get(), win32::Wide(headers), static_cast<DWORD>(headers.size()),
                              const_cast<char*>(request.body.data()), length, length, 0) ||
        !::WinHttpReceiveResponse(post.Get(), nullptr))
        return false;
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!::WinHttpQueryHeaders(post.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
        return false;
    status = code;
    return true;
}

}  // namespace

void SetHttpsPostTimeouts(const HttpsPostTimeouts& timeouts) {
    gConnectMs = timeouts.connectMs;
    gSendMs = timeouts.sendMs;
    gReceiveMs = timeouts.receiveMs;
    gTotalMs = timeouts.totalMs;
}

HttpsPostTimeouts GetHttpsPostTimeouts() {
    return HttpsPostTimeouts{gConnectMs, gSendMs, gReceiveMs, gTotalMs};
}

bool HttpsPost(const HttpsPostRequest& request, uint32_t& status) {
    status = 0;
    if (request.host.empty()) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const HttpsPostTimeouts limits = GetHttpsPostTimeouts();
    uint32_t answered = 0;
    // The exchange owns copies: past the deadline it may still run for a while on its own.
    if (!win32::CallWithDeadline<uint32_t>(
            static_cast<DWORD>(limits.totalMs),
            [request, limits](uint32_t& code) { return PostOnce(request, limits, code); }, answered))
        return false;
    status = answered;
    return true;
}

}  // namespace platform
