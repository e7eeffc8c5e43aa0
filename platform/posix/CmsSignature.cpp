/*
 * Finds a CMS signature appended to a file and judges its signers against a store of trusted
 * roots. ReadAppendedSignature reads the end of the file, has ParseTrailer locate the DER and
 * ParseCms decode it, and hands back the message with the length of the content before it. A
 * SignatureRun then borrows that message and the anchors, so both must outlive it, and Verify
 * settles the certificate before the signature. Digests is the step that reads content, through
 * the feeder, and the signers of a run share its digest chain.
 */
#include "platform/posix/CmsSignature.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/CodeSignature.h"
#include "platform/SystemPaths.h"
#include "platform/Text.h"

namespace platform::posix {
namespace {

uint32_t TrustResultFromChainError(int error) {
    switch (error) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            return kTrustUntrustedRoot;
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return kTrustExpired;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return kTrustCertSignature;
        case X509_V_ERR_INVALID_PURPOSE:
            return kTrustWrongUsage;
        default:
            return kTrustChaining;
    }
}

bool IsAcceptedDigest(const X509_ALGOR* algorithm) {
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    int nid = OBJ_obj2nid(object);
    return nid == NID_sha256 || nid == NID_sha384 || nid == NID_sha512;
}

bool IsCodeSigningCertificate(X509* certificate) {
    uint32_t extensions = X509_get_extension_flags(certificate);
    // The flag must be tested first: for a certificate without the extended key usage extension
    // OpenSSL returns all bits set, and the mask alone would accept it. A certificate that lists
    // only anyExtendedKeyUsage has another bit set and is refused.
    if (!(extensions & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN))
        return false;
    return (X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE) != 0;  // all bits when absent
}

std::atomic<uint64_t> g_contentDigestPasses{0};

bool HasNul(std::u16string_view name) {
    return name.find(u'\0') != std::u16string_view::npos;
}

// Reads exactly size bytes at offset; false on an error or a short file.
bool ReadAt(int fd, uint8_t* buffer, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        // pread leaves the descriptor's own offset alone and may return less than asked, hence the
        // loop. A return of 0 before size bytes are in means the file ended early.
        ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

TrailerState ParseTrailer(const uint8_t* tail, size_t tailSize, uint64_t fileSize, Trailer& trailer) {
    if (fileSize < kMagicSize || tailSize < kMagicSize) return TrailerState::Absent;
    // The magic alone separates Absent from Malformed: without it the file counts as unsigned,
    // with it a defect further on is an error. A 30-byte file that ends in the 28-byte magic has
    // no room for the 40-byte trailer and is Malformed.
    if (std::memcmp(tail + tailSize - kMagicSize, kSignatureMagic, kMagicSize) != 0)
        return TrailerState::Absent;
    if (fileSize < kTrailerSize || tailSize < kTrailerSize) return TrailerState::Malformed;
    const uint8_t* header = tail + tailSize - kTrailerSize;
    for (size_t k = 0; k < 8; ++k) {
        uint8_t expected = k == 2 ? kIdTypePkcs7 : 0;
        if (header[k] != expected) return TrailerState::Malformed;
    }
    // Widened before the shift, because a byte promoted to int could overflow at << 24. Bytes 00
    // 00 01 00 give 256; in a 1000-byte file the content is then 1000 - 40 - 256 = 704 bytes long,
    // with the DER at offset 704.
    uint32_t length =
        uint32_t(header[8]) << 24 | uint32_t(header[9]) << 16 | uint32_t(header[10]) << 8 | header[11];
    if (length == 0 || length > kMaxSignatureSize || length > fileSize - kTrailerSize)
        return TrailerState::Malformed;
    trailer.cmsLength = length;
    trailer.contentLength = fileSize - kTrailerSize - length;
    return TrailerState::Present;
}

// Inverse of ParseTrailer, which demands the zero bytes cleared here and refuses a length of 0 or
// above kMaxSignatureSize, so the caller keeps cmsLength in that range.
void BuildTrailer(uint32_t cmsLength, uint8_t (&out)[kTrailerSize]) {
    std::memset(out, 0, kHeaderSize);
    out[2] = kIdTypePkcs7;
    out[8] = static_cast<uint8_t>(cmsLength >> 24);
    out[9] = static_cast<uint8_t>(cmsLength >> 16);
    out[10] = static_cast<uint8_t>(cmsLength >> 8);
    out[11] = static_cast<uint8_t>(cmsLength);
    std::memcpy(out + kHeaderSize, kSignatureMagic, kMagicSize);
}

CmsPtr ParseCms(const uint8_t* der, size_t size) {
    if (!der || size == 0 || size > static_cast<size_t>(LONG_MAX)) return nullptr;
    const unsigned char* cursor = der;
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(size)));
    ERR_clear_error();
    // d2i moves cursor past what it consumed, so a cursor short of the end shows extra bytes after
    // the structure, and those are refused.
    if (!cms || cursor != der + size) return nullptr;
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return nullptr;
    return cms;
}

std::u16string SimpleDisplayName(X509* certificate) {
    X509_NAME* subject = certificate ? X509_get_subject_name(certificate) : nullptr;
    if (!subject) return {};
    for (int nid :
         {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        int position = X509_NAME_get_index_by_NID(subject, nid, -1);
        if (position < 0) continue;
        unsigned char* utf8 = nullptr;
        int length =
            ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, position)));
        if (length < 0) {
            ERR_clear_error();
            continue;
        }
        // Built with an explicit length: a view made from the bare pointer would end at an inner
        // NUL and hide it from the HasNul check.
        std::u16string name =
            Utf8ToUtf16(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)));
        OPENSSL_free(utf8);
        if (!name.empty()) return name;
    }
    // An e-mail address may also stand in the alternative names.
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    std::u16string email;
    for (int k = 0; names && k < sk_GENERAL_NAME_num(names) && email.empty(); ++k) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, k);
        if (entry->type == GEN_EMAIL) {
            const ASN1_IA5STRING* text = entry->d.rfc822Name;
            email = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                                 static_cast<size_t>(ASN1_STRING_length(text))));
        }
    }
    GENERAL_NAMES_free(names);
    ERR_clear_error();
    return email;
}

uint32_t ReadAppendedSignature(int fd, AppendedSignature& signature) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size < 0) return kTrustFileError;
    uint64_t size = static_cast<uint64_t>(info.st_size);
    uint8_t tail[kTrailerSize];
    size_t tailSize = size < kTrailerSize ? static_cast<size_t>(size) : kTrailerSize;
    if (!ReadAt(fd, tail, tailSize, size - tailSize)) return kTrustFileError;
    Trailer trailer;
    switch (ParseTrailer(tail, tailSize, size, trailer)) {
        case TrailerState::Absent:
            return kTrustNoSignature;
        case TrailerState::Malformed:
            return kTrustBadMessage;
        case TrailerState::Present:
            break;
    }
    std::vector<uint8_t> der(trailer.cmsLength);
    if (!ReadAt(fd, der.data(), der.size(), trailer.contentLength)) return kTrustFileError;
    signature.cms = ParseCms(der.data(), der.size());
    // The message must be detached: one with content of its own would not be speaking of the
    // file's bytes.
    if (!signature.cms || CMS_is_detached(signature.cms.get()) != 1 ||
        SignerCount(signature.cms.get()) > kMaxSigners)
        return kTrustBadMessage;
    signature.contentLength = trailer.contentLength;
    return 0;
}

bool FeedFileContent(int fd, uint64_t length, BIO* sink) {
    std::vector<uint8_t> buffer(64 * 1024);
    for (uint64_t offset = 0; offset < length;) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
        if (!ReadAt(fd, buffer.data(), chunk, offset)) return false;
        if (BIO_write(sink, buffer.data(), static_cast<int>(chunk)) != static_cast<int>(chunk)) return false;
        offset += chunk;
    }
    return true;
}

StorePtr LoadTrustAnchors() {
    StorePtr store(X509_STORE_new());
    if (!store) return nullptr;
    // Usage is checked by the verifier itself (code signing), not by a purpose of the store.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    std::string path = TrustedRootsPath();
    struct stat info {};
    // A failed load is not reported: a store without anchors makes each chain check fail, so
    // missing roots lead to refusal.
    if (::stat(path.c_str(), &info) == 0) X509_STORE_load_file(store.get(), path.c_str());
    ERR_clear_error();
    return store;
}

// A null message has a SignerCount of 0 and leaves both vectors empty. results_ takes its size
// from certificates_, which has to stay declared before it.
SignatureRun::SignatureRun(CMS_ContentInfo* cms, X509_STORE* anchors, ContentFeeder feed,
                           ContentStateSource sha256State)
    : cms_(cms),
      anchors_(anchors),
      feed_(std::move(feed)),
      sha256State_(std::move(sha256State)),
      certificates_(static_cast<size_t>(SignerCount(cms)), kPending),
      results_(certificates_.size(), kPending) {}

uint32_t SignatureRun::Verify(int index, std::u16string* name) {
    if (!cms_ || !anchors_) return kTrustBadMessage;
    if (index < 0 || static_cast<size_t>(index) >= results_.size()) return kTrustNoSignature;
    uint32_t& result = results_[static_cast<size_t>(index)];
    if (result == kPending) {
        result = CertificateResult(index);
        if (result == 0) result = SignatureResult(index);
        ERR_clear_error();
    }
    // Outside the cached branch, so a repeated call fills name too. Failures are cached like
    // successes, and leave name untouched.
    if (result == 0 && name) *name = SimpleDisplayName(SignerCertificate(cms_, index));
    return result;
}

// Cached apart from results_ because Digests asks for the certificate result of the other signers,
// perhaps before Verify is called for them.
uint32_t SignatureRun::CertificateResult(int index) {
    uint32_t& result = certificates_[static_cast<size_t>(index)];
    if (result != kPending) return result;
    result = [&] {
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms_), index);
        X509* certificate = SignerCertificate(cms_, index);
        if (!certificate) return kTrustNoSignerCert;
        X509_ALGOR* digest = nullptr;
        CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, nullptr);
        if (!digest || !IsAcceptedDigest(digest)) return kTrustBadAlgorithm;
        // A chain to an anchor, and meant for signing code.
        X509StackPtr untrusted(CMS_get1_certs(cms_));
        // The message's own certificates may bridge the way to an anchor but do not count as
        // anchors. The context borrows the stack, so untrusted is declared first and freed last.
        std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>> context(
            X509_STORE_CTX_new());
        if (!context || !X509_STORE_CTX_init(context.get(), anchors_, certificate, untrusted.get()))
            return kTrustChaining;
        if (X509_verify_cert(context.get()) != 1)
            return TrustResultFromChainError(X509_STORE_CTX_get_error(context.get()));
        if (!IsCodeSigningCertificate(certificate)) return kTrustWrongUsage;
        // A name cut at its NUL by a reader of C strings would pass for another signer.
        if (HasNul(SimpleDisplayName(certificate))) return kTrustInvalidName;
        return 0u;
    }();
    ERR_clear_error();
    return result;
}

// CertificateResult must have passed first: it attaches the signer's certificate, whose public key
// is used here. The signed attributes are checked before Digests, so a forged signature over them
// is refused without this signer causing a read of the content.
uint32_t SignatureRun::SignatureResult(int index) {
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms_), index);
    // The signature: over the signed attributes (which carry the content's digest) when there are
    // any, else directly over the content.
    if (CMS_signed_get_attr_count(signer) > 0 && CMS_SignerInfo_verify(signer) != 1) return kTrustBadDigest;
    BIO* digests = Digests();
    if (!digests) return feedResult_;
    // OpenSSL picks the filter in the chain that matches the signer's digest and finishes a copy
    // of its state, so the same chain serves the next signer.
    if (CMS_SignerInfo_verify_content(signer, digests) != 1) return kTrustBadDigest;
    return 0;
}

BIO* SignatureRun::Digests() {
    if (feedResult_ != kPending) return digests_.get();
    // Assumed failed until the end, so an early return leaves a reason and a later call does not
    // try again.
    feedResult_ = kTrustBadMessage;
    // One digest per accepted algorithm that a signer with a sound certificate uses.
    std::vector<int> algorithms;
    for (int k = 0; k < static_cast<int>(certificates_.size()); ++k) {
        // A certificate that passed also has an accepted digest, so digest is not null below.
        // Signers using SHA-256, SHA-512 and SHA-256 yield two entries.
        if (CertificateResult(k) != 0) continue;
        X509_ALGOR* digest = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms_), k), nullptr, nullptr,
                                 &digest, nullptr);
        const ASN1_OBJECT* object = nullptr;
        X509_ALGOR_get0(&object, nullptr, nullptr, digest);
        int nid = OBJ_obj2nid(object);
        if (std::find(algorithms.begin(), algorithms.end(), nid) == algorithms.end())
            algorithms.push_back(nid);
    }
    auto digestBio = [](int nid) {
        BioPtr md(BIO_new(BIO_f_md()));
        if (md && BIO_set_md(md.get(), EVP_get_digestbynid(nid)) != 1) md.reset();
        return md;
    };
    // SHA-256 already made by a pass over the file: its state goes in as it stands, fed nothing more.
    BioPtr ready;
    auto sha256 = std::find(algorithms.begin(), algorithms.end(), NID_sha256);
    if (sha256 != algorithms.end() && sha256State_) {
        EVP_MD_CTX* context = nullptr;
        const EVP_MD_CTX* state = sha256State_();
        // The state is copied into a filter of this run, so the source keeps its own. If a step
        // fails, SHA-256 stays in algorithms and is hashed from the content.
        if (state && (ready = digestBio(NID_sha256)) && BIO_get_md_ctx(ready.get(), &context) == 1 &&
            EVP_MD_CTX_copy_ex(context, state) == 1) {
            algorithms.erase(sha256);
        } else {
            ready.reset();
            ERR_clear_error();
        }
    }
    BioPtr chain(BIO_new(BIO_s_null()));
    if (!chain) return nullptr;
    for (int nid : algorithms) {
        BioPtr md = digestBio(nid);
        if (!md) return nullptr;
        // BIO_push returns its first argument, the new head, with the old chain behind it: SHA-256
        // then SHA-512 gives SHA-512, SHA-256, null sink. Both pointers are released first, so
        // nothing is freed twice.
        chain.reset(BIO_push(md.release(), chain.release()));
    }
    // Empty when the ready state covers the one digest needed; the content is then neither read
    // nor counted here.
    if (!algorithms.empty()) {
        NoteContentDigestPass();
        if (!feed_(chain.get())) {
            feedResult_ = kTrustFileError;
            return nullptr;
        }
    }
    // Joined only after the feed: pushed earlier, the finished state would take the content a
    // second time.
    if (ready) chain.reset(BIO_push(ready.release(), chain.release()));
    digests_ = std::move(chain);
    feedResult_ = 0;
    return digests_.get();
}

uint64_t ContentDigestPasses() {
    return g_contentDigestPasses.load(std::memory_order_relaxed);
}

void NoteContentDigestPass() {
    g_contentDigestPasses.fetch_add(1, std::memory_order_relaxed);
}

// Passes no SHA-256 state, so feed supplies the content when it is needed. Results and digests end
// with this call; a shared SignatureRun keeps them for further signers.
uint32_t VerifySigner(CMS_ContentInfo* cms, int index, X509_STORE* anchors, const ContentFeeder& feed,
                      std::u16string* name) {
    SignatureRun run(cms, anchors, feed);
    return run.Verify(index, name);
}

int SignerCount(CMS_ContentInfo* cms) {
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) return 0;
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    return signers ? sk_CMS_SignerInfo_num(signers) : 0;
}

X509* SignerCertificate(CMS_ContentInfo* cms, int index) {
    if (index < 0 || index >= SignerCount(cms)) return nullptr;
    // Must come before the query, which only reports a certificate already attached to the signer.
    // A signer with no match in the message shows up as null below, so the return value is not
    // needed.
    CMS_set1_signers_certs(cms, nullptr, 0);
    ERR_clear_error();
    X509* certificate = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), index), nullptr, &certificate,
                             nullptr, nullptr);
    return certificate;
}

// Compares the first token of each line; what follows it on the line is ignored. hash must point
// to 32 bytes.
bool CatalogListsHash(const uint8_t* content, size_t size, const uint8_t* hash) {
    static const char kHex[] = "0123456789abcdef";
    size_t position = 0;
    while (position < size) {
        size_t end = position;
        while (end < size && content[end] != '\n') ++end;
        size_t start = position;
        while (start < end && (content[start] == ' ' || content[start] == '\t')) ++start;
        size_t token = start;
        while (token < end && content[token] != ' ' && content[token] != '\t' && content[token] != '\r')
            ++token;
        if (token - start == 64) {
            bool same = true;
            for (size_t k = 0; k < 32 && same; ++k) {
                // Case does not matter on the catalog's side: the byte 0xA7 matches a7 and A7, as
                // kHex[10] is 'a' and kHex[7] is '7'.
                char high = static_cast<char>(std::tolower(content[start + 2 * k]));
                char low = static_cast<char>(std::tolower(content[start + 2 * k + 1]));
                same = high == kHex[hash[k] >> 4] && low == kHex[hash[k] & 15];
            }
            if (same) return true;
        }
        position = end + 1;
    }
    return false;
}

}  // namespace platform::posix
