/*
 * Answers who signed a file and whether that signer is trusted, through a signature inside the
 * file or a Windows catalog that lists its hash. On the embedded path WinVerifyTrust gives a first
 * verdict, and the signer it found is then matched against the file and put through a chain check
 * built here. On the catalog path a caller acquires an admin context, computes the file's hash,
 * enumerates catalogs for it, and releases the entry before the context. Both paths meet in
 * CheckSignerChain, which uses the shared chain engine that the testing functions at the end can
 * replace. Results also go out through the thread's last error.
 */
#include "platform/CodeSignature.h"

// clang-format off
#include "platform/win32/WindowsApi.h"
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
#include <mscat.h>
// clang-format on

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/win32/CodeSignatureTesting.h"
#include "platform/win32/Handle.h"

namespace platform {

// The trust provider reads the file again on every call: nothing to keep between them.
struct EmbeddedSignatureState {};

// Owns one system catalog context. Keep makes it and CatAdminReleaseContext ends it, so the handle
// and the object live equally long.
struct CatalogAdmin {
    HCATADMIN handle = nullptr;
};

struct CatalogEntry {
    // Null for an entry that came from the test catalogs: there is then no system handle to give
    // back on release.
    HCATINFO handle = nullptr;
    // Filled in when the catalog is found and trusted, so a later query copies it without asking
    // the system again.
    CatalogInfo info;
};

namespace {

using win32::FromWide;
using win32::ToHandle;
using win32::Wide;

// The full trust data (size 88) with its signature settings; the MinGW headers end before them.
struct SignatureSettings {
    DWORD cbStruct;
    DWORD dwIndex;
    DWORD dwFlags;
    DWORD cSecondarySigs;
    DWORD dwVerifiedSigIndex;
    void* pCryptoPolicy;
};
struct FullTrustData {
    // Must stay the first member: WinVerifyTrust is given the address of this part and finds the
    // settings pointer directly behind it.
    WINTRUST_DATA data;
    SignatureSettings* pSignatureSettings;
};
// Holds for 64-bit builds: five DWORDs take 20 bytes, 4 bytes of padding align the pointer, and
// its 8 bytes bring the size to 32.
static_assert(sizeof(SignatureSettings) == 32);
// 80 bytes plus one 8-byte pointer make 88. Headers whose WINTRUST_DATA already had the settings
// pointer would stop the build here instead of shifting the layout silently.
static_assert(sizeof(WINTRUST_DATA) == 80 && sizeof(FullTrustData) == 88);
static_assert(offsetof(FullTrustData, pSignatureSettings) == sizeof(WINTRUST_DATA));
constexpr DWORD kVerifySpecific = 0x1;                        // WSS_VERIFY_SPECIFIC
constexpr DWORD kGetSecondarySigCount = 0x2;                  // WSS_GET_SECONDARY_SIG_COUNT
constexpr char kNestedSignature[] = "1.3.6.1.4.1.311.2.4.1";  // szOID_NESTED_SIGNATURE
constexpr uint32_t kSecuritySettings = 0x80092026;  // CRYPT_E_SECURITY_SETTINGS: trust decided by policy
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// No catalog of ours comes near this; a larger one is skipped rather than read whole.
constexpr LONGLONG kMaxCatalogSize = LONGLONG{16} << 20;

// Lets a result be returned and left as the last error in one step, so the two cannot disagree.
uint32_t Finish(uint32_t result) {
    SetLastError(result);
    return result;
}

struct CertificateDeleter {
    void operator()(const CERT_CONTEXT* certificate) const { ::CertFreeCertificateContext(certificate); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateDeleter>;
// Closing with flag 0 drops this reference without forcing: certificate contexts still held
// elsewhere stay usable until they are freed.
struct StoreDeleter {
    void operator()(void* store) const { ::CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreDeleter>;
struct MessageDeleter {
    void operator()(void* message) const { ::CryptMsgClose(message); }
};
using Message = std::unique_ptr<void, MessageDeleter>;
// CRYPT_DECODE_ALLOC_FLAG makes crypt32 allocate with LocalAlloc, so the decoded block has to go
// back through LocalFree, not delete.
struct LocalDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
template <typename T>
using Decoded = std::unique_ptr<T, LocalDeleter>;

// Decodes into a single block that holds the structure and what its pointers refer to, so one free
// ends it all. T must be the structure that `type` stands for, since the cast is unchecked. Null
// when the bytes do not decode.
template <typename T>
Decoded<T> Decode(const char* type, const BYTE* bytes, DWORD size) {
    void* decoded = nullptr;
    DWORD decodedSize = 0;
    if (!::CryptDecodeObjectEx(kEncoding, type, bytes, size, CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded,
                               &decodedSize))
        return nullptr;
    return Decoded<T>(static_cast<T*>(decoded));
}

// The usage must be named in the certificate: one without any usage list would do for everything.
bool NamesCodeSigning(const CERT_CONTEXT* certificate) {
    const CERT_INFO* info = certificate->pCertInfo;
    const CERT_EXTENSION* extension =
        ::CertFindExtension(szOID_ENHANCED_KEY_USAGE, info->cExtension, info->rgExtension);
    // Chain building treats a certificate without this extension as good for any usage, so the
    // refusal has to happen here.
    if (!extension) return false;
    auto usage =
        Decode<CERT_ENHKEY_USAGE>(X509_ENHANCED_KEY_USAGE, extension->Value.pbData, extension->Value.cbData);
    if (!usage) return false;
    for (DWORD k = 0; k < usage->cUsageIdentifier; ++k) {
        if (std::strcmp(usage->rgpszUsageIdentifier[k], szOID_PKIX_KP_CODE_SIGNING) == 0) return true;
    }
    return false;
}

// The chain engine of the checks: the system's (null) unless a test named its own roots.
struct ChainEngine {
    HCERTCHAINENGINE handle = nullptr;
    HCERTSTORE roots = nullptr;
    ~ChainEngine() { Reset(); }
    // The engine goes before the root store it was configured with. Nulling both makes a second
    // Reset harmless and puts the checks back on the system's engine.
    void Reset() {
        if (handle) ::CertFreeCertificateChainEngine(handle);
        if (roots) ::CertCloseStore(roots, 0);
        handle = nullptr;
        roots = nullptr;
    }
};
// Read by CheckSignerChain and replaced by TrustOnlyTheseRootsForTesting without a lock, so roots
// are to be changed while no check runs.
ChainEngine g_engine;
// Tests only: catalog files looked through in place of the system's catalogs.
std::vector<std::u16string> g_testCatalogs;

// Boils a set of status bits down to one result, the order of the tests deciding which is
// reported. A chain that is both expired and under an unknown root gives kTrustUntrustedRoot,
// because that bit is tested first.
uint32_t ChainResult(DWORD status) {
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return kTrustCertSignature;
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return kTrustUntrustedRoot;
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) return kTrustExpired;
    if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return kTrustWrongUsage;
    // Revocation is not checked (no revocation checks are asked for), and Windows itself ignores
    // validity periods that do not nest.
    constexpr DWORD kIgnored = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION |
                               CERT_TRUST_IS_NOT_TIME_NESTED;
    // A bit with no result of its own, such as a partial chain, still fails as kTrustChaining.
    // With just ignored bits set the mask leaves 0, which means trusted.
    return (status & ~kIgnored) ? kTrustChaining : 0;
}

// The signer's chain, built here once more: a trusted root, the code-signing usage along the whole
// chain and validity at `asOf` (null: now). A verdict of the trust provider alone is not enough.
uint32_t CheckSignerChain(const CERT_CONTEXT* certificate, HCERTSTORE extra, const FILETIME* asOf) {
    // Comes first because the usage request below would accept a certificate that lists no usage.
    if (!NamesCodeSigning(certificate)) return kTrustWrongUsage;
    // A writable copy, because the usage list takes non-const string pointers and the macro is a
    // literal.
    char codeSigning[] = szOID_PKIX_KP_CODE_SIGNING;
    LPSTR usages[] = {codeSigning};
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    const CERT_CHAIN_CONTEXT* chain = nullptr;
    FILETIME time{};
    // Copied because the call takes a non-const time pointer.
    if (asOf) time = *asOf;
    // Success here says that a chain was built, not that it is trusted: the verdict is in its
    // TrustStatus. `extra` supplies candidate intermediates and does not make a root trusted.
    if (!::CertGetCertificateChain(g_engine.handle, certificate, asOf ? &time : nullptr, extra, &parameters,
                                   0, nullptr, &chain))
        return kTrustChaining;
    // Worked out before the chain is freed, since the status lives inside it.
    uint32_t result = ChainResult(chain->TrustStatus.dwErrorStatus);
    ::CertFreeCertificateChain(chain);
    return result;
}

// The certificate's simple display name; false when there is none or it holds a NUL, which no name
// anyone could compare does.
bool SimpleDisplayName(const CERT_CONTEXT* certificate, std::u16string& name) {
    // The size counts the terminating NUL.
    DWORD size = ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (size == 0) return false;
    std::vector<wchar_t> buffer(size, L'\0');
    if (::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buffer.data(), size) !=
        size)
        return false;
    // Finds a NUL inside the name: for "AB", NUL, "C" the size is 5 but the length stops at 2, and
    // 2 + 1 is not 5. Without this the name would be cut to "AB" and could match another signer's.
    size_t length = ::wcsnlen(buffer.data(), size);
    if (length + 1 != size) return false;
    name = FromWide(buffer.data(), length);
    return true;
}

// The certificate (issuer and serial number) of the file's signature `index`, read from the file
// itself: 0 is the primary signer, 1.. the nested signatures that the primary signer carries.
bool SignerOfSignature(const PinnedFile& file, uint32_t index, std::vector<BYTE>& signerInfo) {
    DWORD encoding = 0, contentType = 0, formatType = 0;
    HCERTSTORE rawStore = nullptr;
    HCRYPTMSG rawMessage = nullptr;
    if (!::CryptQueryObject(CERT_QUERY_OBJECT_FILE, Wide(file.Path()),
                            CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY, 0,
                            &encoding, &contentType, &formatType, &rawStore, &rawMessage, nullptr))
        return false;
    // Both handles get an owner at once, so the many early returns below release them.
    Store store(rawStore);
    Message message(rawMessage);
    // Asks for the size, then for the data. The result is a CERT_INFO with the signer's issuer and
    // serial number, whose pointers lead into the same buffer, so it is usable only while
    // `signerInfo` keeps its storage.
    auto read = [&signerInfo](HCRYPTMSG from) {
        DWORD size = 0;
        if (!::CryptMsgGetParam(from, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size)) return false;
        signerInfo.assign(size, 0);
        return ::CryptMsgGetParam(from, CMSG_SIGNER_CERT_INFO_PARAM, 0, signerInfo.data(), &size) != FALSE;
    };
    if (index == 0) return read(message.get());
    DWORD size = 0;
    // Fails when the primary signer has no unauthenticated attributes, and so no nested signature
    // either.
    if (!::CryptMsgGetParam(message.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &size)) return false;
    std::vector<BYTE> bytes(size, 0);
    if (!::CryptMsgGetParam(message.get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, bytes.data(), &size))
        return false;
    const auto* attributes = reinterpret_cast<const CRYPT_ATTRIBUTES*>(bytes.data());
    // Counts values across attributes, not attributes, as nested signatures may share one
    // attribute or have one each. If the first matching attribute has one value and the second has
    // two, index 3 is the last of them.
    uint32_t seen = 0;
    for (DWORD a = 0; a < attributes->cAttr; ++a) {
        const CRYPT_ATTRIBUTE& attribute = attributes->rgAttr[a];
        if (std::strcmp(attribute.pszObjId, kNestedSignature) != 0) continue;
        for (DWORD v = 0; v < attribute.cValue; ++v) {
            if (++seen != index) continue;
            // The value is a whole PKCS #7 message of its own, so it is opened as one and fed in a
            // single final update before its signer is read.
            Message nested(::CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
            return nested &&
                   ::CryptMsgUpdate(nested.get(), attribute.rgValue[v].pbData, attribute.rgValue[v].cbData,
                                    TRUE) &&
                   read(nested.get());
        }
    }
    return false;
}

// The signer that the trust provider verified, checked once more on its own: it must be the signer
// of the signature asked for (a provider that ignores the index checks the primary one), and pass
// the chain check.
uint32_t CheckVerifiedSigner(HANDLE state, const PinnedFile& file, uint32_t index, uint32_t verdict,
                             std::u16string& name) {
    // These pointers belong to the provider's state, so this function must run between the verify
    // and the close call of WinVerifyTrust.
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(state);
    CRYPT_PROVIDER_SGNR* signer =
        provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    // Element 0 of the signer's chain is the signing certificate itself.
    CRYPT_PROVIDER_CERT* leaf = signer ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (!leaf || !leaf->pCert) return kTrustNoSignerCert;
    std::vector<BYTE> asked;
    // Compares issuer and serial number, which together identify a certificate. A mismatch means
    // that another signature than the requested one was verified, so its verdict does not count.
    if (!SignerOfSignature(file, index, asked) ||
        !::CertCompareCertificate(kEncoding, reinterpret_cast<CERT_INFO*>(asked.data()),
                                  leaf->pCert->pCertInfo))
        return kTrustNoSignature;
    // The certificates the signature carries, for the intermediates.
    Store extra(::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!extra) return kTrustChaining;
    // The collection just refers to the provider's stores, so it too has to be gone before the
    // state is closed; its owner sees to that on return.
    for (DWORD k = 0; k < provider->chStores; ++k)
        ::CertAddStoreToCollection(extra.get(), provider->pahStores[k], 0, 0);
    // Valid at the time of a time stamp that the provider verified, else now (never at the signing
    // time the signer claims for itself).
    bool stamped = signer->csCounterSigners > 0 && signer->pasCounterSigners &&
                   signer->pasCounterSigners[0].dwError == 0;
    // With a verified stamp, a certificate that has since expired still passes if it was valid
    // when stamped. Without one, the same certificate gives kTrustExpired.
    uint32_t result = CheckSignerChain(leaf->pCert, extra.get(), stamped ? &signer->sftVerifyAsOf : nullptr);
    if (result) return result;
    if (!SimpleDisplayName(leaf->pCert, name)) return kTrustInvalidName;
    // Passes on 0 or kSecuritySettings unchanged: the checks here can turn a good verdict into a
    // failure, never the reverse.
    return verdict;
}

// The catalog file's bytes, read once: what is verified is what lists the hash.
bool ReadCatalog(const wchar_t* path, std::vector<BYTE>& bytes) {
    // Sharing for reading alone keeps others from opening the file for writing while it is read.
    HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    // Rejects an empty file, and the upper limit of 16777216 bytes also keeps the size within the
    // DWORD that ReadFile takes.
    bool ok = ::GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= kMaxCatalogSize;
    if (ok) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        // A short read counts as failure, so a partly filled buffer is not taken for a catalog.
        ok = ::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
             read == bytes.size();
    }
    ::CloseHandle(file);
    return ok;
}

// The digest of an SpcIndirectDataContent (SEQUENCE { data, DigestInfo SEQUENCE { algorithm,
// OCTET STRING } }), taken apart with crypt32's own generic decoders, which every system has.
bool IndirectDataDigest(const CRYPT_ATTR_BLOB& value, std::vector<BYTE>& digest) {
    auto content = Decode<CRYPT_SEQUENCE_OF_ANY>(X509_SEQUENCE_OF_ANY, value.pbData, value.cbData);
    // The count is checked before element 1 is used, here and for the inner sequence. Element 0 is
    // not looked at in either.
    if (!content || content->cValue != 2) return false;
    auto digestInfo = Decode<CRYPT_SEQUENCE_OF_ANY>(X509_SEQUENCE_OF_ANY, content->rgValue[1].pbData,
                                                    content->rgValue[1].cbData);
    if (!digestInfo || digestInfo->cValue != 2) return false;
    auto octets = Decode<CRYPT_DATA_BLOB>(X509_OCTET_STRING, digestInfo->rgValue[1].pbData,
                                          digestInfo->rgValue[1].cbData);
    if (!octets) return false;
    // Copied out, because the decoded block is freed on return.
    digest.assign(octets->pbData, octets->pbData + octets->cbData);
    return true;
}

// Matches on the digest inside each entry's indirect data, not on the entry's own identifier. An
// attribute value that does not decode is passed over and the search goes on.
bool ListsHash(const CTL_INFO& list, const BYTE* hash, DWORD hashSize) {
    for (DWORD e = 0; e < list.cCTLEntry; ++e) {
        const CTL_ENTRY& entry = list.rgCTLEntry[e];
        for (DWORD a = 0; a < entry.cAttribute; ++a) {
            const CRYPT_ATTRIBUTE& attribute = entry.rgAttribute[a];
            if (std::strcmp(attribute.pszObjId, SPC_INDIRECT_DATA_OBJID) != 0) continue;
            for (DWORD v = 0; v < attribute.cValue; ++v) {
                std::vector<BYTE> digest;
                // The sizes are compared first, so memcmp stays within both buffers and a 20-byte
                // hash cannot match the start of a 32-byte digest.
                if (IndirectDataDigest(attribute.rgValue[v], digest) && digest.size() == hashSize &&
                    std::memcmp(digest.data(), hash, hashSize) == 0)
                    return true;
            }
        }
    }
    return false;
}

// A catalog counts only when its own first signer is trusted (as an embedded signer would be, at
// the present time) and its verified content lists the hash.
bool CatalogVouchesFor(const wchar_t* path, const BYTE* hash, DWORD hashSize, std::u16string& signer) {
    std::vector<BYTE> bytes;
    if (!ReadCatalog(path, bytes)) return false;
    Message message(::CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
    if (!message || !::CryptMsgUpdate(message.get(), bytes.data(), static_cast<DWORD>(bytes.size()), TRUE))
        return false;
    char type[64] = {};
    // One byte is held back, so the zeroed array stays terminated. A longer type makes the call
    // fail, which also rejects the catalog.
    DWORD typeSize = sizeof type - 1;
    // A catalog is a signed certificate trust list; a signed message with other content is refused
    // before its signer is examined.
    if (!::CryptMsgGetParam(message.get(), CMSG_INNER_CONTENT_TYPE_PARAM, 0, type, &typeSize) ||
        std::strcmp(type, szOID_CTL) != 0)
        return false;
    DWORD infoSize = 0;
    if (!::CryptMsgGetParam(message.get(), CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &infoSize)) return false;
    std::vector<BYTE> infoBytes(infoSize);
    if (!::CryptMsgGetParam(message.get(), CMSG_SIGNER_CERT_INFO_PARAM, 0, infoBytes.data(), &infoSize))
        return false;
    // Opens the certificates carried in the message as a store, which serves both to find the
    // signer and to supply intermediates.
    Store carried(::CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, message.get()));
    if (!carried) return false;
    Certificate certificate(::CertGetSubjectCertificateFromStore(
        carried.get(), kEncoding, reinterpret_cast<CERT_INFO*>(infoBytes.data())));
    // The signature is checked with the signer's key and then the signer with the chain. The
    // content is read only after both, so an unverified list is not searched.
    if (!certificate ||
        !::CryptMsgControl(message.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, certificate->pCertInfo) ||
        CheckSignerChain(certificate.get(), carried.get(), nullptr) != 0)
        return false;
    DWORD contentSize = 0;
    if (!::CryptMsgGetParam(message.get(), CMSG_CONTENT_PARAM, 0, nullptr, &contentSize)) return false;
    std::vector<BYTE> content(contentSize);
    if (!::CryptMsgGetParam(message.get(), CMSG_CONTENT_PARAM, 0, content.data(), &contentSize)) return false;
    auto list = Decode<CTL_INFO>(PKCS_CTL, content.data(), contentSize);
    // The name is read last, so `signer` is filled only for a trusted catalog that lists the hash.
    // A signer without a usable name makes the catalog not count.
    return list && ListsHash(*list, hash, hashSize) && SimpleDisplayName(certificate.get(), signer);
}

using AcquireContext2 = BOOL(WINAPI*)(HCATADMIN*, const GUID*, PCWSTR, PCCERT_STRONG_SIGN_PARA, DWORD);
using CalcHashFromFileHandle2 = BOOL(WINAPI*)(HCATADMIN, HANDLE, DWORD*, BYTE*, DWORD);

struct ExtendedFunctions {
    AcquireContext2 acquire = nullptr;
    CalcHashFromFileHandle2 calcHash = nullptr;
};

// Looked up in the loaded "Wintrust.dll": absent before Windows 8.
const ExtendedFunctions& Extended() {
    // Looked up once, on the first call, and kept for the life of the process. If the library is
    // not loaded at that moment, both pointers stay null from then on.
    static const ExtendedFunctions functions = [] {
        ExtendedFunctions found;
        if (HMODULE wintrust = ::GetModuleHandleW(L"wintrust.dll")) {
            found.acquire = reinterpret_cast<AcquireContext2>(
                reinterpret_cast<void*>(::GetProcAddress(wintrust, "CryptCATAdminAcquireContext2")));
            found.calcHash = reinterpret_cast<CalcHashFromFileHandle2>(
                reinterpret_cast<void*>(::GetProcAddress(wintrust, "CryptCATAdminCalcHashFromFileHandle2")));
        }
        return found;
    }();
    return functions;
}

// Takes over a freshly acquired handle. When acquiring failed, the system's error is left in place
// for the caller; when the allocation fails, the handle is released here, as nobody else would
// hold it.
CatalogAdmin* Keep(BOOL acquired, HCATADMIN handle) {
    if (!acquired) return nullptr;
    CatalogAdmin* context = new (std::nothrow) CatalogAdmin{handle};
    if (!context) {
        ::CryptCATAdminReleaseContext(handle, 0);
        SetLastError(kErrNotEnoughMemory);
        return nullptr;
    }
    SetLastError(kErrSuccess);
    return context;
}

// The system computes the hash; the file position is put back as it was.
bool CalcHash(const PinnedFile& file, uint32_t& hashSize, uint8_t* hash,
              const std::function<BOOL(HANDLE, DWORD*, BYTE*)>& calculate) {
    if (!file.IsOpen()) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    HANDLE handle = ToHandle(file.Handle());
    LARGE_INTEGER position{};
    LARGE_INTEGER zero{};
    // A move by zero from the current position changes nothing and reports where the file stands.
    // If that cannot be read, nothing is hashed, as the position could not be restored.
    if (!::SetFilePointerEx(handle, zero, &position, FILE_CURRENT)) return false;
    // A null buffer is passed on with size 0, which turns the call into a question for the needed
    // size.
    DWORD size = hash ? hashSize : 0;
    ::SetLastError(ERROR_SUCCESS);
    BOOL ok = calculate(handle, &size, hash);
    // Taken before the file pointer is moved back, since that call may overwrite it. The error was
    // cleared beforehand, so what is read here comes from the calculation.
    DWORD error = ::GetLastError();
    ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
    hashSize = size;
    // The system answers a short buffer with success and the size it needs.
    if (ok && (!hash || error == ERROR_INSUFFICIENT_BUFFER)) {
        SetLastError(kErrInsufficientBuffer);
        return false;
    }
    SetLastError(ok ? kErrSuccess : error);
    return ok != FALSE;
}

}  // namespace

uint32_t VerifyEmbeddedSignature(const PinnedFile& file, EmbeddedSignatureCheck& check) {
    // The outputs are cleared before the first return, so a failure does not leave values from an
    // earlier check.
    check.secondaryCount = 0;
    check.signer.clear();
    if (!file.IsOpen()) return Finish(kTrustFileError);

    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = Wide(file.Path());
    fileInfo.hFile = ToHandle(file.Handle());  // read through the held handle
    SignatureSettings settings{};
    settings.cbStruct = sizeof settings;
    // Index 0 asks for the primary signature, 1 and up for the nested ones, matching
    // SignerOfSignature.
    settings.dwIndex = check.index;
    settings.dwFlags = kVerifySpecific | kGetSecondarySigCount;
    FullTrustData trust{};
    // The size of the extended structure, 88 rather than 80, is what tells the provider that the
    // settings pointer is there.
    trust.data.cbStruct = sizeof trust;
    trust.data.dwUIChoice = WTD_UI_NONE;
    trust.data.fdwRevocationChecks = WTD_REVOKE_NONE;
    trust.data.dwUnionChoice = WTD_CHOICE_FILE;
    trust.data.pFile = &fileInfo;
    trust.data.dwStateAction = WTD_STATEACTION_VERIFY;
    trust.pSignatureSettings = &settings;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // This value in place of a window means that no user is present, so the provider must not ask
    // anyone.
    HWND noUser = static_cast<HWND>(INVALID_HANDLE_VALUE);

    uint32_t result = static_cast<uint32_t>(::WinVerifyTrust(noUser, &action, &trust.data));
    // A decision by policy goes through the signer checks as well, because its signer name is
    // reported too. Other failures keep the provider's result.
    if (result == 0 || result == kSecuritySettings)
        result = CheckVerifiedSigner(trust.data.hWVTStateData, file, check.index, result, check.signer);
    // The count excludes the primary signature: with one secondary, index 1 is the last valid one
    // and index 2 gives kTrustNoSignature, whatever was found before.
    if (check.index > settings.cSecondarySigs) result = kTrustNoSignature;
    check.secondaryCount = settings.cSecondarySigs;
    // The index test can fail after the name was stored, so the name is dropped here for such
    // results.
    if (result != 0 && result != kSecuritySettings) check.signer.clear();

    // Frees the state that the verify call allocated. It runs after failed checks too, and not
    // before CheckVerifiedSigner is done with the state.
    trust.data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(noUser, &action, &trust.data);
    // Set last, because the closing call may change the last error.
    return Finish(result);
}

// Reads the primary signer's name without verifying the signature or the chain, so the name says
// who the file claims as signer and is no verdict. `name` is left as it was on failure.
bool GetEmbeddedSignerName(const PinnedFile& file, std::u16string& name) {
    if (!file.IsOpen()) {
        SetLastError(kErrInvalidHandle);
        return false;
    }
    DWORD encoding = 0, contentType = 0, formatType = 0;
    HCERTSTORE rawStore = nullptr;
    HCRYPTMSG rawMessage = nullptr;
    if (!::CryptQueryObject(CERT_QUERY_OBJECT_FILE, Wide(file.Path()),
                            CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY, 0,
                            &encoding, &contentType, &formatType, &rawStore, &rawMessage, nullptr))
        return false;
    Store store(rawStore);
    Message message(rawMessage);
    DWORD size = 0;
    if (!::CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) return false;
    std::vector<BYTE> bytes(size, 0);
    if (!::CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, bytes.data(), &size)) return false;
    const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(bytes.data());
    // A subject lookup compares just these two fields. They point into `bytes`, which must
    // therefore outlive the search.
    CERT_INFO wanted{};
    wanted.Issuer = signer->Issuer;
    wanted.SerialNumber = signer->SerialNumber;
    Certificate certificate(
        ::CertFindCertificateInStore(store.get(), kEncoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
    std::u16string read;
    if (!certificate || !SimpleDisplayName(certificate.get(), read)) return false;
    name = std::move(read);
    SetLastError(kErrSuccess);
    return true;
}

bool HasExtendedCatalogFunctions() {
    // Both are needed: a context from one is of use only with the hash function of the other.
    return Extended().acquire && Extended().calcHash;
}

CatalogAdmin* CatAdminAcquireContext() {
    HCATADMIN handle = nullptr;
    return Keep(::CryptCATAdminAcquireContext(&handle, nullptr, 0), handle);
}

CatalogAdmin* CatAdminAcquireContext2() {
    // Callers can test HasExtendedCatalogFunctions beforehand; without the function this fails
    // cleanly with kErrProcNotFound.
    if (!Extended().acquire) {
        SetLastError(kErrProcNotFound);
        return nullptr;
    }
    HCATADMIN handle = nullptr;
    // No hash algorithm named: the system's default applies.
    return Keep(Extended().acquire(&handle, nullptr, nullptr, nullptr, 0), handle);
}

void CatAdminReleaseContext(CatalogAdmin* context) {
    if (!context) return;
    ::CryptCATAdminReleaseContext(context->handle, 0);
    delete context;
}

// The older call, which takes no context. CalcHash supplies the size protocol and restores the
// file position.
bool CatAdminCalcHashFromFileHandle(const PinnedFile& file, uint32_t& hashSize, uint8_t* hash) {
    return CalcHash(file, hashSize, hash, [](HANDLE handle, DWORD* size, BYTE* out) {
        return ::CryptCATAdminCalcHashFromFileHandle(handle, size, out, 0);
    });
}

bool CatAdminCalcHashFromFileHandle2(CatalogAdmin* context, const PinnedFile& file, uint32_t& hashSize,
                                     uint8_t* hash) {
    if (!context || !Extended().calcHash) {
        // A null context is reported ahead of the absent function when both apply.
        SetLastError(context ? kErrProcNotFound : kErrInvalidHandle);
        return false;
    }
    return CalcHash(file, hashSize, hash, [context](HANDLE handle, DWORD* size, BYTE* out) {
        return Extended().calcHash(context->handle, handle, size, out, 0);
    });
}

CatalogEntry* CatAdminEnumCatalogFromHash(CatalogAdmin* context, const uint8_t* hash, uint32_t hashSize) {
    if (!context || !hash || hashSize == 0) {
        SetLastError(kErrInvalidParameter);
        return nullptr;
    }
    // The system call takes a non-const hash pointer, so it gets a copy.
    std::vector<BYTE> wanted(hash, hash + hashSize);
    // The first trusted catalog in list order wins, and the system is not asked.
    for (const std::u16string& path : g_testCatalogs) {
        std::u16string signer;
        if (CatalogVouchesFor(Wide(path), wanted.data(), hashSize, signer)) {
            CatalogEntry* entry = new (std::nothrow) CatalogEntry{nullptr, CatalogInfo{path, signer}};
            SetLastError(entry ? kErrSuccess : kErrNotEnoughMemory);
            return entry;
        }
    }
    // With test catalogs set, no match is final: the search does not fall through to the system's
    // catalogs.
    if (!g_testCatalogs.empty()) {
        SetLastError(kErrNotFound);
        return nullptr;
    }
    // Every catalog the system finds for the hash, until one of them is trusted. The enumeration
    // itself lets go of the catalog handed back to it.
    HCATINFO previous = nullptr;
    while (HCATINFO found =
               ::CryptCATAdminEnumCatalogFromHash(context->handle, wanted.data(), hashSize, 0, &previous)) {
        CATALOG_INFO info{};
        info.cbStruct = sizeof info;
        std::u16string signer;
        if (::CryptCATCatalogInfoFromContext(found, &info, 0) &&
            CatalogVouchesFor(info.wszCatalogFile, wanted.data(), hashSize, signer)) {
            // The found handle passes to the entry and is given back in
            // CatAdminReleaseCatalogContext.
            CatalogEntry* entry =
                new (std::nothrow) CatalogEntry{found, CatalogInfo{FromWide(info.wszCatalogFile), signer}};
            if (!entry) {
                ::CryptCATAdminReleaseCatalogContext(context->handle, found, 0);
                SetLastError(kErrNotEnoughMemory);
                return nullptr;
            }
            SetLastError(kErrSuccess);
            return entry;
        }
        // Handing the rejected catalog back to the next call both continues the search after it
        // and releases it, so it must not be released here too.
        previous = found;
    }
    SetLastError(kErrNotFound);
    return nullptr;
}

bool CatCatalogInfoFromContext(CatalogEntry* catalog, CatalogInfo& info) {
    if (!catalog) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    info = catalog->info;
    return true;
}

// The handle is released through the context it came from, so entries have to go before
// CatAdminReleaseContext is called.
void CatAdminReleaseCatalogContext(CatalogAdmin* context, CatalogEntry* catalog) {
    if (!catalog) return;
    if (context && catalog->handle) ::CryptCATAdminReleaseCatalogContext(context->handle, catalog->handle, 0);
    delete catalog;
}

namespace win32 {

bool TrustOnlyTheseRootsForTesting(const std::vector<std::vector<uint8_t>>& roots) {
    if (roots.empty()) {
        g_engine.Reset();
        return true;
    }
    // Store and engine are built completely before g_engine is touched, so a failure leaves the
    // current roots in force.
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store) return false;
    for (const auto& root : roots) {
        if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, root.data(),
                                                static_cast<DWORD>(root.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            ::CertCloseStore(store, 0);
            return false;
        }
    }
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The layout with the exclusive roots but without the later flags, which Wine does not know.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = store;
    HCERTCHAINENGINE engine = nullptr;
    if (!::CertCreateCertificateChainEngine(&config, &engine)) {
        ::CertCloseStore(store, 0);
        return false;
    }
    // The old engine and its store are freed before the new pair is stored; assigning over them
    // would leak both.
    g_engine.Reset();
    g_engine.handle = engine;
    // Kept open beside the engine until the next Reset, which closes it after the engine is freed.
    g_engine.roots = store;
    return true;
}

void UseCatalogsForTesting(const std::vector<std::u16string>& catalogs) {
    g_testCatalogs = catalogs;
}

}  // namespace win32
}  // namespace platform
