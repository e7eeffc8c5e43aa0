// The maker's signature in the form each system checks: Authenticode on Windows, as every Windows
// file of the deployment carries; elsewhere the appended layout and the same signer rules as the
// launcher's own check of a library (the stand-in links nothing of the launcher, so it reads the
// format itself with OpenSSL).
#include "maker/libs/RuRoruve64/EngineSignature.h"

namespace tidewell {
namespace {

constexpr char kMakerSigner[] = "Zorvik Labs, Inc.";

}  // namespace
}  // namespace tidewell

#ifdef _WIN32

#include "maker/libs/StandinAuthenticode.h"

namespace tidewell {

bool HasMakerSignature(const std::string& path) {
    return standin::HasAuthenticodeSigner(path, kMakerSigner);
}

}  // namespace tidewell

#else

#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tidewell {
namespace {

constexpr char kMagic[] = "~Module signature appended~\n";
constexpr size_t kMagicSize = sizeof kMagic - 1;
constexpr size_t kHeaderSize = 12;
constexpr size_t kTrailerSize = kHeaderSize + kMagicSize;
constexpr uint8_t kIdTypePkcs7 = 2;
// No real signature comes near this; a larger length is taken for a lie.
constexpr uint32_t kMaxSignatureSize = 1u << 20;
// Every signer may cost a pass over the content: more than this many is an attack.
constexpr int kMaxSigners = 16;

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free> >;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free> >;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free> >;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all> >;
struct CertificatesDeleter {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using CertificatesPtr = std::unique_ptr<STACK_OF(X509), CertificatesDeleter>;

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {}
    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // The size of a regular file, else nothing.
    bool Size(uint64_t& size) const {
        struct stat info {};
        if (fd_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return false;
        size = static_cast<uint64_t>(info.st_size);
        return true;
    }
    bool ReadAt(unsigned char* buffer, size_t size, uint64_t offset) const {
        for (size_t done = 0; done < size;) {
            ssize_t got = ::pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }
    bool Feed(uint64_t length, BIO* sink) const {
        std::vector<unsigned char> buffer(64 * 1024);
        for (uint64_t offset = 0; offset < length;) {
            size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
            if (!ReadAt(buffer.data(), chunk, offset)) return false;
            if (BIO_write(sink, buffer.data(), static_cast<int>(chunk)) != static_cast<int>(chunk))
                return false;
            offset += chunk;
        }
        return true;
    }

private:
    int fd_;
};

std::string TrustAnchorsPath() {
    const char* root = std::getenv("SKYVANE_SYSTEM_ROOT");
    std::string path = root ? root : "";
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path + "/etc/skyvane/trusted-roots.pem";
}

// The signature's DER and the length of the content before it; false unless the trailer is exact
// and the DER uses exactly its length.
bool ReadSignature(const ReadOnlyFile& file, CmsPtr& cms, uint64_t& contentLength) {
    uint64_t size = 0;
    unsigned char tail[kTrailerSize];
    if (!file.Size(size) || size < kTrailerSize || !file.ReadAt(tail, kTrailerSize, size - kTrailerSize))
        return false;
    if (std::memcmp(tail + kHeaderSize, kMagic, kMagicSize) != 0) return false;
    for (size_t k = 0; k < 8; ++k)
        if (tail[k] != (k == 2 ? kIdTypePkcs7 : 0)) return false;
    const uint32_t length =
        uint32_t(tail[8]) << 24 | uint32_t(tail[9]) << 16 | uint32_t(tail[10]) << 8 | tail[11];
    if (length == 0 || length > kMaxSignatureSize || length > size - kTrailerSize) return false;
    contentLength = size - kTrailerSize - length;
    std::vector<unsigned char> der(length);
    if (!file.ReadAt(der.data(), der.size(), contentLength)) return false;
    const unsigned char* cursor = der.data();
    cms.reset(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
    return cms && cursor == der.data() + der.size() &&
           OBJ_obj2nid(CMS_get0_type(cms.get())) == NID_pkcs7_signed && CMS_is_detached(cms.get()) == 1;
}

// commonName, else organizationalUnitName, organizationName, e-mail address: the name the launcher
// compares.
std::string DisplayName(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    for (int nid :
         {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        int position = subject ? X509_NAME_get_index_by_NID(subject, nid, -1) : -1;
        if (position < 0) continue;
        unsigned char* utf8 = nullptr;
        int length =
            ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, position)));
        if (length < 0) continue;
        std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
        OPENSSL_free(utf8);
        if (!name.empty()) return name;
    }
    return {};
}

int DigestNid(CMS_SignerInfo* signer) {
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, nullptr);
    const ASN1_OBJECT* object = nullptr;
    if (digest) X509_ALGOR_get0(&object, nullptr, nullptr, digest);
    return object ? OBJ_obj2nid(object) : NID_undef;
}

// The signer's certificate is the maker's code-signing certificate under the trust anchors.
bool IsMakerCertificate(CMS_SignerInfo* signer, X509_STORE* anchors, STACK_OF(X509) * carried) {
    const int nid = DigestNid(signer);
    if (nid != NID_sha256 && nid != NID_sha384 && nid != NID_sha512) return false;
    X509* certificate = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, &certificate, nullptr, nullptr);
    if (!certificate || DisplayName(certificate) != kMakerSigner) return false;
    if (!(X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) ||
        !(X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) ||
        !(X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE))  // all bits when absent
        return false;
    StoreContextPtr context(X509_STORE_CTX_new());
    return context && X509_STORE_CTX_init(context.get(), anchors, certificate, carried) == 1 &&
           X509_verify_cert(context.get()) == 1;
}

bool Verify(const std::string& path) {
    ReadOnlyFile file(path);
    CmsPtr cms;
    uint64_t contentLength = 0;
    if (!ReadSignature(file, cms, contentLength)) return false;
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    const int count = signers ? sk_CMS_SignerInfo_num(signers) : 0;
    if (count < 1 || count > kMaxSigners) return false;

    StorePtr anchors(X509_STORE_new());
    if (!anchors) return false;
    // Usage is checked above (code signing), not by a purpose of the store.
    X509_STORE_set_purpose(anchors.get(), X509_PURPOSE_ANY);
    if (X509_STORE_load_file(anchors.get(), TrustAnchorsPath().c_str()) != 1) return false;

    // The primary signer, else a secondary one, as the launcher's library check takes them; the
    // content is hashed once, only for signers whose certificate is the maker's.
    CMS_set1_signers_certs(cms.get(), nullptr, 0);
    CertificatesPtr carried(CMS_get1_certs(cms.get()));
    std::vector<CMS_SignerInfo*> candidates;
    BioPtr digests(BIO_new(BIO_s_null()));
    if (!digests) return false;
    std::vector<int> nids;
    for (int k = 0; k < count; ++k) {
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, k);
        if (!IsMakerCertificate(signer, anchors.get(), carried.get())) continue;
        candidates.push_back(signer);
        const int nid = DigestNid(signer);
        if (std::find(nids.begin(), nids.end(), nid) != nids.end()) continue;
        nids.push_back(nid);
        BioPtr md(BIO_new(BIO_f_md()));
        if (!md || BIO_set_md(md.get(), EVP_get_digestbynid(nid)) != 1) return false;
        digests.reset(BIO_push(md.release(), digests.release()));
    }
    if (candidates.empty() || !file.Feed(contentLength, digests.get())) return false;
    for (CMS_SignerInfo* signer : candidates) {
        // Over the signed attributes (which carry the content's digest) when there are any, else
        // directly over the content.
        if (CMS_signed_get_attr_count(signer) > 0 && CMS_SignerInfo_verify(signer) != 1) continue;
        if (CMS_SignerInfo_verify_content(signer, digests.get()) == 1) return true;
    }
    return false;
}

}  // namespace

bool HasMakerSignature(const std::string& path) {
    const bool signedByMaker = Verify(path);
    ERR_clear_error();
    return signedByMaker;
}

}  // namespace tidewell

#endif  // _WIN32
