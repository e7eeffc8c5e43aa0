/*
 * Signs a file by appending a DER-encoded CMS message and a fixed-size trailer to its content,
 * adds signers to such a file, writes signed catalogs of SHA-256 digests, and reports on the
 * signers found. The signing entry points load the key and certificates first, then read their
 * input whole. SplitSigned finds where the content ends, a CMS message is built or extended,
 * Encode turns it into bytes and WriteSigned replaces the file. A catalog differs: it is bare DER
 * with its listing inside and no trailer. Failures return false with a message in error.
 */
#include "platform/Signing.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/AtomicFile.h"
#include "platform/posix/CmsSignature.h"

namespace platform::signing {
namespace {

using namespace platform::posix;

// Call this right after the failure: it takes the newest queued error and then empties the queue,
// so an old entry cannot be reported for a later, unrelated failure.
std::string OpenSslMessage() {
    unsigned long code = ERR_peek_last_error();
    char text[256] = "unknown error";
    if (code) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Signed files are read whole; anything larger than this is not a program or library to sign.
constexpr size_t kMaxSignedFileSize = size_t{4} << 30;

bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    int systemError = 0;
    if (ReadWholeFile(path, kMaxSignedFileSize, bytes, &systemError)) return true;
    error = path + ": " +
            (systemError == EINVAL ? std::string("not a regular file") : std::strerror(systemError));
    return false;
}

// Replaces path with the pieces, atomically; an existing file keeps its mode and owner.
bool WriteAtomically(const std::string& path, std::initializer_list<std::pair<const uint8_t*, size_t>> pieces,
                     std::string& error) {
    AtomicFileWriter writer;
    FileReplaceOptions options;
    options.keepExistingModeAndOwner = true;
    bool ok = writer.Open(path, options);
    // Once a step fails, the remaining pieces are skipped and Commit is not reached, so the
    // existing file is not replaced by a partial one.
    for (const auto& piece : pieces) ok = ok && writer.Write(piece.first, piece.second);
    if (ok && writer.Commit()) return true;
    error = path + ": cannot be written: " + std::strerror(writer.SystemError());
    return false;
}

struct Signer {
    PkeyPtr key;
    X509Ptr certificate;
    X509StackPtr extra{sk_X509_new_null()};
};

// With no callback OpenSSL would prompt on the terminal for an encrypted key. Returning -1 makes
// the load fail instead, and LoadSigner reports it.
int RefusePassphrase(char*, int, int, void*) {
    return -1;
}

bool LoadSigner(const SignerFiles& files, Signer& signer, std::string& error) {
    BioPtr keyFile(BIO_new_file(files.keyPath.c_str(), "r"));
    if (keyFile) signer.key.reset(PEM_read_bio_PrivateKey(keyFile.get(), nullptr, RefusePassphrase, nullptr));
    if (!signer.key) {
        error = files.keyPath + ": no unencrypted PEM private key: " + OpenSslMessage();
        return false;
    }
    BioPtr chainFile(BIO_new_file(files.chainPath.c_str(), "r"));
    // The loop ends when no further certificate can be read. Reaching the end of the file also
    // queues an OpenSSL error, which is why the queue is cleared after it.
    while (chainFile) {
        X509* certificate = PEM_read_bio_X509(chainFile.get(), nullptr, nullptr, nullptr);
        if (!certificate) break;
        // Order in the chain file matters: the first certificate is the signer's own, and those
        // after it only go along in the message.
        if (!signer.certificate) {
            signer.certificate.reset(certificate);
        } else {
            sk_X509_push(signer.extra.get(), certificate);
        }
    }
    ERR_clear_error();
    if (!signer.certificate) {
        error = files.chainPath + ": no PEM certificate";
        return false;
    }
    // A chain file that starts with some other certificate is caught here, before a signature is
    // made that its certificate could not verify.
    if (X509_check_private_key(signer.certificate.get(), signer.key.get()) != 1) {
        ERR_clear_error();
        error = files.chainPath + ": the first certificate does not belong to " + files.keyPath;
        return false;
    }
    return true;
}

// Compares whole certificates, not just names. The list is null when the message holds no
// certificates, which counts as not carried.
bool Carries(CMS_ContentInfo* cms, X509* certificate) {
    X509StackPtr present(CMS_get1_certs(cms));
    for (int j = 0; present && j < sk_X509_num(present.get()); ++j) {
        if (X509_cmp(sk_X509_value(present.get(), j), certificate) == 0) return true;
    }
    return false;
}

// Certificates already in the message are skipped, so signers sharing a chain do not store it
// twice. A failed addition does not stop the signing; its error is dropped from the queue.
void AddChain(CMS_ContentInfo* cms, const Signer& signer) {
    for (int k = 0; k < sk_X509_num(signer.extra.get()); ++k) {
        X509* certificate = sk_X509_value(signer.extra.get(), k);
        if (!Carries(cms, certificate)) CMS_add1_cert(cms, certificate);
    }
    ERR_clear_error();
}

// A new SignedData by one signer over the content: detached for a file, embedded for a catalog.
CmsPtr SignContent(const std::vector<uint8_t>& content, size_t length, const Signer& signer, bool detached,
                   std::string& error) {
    // An empty vector may have a null data pointer, which BIO_new_mem_buf rejects, so empty
    // content points at this byte with length 0.
    static const uint8_t kNothing = 0;
    // CMS_PARTIAL holds back the signature until CMS_final, leaving room to add the signer and
    // chain first. CMS_BINARY keeps line ends from being translated, so the bytes hashed are the
    // bytes in the file.
    unsigned int flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP | (detached ? CMS_DETACHED : 0u);
    BioPtr input(BIO_new_mem_buf(length ? content.data() : &kNothing, static_cast<int>(length)));
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    if (!input || !cms ||
        !CMS_add1_signer(cms.get(), signer.certificate.get(), signer.key.get(), EVP_sha256(), flags)) {
        error = "cannot sign: " + OpenSslMessage();
        return nullptr;
    }
    AddChain(cms.get(), signer);
    // Here the input is hashed and the signature made; until this call the message is unfinished
    // and must not be encoded.
    if (CMS_final(cms.get(), input.get(), nullptr, flags) != 1) {
        error = "cannot sign: " + OpenSslMessage();
        return nullptr;
    }
    return cms;
}

bool Encode(CMS_ContentInfo* cms, std::vector<uint8_t>& der, std::string& error) {
    int length = i2d_CMS_ContentInfo(cms, nullptr);
    // This looser limit leaves room for a catalog's embedded listing. A signature appended to a
    // file must also pass the tighter check in WriteSigned.
    if (length <= 0 || static_cast<uint32_t>(length) > kMaxSignatureSize * 16u) {
        error = "cannot encode the signature: " + OpenSslMessage();
        return false;
    }
    der.resize(static_cast<size_t>(length));
    // i2d advances the pointer it is given past the bytes written, so it gets a copy rather than
    // the vector's own pointer.
    unsigned char* cursor = der.data();
    i2d_CMS_ContentInfo(cms, &cursor);
    return true;
}

// The content of a file, without any appended signature; cms receives the signature when there is one.
bool SplitSigned(const std::string& path, const std::vector<uint8_t>& bytes, size_t& contentLength,
                 CmsPtr* cms, std::string& error) {
    // A file shorter than a trailer is passed in whole, which keeps the start of the tail from
    // falling before the buffer.
    size_t tailSize = bytes.size() < kTrailerSize ? bytes.size() : kTrailerSize;
    Trailer trailer;
    switch (ParseTrailer(bytes.data() + bytes.size() - tailSize, tailSize, bytes.size(), trailer)) {
        case TrailerState::Absent:
            contentLength = bytes.size();
            return true;
        case TrailerState::Malformed:
            // Treating a damaged trailer as content would sign the remains of an old signature
            // along with the program, so the caller has to stop.
            error = path + ": ends in a damaged signature trailer; remove it first";
            return false;
        case TrailerState::Present:
            break;
    }
    contentLength = static_cast<size_t>(trailer.contentLength);
    // A null cms can mean no signature or one that did not parse. Callers that care compare
    // contentLength with the file size, which are equal only without a trailer.
    if (cms) *cms = ParseCms(bytes.data() + contentLength, trailer.cmsLength);
    return true;
}

bool WriteSigned(const std::string& path, const std::vector<uint8_t>& bytes, size_t contentLength,
                 const std::vector<uint8_t>& der, std::string& error) {
    // The check comes before the size is narrowed to 32 bits for the trailer.
    if (der.size() > kMaxSignatureSize) {
        error = path + ": the signature would exceed " + std::to_string(kMaxSignatureSize) + " bytes";
        return false;
    }
    uint8_t trailer[kTrailerSize];
    BuildTrailer(static_cast<uint32_t>(der.size()), trailer);
    // The layout is content, DER, trailer. Only the first contentLength bytes of the old file are
    // copied, so any earlier signature is left behind.
    return WriteAtomically(
        path, {{bytes.data(), contentLength}, {der.data(), der.size()}, {trailer, sizeof trailer}}, error);
}

// One definite-length DER element: where its content starts and how long it is.
struct Element {
    size_t start = 0;    // its tag
    size_t content = 0;  // its content
    size_t end = 0;      // one past its content
};

bool ReadElement(const std::vector<uint8_t>& der, size_t at, size_t limit, Element& element) {
    // Tags whose low five bits are all set continue in further bytes; that form is refused.
    if (at + 2 > limit || (der[at] & 0x1F) == 0x1F) return false;
    size_t length = der[at + 1];
    size_t content = at + 2;
    // In the long form the low seven bits count the length bytes that follow. For 30 82 01 00
    // there are two, giving 1, then 1 << 8 | 0 = 256, and the content starts at at + 4. A count of
    // zero is the indefinite form, which is refused.
    if (length & 0x80) {
        size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 4 || content + bytes > limit) return false;
        length = 0;
        for (size_t k = 0; k < bytes; ++k) length = length << 8 | der[content + k];
        content += bytes;
    }
    // content is at most limit here, so the subtraction cannot wrap, while adding a large length
    // to content might.
    if (length > limit - content) return false;
    element = {at, content, content + length};
    return true;
}

// The elements of the signerInfos SET of a ContentInfo holding a SignedData.
bool SignerInfoElements(const std::vector<uint8_t>& der, std::vector<Element>& elements, Element& set) {
    // The path down is the outer SEQUENCE, its type identifier, the explicit tag after that, and
    // the SignedData inside it.
    Element contentInfo, type, explicitContent, signedData;
    if (!ReadElement(der, 0, der.size(), contentInfo) ||
        !ReadElement(der, contentInfo.content, contentInfo.end, type) ||
        !ReadElement(der, type.end, contentInfo.end, explicitContent) ||
        !ReadElement(der, explicitContent.content, explicitContent.end, signedData))
        return false;
    bool found = false;
    for (size_t at = signedData.content; at < signedData.end; at = set.end) {
        if (!ReadElement(der, at, signedData.end, set)) return false;
        // digestAlgorithms is a SET too, so the tag alone is not enough: signerInfos is the last
        // field and must end exactly where the SignedData ends. After the loop, set describes that
        // last field.
        found = set.end == signedData.end && der[set.start] == 0x31;
    }
    if (!found) return false;
    elements.clear();
    for (size_t at = set.content; at < set.end;) {
        Element element;
        if (!ReadElement(der, at, set.end, element)) return false;
        elements.push_back(element);
        at = element.end;
    }
    return true;
}

// DER sorts a SET OF, but here the order of the signers means something (the first one is the
// primary signature), and it is not covered by any signature anyway: the earlier signers are put
// back in front, in their old order, and the new one follows.
bool KeepSignerOrder(const std::vector<uint8_t>& before, std::vector<uint8_t>& after) {
    std::vector<Element> old, fresh;
    Element oldSet, freshSet;
    if (!SignerInfoElements(before, old, oldSet) || !SignerInfoElements(after, fresh, freshSet)) return false;
    // Copies are needed because after is overwritten below while its own elements are still being
    // placed.
    auto bytesOf = [](const std::vector<uint8_t>& der, const Element& e) {
        return std::vector<uint8_t>(der.begin() + static_cast<long>(e.start),
                                    der.begin() + static_cast<long>(e.end));
    };
    std::vector<std::vector<uint8_t>> ordered;
    // Each new element can be matched once, so two identical old signers need two separate
    // matches. With A, B before and C, A, B after sorting, the result is A, B, C.
    std::vector<bool> taken(fresh.size(), false);
    for (const Element& element : old) {
        std::vector<uint8_t> wanted = bytesOf(before, element);
        bool found = false;
        for (size_t k = 0; k < fresh.size() && !found; ++k) {
            if (!taken[k] && bytesOf(after, fresh[k]) == wanted) {
                taken[k] = found = true;
                ordered.push_back(std::move(wanted));
            }
        }
        // An earlier signer whose bytes changed or vanished in the new encoding stops the
        // operation before anything is written.
        if (!found) return false;
    }
    for (size_t k = 0; k < fresh.size(); ++k) {
        if (!taken[k]) ordered.push_back(bytesOf(after, fresh[k]));
    }
    // The same elements go back in another order, so their total size and the enclosing length
    // fields stay valid. The final comparison confirms that the SET was filled exactly.
    size_t at = freshSet.content;
    for (const auto& element : ordered) {
        std::copy(element.begin(), element.end(), after.begin() + static_cast<long>(at));
        at += element.size();
    }
    return at == freshSet.end;
}

std::string OneLine(X509_NAME* name) {
    BioPtr text(BIO_new(BIO_s_mem()));
    if (!text || !name) return {};
    // Clearing the MSB flag leaves non-ASCII letters as UTF-8 instead of backslash escapes.
    X509_NAME_print_ex(text.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, which has no terminator, so the text is copied
    // by length before the BIO goes.
    long length = BIO_get_mem_data(text.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

bool WriteBytes(BIO* sink, const uint8_t* data, size_t size) {
    return size == 0 || BIO_write(sink, data, static_cast<int>(size)) == static_cast<int>(size);
}

}  // namespace

bool SignFile(const std::string& path, const SignerFiles& files, std::string& error) {
    Signer signer;
    std::vector<uint8_t> bytes;
    size_t contentLength = 0;
    // The old message is not asked for: signing a signed file replaces all its earlier signers,
    // whereas AddSigner keeps them.
    if (!LoadSigner(files, signer, error) || !ReadFile(path, bytes, error) ||
        !SplitSigned(path, bytes, contentLength, nullptr, error))
        return false;
    CmsPtr cms = SignContent(bytes, contentLength, signer, true, error);
    std::vector<uint8_t> der;
    return cms && Encode(cms.get(), der, error) && WriteSigned(path, bytes, contentLength, der, error);
}

bool AddSigner(const std::string& path, const SignerFiles& files, std::string& error) {
    Signer signer;
    std::vector<uint8_t> bytes;
    size_t contentLength = 0;
    CmsPtr cms;
    if (!LoadSigner(files, signer, error) || !ReadFile(path, bytes, error) ||
        !SplitSigned(path, bytes, contentLength, &cms, error))
        return false;
    if (!cms || CMS_is_detached(cms.get()) != 1 || SignerCount(cms.get()) == 0) {
        error = path + ": has no signature to add a signer to; sign it first";
        return false;
    }
    if (SignerCount(cms.get()) >= kMaxSigners) {
        error = path + ": already carries " + std::to_string(kMaxSigners) +
                " signers, the most a signature may have";
        return false;
    }
    // The new signer reuses the content digest of the first one: make sure that digest still
    // matches the content, or the new signer would vouch for content nobody signed.
    CMS_SignerInfo* first = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    SignerCertificate(cms.get(), 0);
    BIO* sink = BIO_new(BIO_s_null());
    BioPtr chain(sink ? CMS_dataInit(cms.get(), sink) : nullptr);
    // On success the sink becomes the end of the chain; if CMS_dataInit fails it still belongs to
    // this function.
    if (!chain && sink) BIO_free(sink);
    // Writing through the chain computes the digests, and the null sink discards the data. The
    // check therefore has to follow the write.
    if (!chain || !WriteBytes(chain.get(), bytes.data(), contentLength) ||
        CMS_SignerInfo_verify_content(first, chain.get()) != 1) {
        ERR_clear_error();
        error = path + ": its signature does not match its content; sign it anew";
        return false;
    }
    // A certificate the message already carries must not be added twice.
    unsigned int flags = CMS_BINARY | CMS_REUSE_DIGEST | CMS_NOSMIMECAP |
                         (Carries(cms.get(), signer.certificate.get()) ? CMS_NOCERTS : 0u);
    // With CMS_REUSE_DIGEST the signature is made at once from the stored digest, so no CMS_final
    // follows. It fails when no earlier signer has a SHA-256 digest to copy.
    if (!CMS_add1_signer(cms.get(), signer.certificate.get(), signer.key.get(), EVP_sha256(), flags)) {
        error = path + ": cannot add the signer: " + OpenSslMessage();
        return false;
    }
    AddChain(cms.get(), signer);
    std::vector<uint8_t> der;
    if (!Encode(cms.get(), der, error)) return false;
    // The old DER comes from the file, between content and trailer, because cms already includes
    // the new signer.
    std::vector<uint8_t> before(bytes.begin() + static_cast<long>(contentLength),
                                bytes.end() - static_cast<long>(kTrailerSize));
    if (!KeepSignerOrder(before, der)) {
        error = path + ": cannot keep the order of its signers";
        return false;
    }
    return WriteSigned(path, bytes, contentLength, der, error);
}

bool WriteCatalog(const std::string& catalogPath, const std::vector<std::string>& files,
                  const SignerFiles& signerFiles, std::string& error) {
    Signer signer;
    if (!LoadSigner(signerFiles, signer, error)) return false;
    std::string listing;
    for (const std::string& file : files) {
        std::vector<uint8_t> bytes;
        if (!ReadFile(file, bytes, error)) return false;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
            error = file + ": cannot hash: " + OpenSslMessage();
            return false;
        }
        static const char kHex[] = "0123456789abcdef";
        for (unsigned int k = 0; k < length; ++k) {
            listing += kHex[digest[k] >> 4];
            listing += kHex[digest[k] & 15];
        }
        // Only the last path component is listed: "/a/b.exe" has its last slash at 2, so the name
        // starts at 3 as "b.exe". Files of the same name in different folders are told apart only
        // by digest.
        std::string name = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
        listing += "  " + name + "\n";
    }
    std::vector<uint8_t> content(listing.begin(), listing.end());
    CmsPtr cms = SignContent(content, content.size(), signer, false, error);
    std::vector<uint8_t> der;
    if (!cms || !Encode(cms.get(), der, error)) return false;
    return WriteAtomically(catalogPath, {{der.data(), der.size()}}, error);
}

bool DescribeSignatures(const std::string& path, std::vector<SignerReport>& signers, bool& isCatalog,
                        std::string& error) {
    signers.clear();
    isCatalog = false;
    std::vector<uint8_t> bytes;
    size_t contentLength = 0;
    CmsPtr cms;
    if (!ReadFile(path, bytes, error) || !SplitSigned(path, bytes, contentLength, &cms, error)) return false;
    const uint8_t* content = bytes.data();
    size_t contentSize = contentLength;
    // Without a trailer the whole file may still be a catalog, so it is parsed as one message.
    if (contentLength == bytes.size()) {
        cms = ParseCms(bytes.data(), bytes.size());
        ASN1_OCTET_STRING** embedded = cms ? CMS_get0_content(cms.get()) : nullptr;
        // A detached message has no embedded content, so a bare one, with nothing to check it
        // against, counts as not signed.
        if (!embedded || !*embedded) {
            error = path + ": not signed";
            return false;
        }
        isCatalog = true;
        // From here content points into cms, which must outlive the verification below.
        content = ASN1_STRING_get0_data(*embedded);
        contentSize = static_cast<size_t>(ASN1_STRING_length(*embedded));
    } else if (!cms) {
        error = path + ": its signature cannot be read";
        return false;
    }
    StorePtr anchors = LoadTrustAnchors();
    SignatureRun run(cms.get(), anchors.get(),
                     [&](BIO* sink) { return WriteBytes(sink, content, contentSize); });
    for (int k = 0; k < SignerCount(cms.get()); ++k) {
        SignerReport report;
        X509* certificate = SignerCertificate(cms.get(), k);
        report.name = SimpleDisplayName(certificate);
        if (certificate) {
            report.subject = OneLine(X509_get_subject_name(certificate));
            report.issuer = OneLine(X509_get_issuer_name(certificate));
        }
        // A bad verdict goes into the report and does not make the function fail; true means only
        // that the signers could be listed.
        report.trust = run.Verify(k, nullptr);
        signers.push_back(std::move(report));
    }
    return true;
}

}  // namespace platform::signing
