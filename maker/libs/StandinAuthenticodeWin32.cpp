// Authenticode through the trust provider and crypt32 (StandinAuthenticode.h).
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "maker/libs/StandinAuthenticode.h"
#include "maker/libs/StandinFiles.h"

namespace standin {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct FileCloser {
    void operator()(void* file) const { ::CloseHandle(file); }
};
using HeldFile = std::unique_ptr<void, FileCloser>;
struct StoreCloser {
    void operator()(void* store) const { ::CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;
struct MessageCloser {
    void operator()(void* message) const { ::CryptMsgClose(message); }
};
using Message = std::unique_ptr<void, MessageCloser>;
struct CertificateFreer {
    void operator()(const CERT_CONTEXT* certificate) const { ::CertFreeCertificateContext(certificate); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;
struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// A regular file opened for reading with read sharing only; a reparse point is opened as itself
// and refused, as a folder is.
HeldFile OpenHeld(const std::wstring& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    HeldFile held(file);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        return nullptr;
    return held;
}

std::wstring WideText(const std::string& utf8) {
    if (utf8.empty()) return {};
    int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                     static_cast<int>(utf8.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                          wide.data(), size);
    return wide;
}

// The usage must be named in the certificate: one without a usage list would do for everything.
bool NamesCodeSigning(const CERT_CONTEXT* certificate) {
    const CERT_INFO* info = certificate->pCertInfo;
    const CERT_EXTENSION* extension =
        ::CertFindExtension(szOID_ENHANCED_KEY_USAGE, info->cExtension, info->rgExtension);
    if (!extension) return false;
    void* decoded = nullptr;
    DWORD size = 0;
    if (!::CryptDecodeObjectEx(kEncoding, X509_ENHANCED_KEY_USAGE, extension->Value.pbData,
                               extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size))
        return false;
    std::unique_ptr<void, LocalFreer> owned(decoded);
    const auto* usage = static_cast<const CERT_ENHKEY_USAGE*>(decoded);
    for (DWORD k = 0; k < usage->cUsageIdentifier; ++k)
        if (std::strcmp(usage->rgpszUsageIdentifier[k], szOID_PKIX_KP_CODE_SIGNING) == 0) return true;
    return false;
}

// The signer's chain, built with the system's engine: it ends in a trusted root, every certificate
// allows code signing and all are valid at asOf (null: now).
bool ChainIsTrusted(const CERT_CONTEXT* certificate, HCERTSTORE extra, const FILETIME* asOf) {
    if (!NamesCodeSigning(certificate)) return false;
    char codeSigning[] = szOID_PKIX_KP_CODE_SIGNING;
    LPSTR usages[] = {codeSigning};
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    FILETIME time{};
    if (asOf) time = *asOf;
    const CERT_CHAIN_CONTEXT* chain = nullptr;
    if (!::CertGetCertificateChain(nullptr, certificate, asOf ? &time : nullptr, extra, &parameters, 0,
                                   nullptr, &chain))
        return false;
    // Revocation is not asked about, and Windows itself ignores validity periods that do not nest.
    constexpr DWORD kIgnored = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION |
                               CERT_TRUST_IS_NOT_TIME_NESTED;
    const bool trusted = (chain->TrustStatus.dwErrorStatus & ~kIgnored) == 0;
    ::CertFreeCertificateChain(chain);
    return trusted;
}

// The certificate of the file's primary signer, as the file's own signature names it.
Certificate PrimarySigner(const std::wstring& path) {
    DWORD encoding = 0, contentType = 0, formatType = 0;
    HCERTSTORE rawStore = nullptr;
    HCRYPTMSG rawMessage = nullptr;
    if (!::CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                            CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &rawStore,
                            &rawMessage, nullptr))
        return nullptr;
    Store store(rawStore);
    Message message(rawMessage);
    DWORD size = 0;
    if (!::CryptMsgGetParam(message.get(), CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size)) return nullptr;
    std::vector<BYTE> info(size, 0);
    if (!::CryptMsgGetParam(message.get(), CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size))
        return nullptr;
    return Certificate(::CertFindCertificateInStore(store.get(), kEncoding, 0, CERT_FIND_SUBJECT_CERT,
                                                    info.data(), nullptr));
}

// The certificate's simple display name; false when there is none or it holds a NUL, which no
// name anyone could compare does.
bool SimpleDisplayName(const CERT_CONTEXT* certificate, std::wstring& name) {
    DWORD size = ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (size <= 1) return false;
    std::vector<wchar_t> buffer(size, L'\0');
    if (::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buffer.data(), size) !=
        size)
        return false;
    const size_t length = ::wcsnlen(buffer.data(), size);
    if (length + 1 != size) return false;
    name.assign(buffer.data(), length);
    return true;
}

// After the provider's positive verdict: the signer it verified is the file's primary signer, has
// the name, and passes the chain check at the time of a time stamp the provider verified, else now
// (never at the signing time the signer claims for itself).
bool VerifiedSignerIs(HANDLE state, const std::wstring& path, const std::wstring& signer) {
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(state);
    CRYPT_PROVIDER_SGNR* verified =
        provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* leaf = verified ? ::WTHelperGetProvCertFromChain(verified, 0) : nullptr;
    if (!leaf || !leaf->pCert) return false;
    Certificate primary = PrimarySigner(path);
    std::wstring name;
    if (!primary || !::CertCompareCertificate(kEncoding, primary->pCertInfo, leaf->pCert->pCertInfo) ||
        !SimpleDisplayName(primary.get(), name) || name != signer)
        return false;
    // The certificates the signature carries, for the intermediates.
    Store extra(::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!extra) return false;
    for (DWORD k = 0; k < provider->chStores; ++k)
        ::CertAddStoreToCollection(extra.get(), provider->pahStores[k], 0, 0);
    const bool stamped = verified->csCounterSigners > 0 && verified->pasCounterSigners &&
                         verified->pasCounterSigners[0].dwError == 0;
    return ChainIsTrusted(leaf->pCert, extra.get(), stamped ? &verified->sftVerifyAsOf : nullptr);
}

}  // namespace

bool HasAuthenticodeSigner(const std::string& path, const std::string& signer) {
    const std::wstring wide = PathOf(path).wstring(), wanted = WideText(signer);
    if (wanted.empty()) return false;
    HeldFile file = OpenHeld(wide);
    if (!file) return false;

    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = wide.c_str();
    fileInfo.hFile = file.get();  // read through the held handle
    WINTRUST_DATA trust{};
    trust.cbStruct = sizeof trust;
    trust.dwUIChoice = WTD_UI_NONE;
    trust.fdwRevocationChecks = WTD_REVOKE_NONE;
    trust.dwUnionChoice = WTD_CHOICE_FILE;
    trust.pFile = &fileInfo;
    trust.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    HWND noUser = static_cast<HWND>(INVALID_HANDLE_VALUE);

    const bool trusted =
        ::WinVerifyTrust(noUser, &action, &trust) == 0 && VerifiedSignerIs(trust.hWVTStateData, wide, wanted);
    trust.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(noUser, &action, &trust);
    return trusted;
}

}  // namespace standin
