// The appended-signature layout and the CMS checks shared by the verifier, the signing tools and
// the fuzz target.
#pragma once

#include <openssl/cms.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::posix {

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
    void operator()(T* p) const { Free(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
struct X509StackDeleter {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

// The trailer: a 12-byte header (algo 0, hash 0, id_type 2, signer_len 0, key_id_len 0, 3 zero
// bytes, big-endian sig_len), then the magic text.
inline constexpr char kSignatureMagic[] = "~Module signature appended~\n";
inline constexpr size_t kMagicSize = sizeof kSignatureMagic - 1;
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kTrailerSize = kHeaderSize + kMagicSize;
inline constexpr uint8_t kIdTypePkcs7 = 2;
// No real signature comes near this; a larger length is taken for a lie.
inline constexpr uint32_t kMaxSignatureSize = 1u << 20;
// Each signer may be checked over the whole content: more than this many is taken for an attack.
inline constexpr int kMaxSigners = 16;
// Catalogs are read whole; a larger one is skipped.
inline constexpr uint64_t kMaxCatalogSize = 16u << 20;

enum class TrailerState { Absent, Malformed, Present };

struct Trailer {
    uint64_t contentLength = 0;
    uint32_t cmsLength = 0;
};

// tail: the last min(fileSize, kTrailerSize) bytes of a file of fileSize bytes.
TrailerState ParseTrailer(const uint8_t* tail, size_t tailSize, uint64_t fileSize, Trailer& trailer);
// The header and magic that follow a DER signature of cmsLength bytes.
void BuildTrailer(uint32_t cmsLength, uint8_t (&out)[kTrailerSize]);

// One ContentInfo that uses exactly size bytes, else null.
CmsPtr ParseCms(const uint8_t* der, size_t size);

// commonName, else organizationalUnitName, organizationName, e-mail address; "" when none.
std::u16string SimpleDisplayName(X509* certificate);

// A file's appended signature, read through its descriptor.
struct AppendedSignature {
    uint64_t contentLength = 0;
    CmsPtr cms;
};
// 0, or kTrustNoSignature (no trailer), kTrustBadMessage (a malformed trailer or DER),
// kTrustFileError (unreadable).
uint32_t ReadAppendedSignature(int fd, AppendedSignature& signature);

// Writes bytes [0, length) of the file into sink. False when they cannot all be read or written.
bool FeedFileContent(int fd, uint64_t length, BIO* sink);

// The certificates of platform::TrustedRootsPath() (an empty store when it cannot be read).
StorePtr LoadTrustAnchors();

using ContentFeeder = std::function<bool(BIO* sink)>;
// The SHA-256 state after exactly the content, when a pass over the file already made it; null
// otherwise (the content is then fed).
using ContentStateSource = std::function<const EVP_MD_CTX*()>;

// One run of checks over the signers of one SignedData. A signer's certificate is checked first
// (present, an accepted digest, a chain to the anchors, code-signing usage, a display name without
// NUL); only then its signature. The content is hashed at most once per run, and only when a
// signer that passed the certificate checks needs it, for the digests of all such signers at once;
// a SHA-256 state the source hands over (asked at that moment too) stands for hashing with SHA-256.
class SignatureRun {
public:
    SignatureRun(CMS_ContentInfo* cms, X509_STORE* anchors, ContentFeeder feed,
                 ContentStateSource sha256State = {});
    SignatureRun(const SignatureRun&) = delete;
    SignatureRun& operator=(const SignatureRun&) = delete;

    // 0 or the trust result of signer `index`; on 0, *name (when given) receives its display name.
    [[nodiscard]] uint32_t Verify(int index, std::u16string* name);

private:
    static constexpr uint32_t kPending = 1;  // never a trust result
    uint32_t CertificateResult(int index);
    uint32_t SignatureResult(int index);
    // The digest chain over the content, built and fed on first use; null when that failed
    // (feedResult_ then says why).
    BIO* Digests();

    CMS_ContentInfo* cms_;
    X509_STORE* anchors_;
    ContentFeeder feed_;
    ContentStateSource sha256State_;
    std::vector<uint32_t> certificates_;  // per signer: kPending, or the result of its certificate checks
    std::vector<uint32_t> results_;       // per signer: kPending, or its whole result
    BioPtr digests_;                      // set only once the content was fed whole
    uint32_t feedResult_ = kPending;      // kPending until the content is fed, then 0 or why it failed
};

// How many passes hashed a file's bytes or a signature's content, over the whole process (a test
// hook); each pass counts itself with NoteContentDigestPass.
uint64_t ContentDigestPasses();
void NoteContentDigestPass();

// Checks signer `index` of a SignedData in a run of its own (see SignatureRun).
uint32_t VerifySigner(CMS_ContentInfo* cms, int index, X509_STORE* anchors, const ContentFeeder& feed,
                      std::u16string* name);

// The number of signers of a SignedData (0 for anything else).
int SignerCount(CMS_ContentInfo* cms);
// The certificate of signer `index` from the message's own certificates, or null (not owned).
X509* SignerCertificate(CMS_ContentInfo* cms, int index);

// Whether catalog content lists the 32-byte hash.
bool CatalogListsHash(const uint8_t* content, size_t size, const uint8_t* hash);

}  // namespace platform::posix
