// The stand-ins' HTTPS GET with WinHTTP (StandinHttps.h). WinHTTP checks the certificate's host and
// dates against the system's store; with a deployment CA file it is told to accept an unknown root,
// and the chain is then checked here, when the connection is up and before the answer is read: it
// must end in one of the file's certificates. The overall deadline bounds each wait WinHTTP makes
// (the connection, the headers, every read) by the time left.
#include <windows.h>
// windows.h first: the others need its types.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

#include "maker/libs/StandinFiles.h"
#include "maker/libs/StandinHttps.h"

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;

// Performs GET requests through WinHTTP, with a certificate check of its own when a CA file is
// set. The constructor opens the session and connection and loads the anchors; each Get then opens
// a request on them, so the connection can be reused. While a request is being sent, a status
// callback judges the server's chain and leaves the verdict in a record on Get's stack. Get reads
// that verdict before it receives the answer, then passes head and body to the caller's callbacks,
// measuring every wait against one end time.
std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    // The first call only measures. The length is passed explicitly, so neither the count nor the
    // result includes a terminator.
    int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

// Closes its handle at the end of its scope, so Get can return at any point. A copy would close
// the same handle twice.
struct InternetHandle {
    HINTERNET handle = nullptr;
    ~InternetHandle() {
        if (handle) ::WinHttpCloseHandle(handle);
    }
};

// The certificates of a PEM file in a store of their own; null when the file holds none.
HCERTSTORE LoadAnchors(const std::string& file) {
    std::ifstream in(PathOf(file), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store) return nullptr;
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
    size_t count = 0;
    // The scan goes from one BEGIN marker to the next, so text between certificates is ignored. A
    // block that does not decode is skipped, while one without an END marker ends the scan.
    for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at + 1)) {
        size_t end = pem.find(kEnd, at);
        if (end == std::string::npos) break;
        const std::string block = pem.substr(at, end + kEnd.size() - at);
        DWORD size = 0;
        // Called without a buffer, this only yields the decoded size for the string below.
        if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                    CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
            continue;
        std::string der(size, '\0');
        if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                   reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr) &&
            ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                               reinterpret_cast<const BYTE*>(der.data()), size,
                                               CERT_STORE_ADD_USE_EXISTING, nullptr))
            ++count;
    }
    // An empty store is turned into null, which Get treats as a certificate failure rather than as
    // no CA file.
    if (count == 0) {
        ::CertCloseStore(store, 0);
        return nullptr;
    }
    return store;
}

// Whether the server's chain, built from what it presented and the anchors, is sound apart from
// its root being unknown to the system, and ends in one of the anchors.
bool ChainEndsInAnchors(PCCERT_CONTEXT leaf, HCERTSTORE anchors) {
    HCERTSTORE pool = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (!pool) return false;
    ::CertAddStoreToCollection(pool, anchors, 0, 0);
    // The certificates the server sent are in the leaf's store; intermediates from there may be
    // needed to link the leaf to an anchor.
    if (leaf->hCertStore) ::CertAddStoreToCollection(pool, leaf->hCertStore, 0, 0);
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool ok = ::CertGetCertificateChain(nullptr, leaf, nullptr, pool, &parameters, 0, nullptr, &chain) &&
              chain && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0;
    if (ok) {
        // An unknown root is expected with a private CA, and no revocation check is requested.
        // Every other error bit, such as an expired certificate or a bad signature, still refuses
        // the chain.
        const DWORD tolerated = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                CERT_TRUST_IS_OFFLINE_REVOCATION;
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        ok = (chain->TrustStatus.dwErrorStatus & ~tolerated) == 0;
        // Elements run from the leaf to the root, so in a chain of three the root is element 2. It
        // must be identical to a stored anchor, which makes up for tolerating an unknown root
        // above.
        PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        PCCERT_CONTEXT found = ok ? ::CertFindCertificateInStore(anchors, X509_ASN_ENCODING, 0,
                                                                 CERT_FIND_EXISTING, root, nullptr)
                                  : nullptr;
        ok = found != nullptr;
        if (found) ::CertFreeCertificateContext(found);
    }
    if (chain) ::CertFreeCertificateChain(chain);
    ::CertCloseStore(pool, 0);
    return ok;
}

// Carries the anchors into the status callback and its verdict back to Get. While done is false no
// check has run, which Get treats like a refusal.
struct CertificateCheck {
    HCERTSTORE anchors = nullptr;
    bool done = false;
    bool refused = false;
};

// The callback has no return value to stop the request with, so it only records the verdict. The
// context is the record's address that Get gives to WinHttpSendRequest.
void CALLBACK CheckBeforeSending(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !context) return;
    auto* check = reinterpret_cast<CertificateCheck*>(context);
    PCCERT_CONTEXT leaf = nullptr;
    DWORD size = sizeof leaf;
    // A missing certificate counts as a refusal; the chain is judged only when there is a leaf.
    const bool have = ::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf, &size) && leaf;
    check->refused = !have || !ChainEndsInAnchors(leaf, check->anchors);
    check->done = true;
    if (leaf) ::CertFreeCertificateContext(leaf);
}

// Separates a refused certificate from other transfer errors for the outcome; the code itself
// still reaches the caller in clientError.
bool IsCertificateError(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string SystemCaFile() {
    return {};
}

struct HttpsClient::Impl {
    HttpsAddress address;
    HttpsSettings settings;
    // Members are destroyed in reverse order, so the connection is closed before the session it
    // belongs to.
    InternetHandle session;
    InternetHandle connection;
    HCERTSTORE anchors = nullptr;
    ~Impl() {
        if (anchors) ::CertCloseStore(anchors, 0);
    }
};

HttpsClient::HttpsClient(const HttpsAddress& address, const HttpsSettings& settings)
    : impl_(std::make_unique<Impl>()) {
    impl_->address = address;
    impl_->settings = settings;
    const std::wstring agent = Wide(settings.userAgent);
    const std::wstring proxy = Wide(settings.proxyHost + ":" + std::to_string(settings.proxyPort));
    // The last argument, 0, makes the session synchronous: each call in Get blocks until it has a
    // result. A failed open leaves a null handle, which Get reports on first use.
    impl_->session.handle =
        settings.proxyHost.empty()
            ? ::WinHttpOpen(agent.empty() ? nullptr : agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
            : ::WinHttpOpen(agent.empty() ? nullptr : agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                            proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
    if (impl_->session.handle)
        impl_->connection.handle = ::WinHttpConnect(impl_->session.handle, Wide(address.host).c_str(),
                                                    static_cast<INTERNET_PORT>(address.port), 0);
    // Loaded once and shared by all requests of this client; a later change to the file is not
    // noticed.
    if (address.secure && !settings.caFile.empty()) impl_->anchors = LoadAnchors(settings.caFile);
}

HttpsClient::~HttpsClient() = default;

HttpsOutcome HttpsClient::Get(const std::string& path, std::chrono::milliseconds limit,
                              const HttpsHeadFn& onHead, const HttpsBodyFn& onBody) {
    const Impl& impl = *impl_;
    HttpsOutcome outcome;
    const Clock::time_point end = Clock::now() + limit;
    auto expired = [&] { return Clock::now() >= end; };
    // The wait WinHTTP may make now: its own bound, never past the deadline.
    auto wait = [&](std::chrono::milliseconds own) {
        // With 1,200 ms left and a bound of 30,000 the wait is 1,200; past the deadline it is 1.
        // It never becomes 0 because WinHTTP takes 0 as no time-out at all.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(std::min<long long>(left, own.count()), 1, INT_MAX));
    };
    auto failed = [&](DWORD error) {
        outcome.clientError = error;
        // A time-out counts as the deadline only if the total time is really over. A connection
        // that times out after 10 s of a 60 s limit is a transfer failure.
        outcome.failure = error == ERROR_WINHTTP_TIMEOUT && expired() ? HttpsFailure::kDeadline
                          : IsCertificateError(error)                 ? HttpsFailure::kCertificate
                                                                      : HttpsFailure::kTransfer;
        return outcome;
    };
    if (!impl.connection.handle) return failed(::GetLastError());
    const bool secure = impl.address.secure;
    // A CA file that cannot be read trusts nobody.
    if (secure && !impl.settings.caFile.empty() && !impl.anchors)
        return failed(ERROR_WINHTTP_SECURE_INVALID_CA);

    InternetHandle request;
    request.handle =
        ::WinHttpOpenRequest(impl.connection.handle, L"GET", Wide(path).c_str(), nullptr, WINHTTP_NO_REFERER,
                             WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request.handle) return failed(::GetLastError());
    // A redirect is handed to the caller as a plain status, so no other host is contacted on the
    // server's word.
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(request.handle, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
    CertificateCheck check{impl.anchors};
    if (secure && impl.anchors) {
        // Only the unknown root is waived; WinHTTP still checks host name and dates itself. The
        // callback must be in place before the request is sent, or the waiver would go unmatched.
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        if (!::WinHttpSetOption(request.handle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags) ||
            ::WinHttpSetStatusCallback(request.handle, CheckBeforeSending, WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                       0) == WINHTTP_INVALID_STATUS_CALLBACK)
            return failed(::GetLastError());
    }
    if (!impl.settings.proxyHost.empty() && !impl.settings.proxyUser.empty()) {
        const std::wstring user = Wide(impl.settings.proxyUser), password = Wide(impl.settings.proxyPassword);
        ::WinHttpSetOption(request.handle, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                           static_cast<DWORD>(user.size()));
        ::WinHttpSetOption(request.handle, WINHTTP_OPTION_PROXY_PASSWORD,
                           const_cast<wchar_t*>(password.c_str()), static_cast<DWORD>(password.size()));
    }
    // As a bound this equals the whole limit, so wait(never) always comes out as the time left.
    // The four time-outs are for resolving, connecting, sending and receiving.
    const std::chrono::milliseconds never = limit;
    ::WinHttpSetTimeouts(request.handle, wait(never), wait(impl.settings.connectTimeout),
                         wait(impl.settings.readTimeout), wait(impl.settings.readTimeout));
    DWORD headers = static_cast<DWORD>(wait(never));
    ::WinHttpSetOption(request.handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers, sizeof headers);

    if (!::WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                              reinterpret_cast<DWORD_PTR>(&check)))
        return failed(::GetLastError());
    // Also fails when the callback never ran, so an unchecked chain is not taken for a good one.
    if (secure && impl.anchors && (!check.done || check.refused))
        return failed(ERROR_WINHTTP_SECURE_INVALID_CA);
    if (!::WinHttpReceiveResponse(request.handle, nullptr)) return failed(::GetLastError());
    if (expired()) return failed(ERROR_WINHTTP_TIMEOUT);

    DWORD status = 0, size = sizeof status;
    if (!::WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return failed(::GetLastError());
    outcome.status = static_cast<int>(status);
    // Room for 31 characters and the terminator; a longer value makes the query fail and ends in
    // the "?" branch.
    wchar_t length[32] = {};
    DWORD lengthSize = sizeof length;
    std::string contentLength;
    if (::WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                              length, &lengthSize, WINHTTP_NO_HEADER_INDEX)) {
        // The size comes back in bytes without the terminator: "1234" gives 8, hence 4 characters.
        for (size_t k = 0; k < lengthSize / sizeof(wchar_t); ++k)
            contentLength += length[k] < 0x80 ? static_cast<char>(length[k]) : '?';
    } else if (::GetLastError() != ERROR_WINHTTP_HEADER_NOT_FOUND) {
        contentLength = "?";  // longer than any size: no number the caller takes
    }
    if (!onHead(outcome.status, contentLength)) {
        outcome.failure = HttpsFailure::kStopped;
        return outcome;
    }

    static thread_local char buffer[64 * 1024];
    for (;;) {
        // Checked in each round, since a server sending small pieces never lets a single wait run
        // out.
        if (expired()) return failed(ERROR_WINHTTP_TIMEOUT);
        // Set anew for each read because the time left shrinks: near the end it replaces the read
        // time-out.
        DWORD next = static_cast<DWORD>(wait(impl.settings.readTimeout));
        ::WinHttpSetOption(request.handle, WINHTTP_OPTION_RECEIVE_TIMEOUT, &next, sizeof next);
        // What has arrived, then exactly that: a read for more would wait while the server trickles.
        DWORD available = 0, got = 0;
        if (!::WinHttpQueryDataAvailable(request.handle, &available)) return failed(::GetLastError());
        // Zero bytes available means the answer is complete, and the outcome keeps kNone.
        if (available == 0) break;
        // With 100,000 bytes available this reads at most 65,536; the rest is picked up in the
        // next round.
        if (!::WinHttpReadData(request.handle, buffer, std::min<DWORD>(available, sizeof buffer), &got))
            return failed(::GetLastError());
        if (got == 0) break;
        // The read itself may have used up the time; a piece that arrives too late is not passed
        // on.
        if (expired()) return failed(ERROR_WINHTTP_TIMEOUT);
        if (!onBody(buffer, got)) {
            outcome.failure = HttpsFailure::kStopped;
            return outcome;
        }
    }
    return outcome;
}

}  // namespace standin
