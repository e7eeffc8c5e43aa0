/*
 * Runs signed, unsigned and deliberately broken files through both verifier variants, the library
 * check and the program check, and compares verdicts, signer names, log lines and the number of
 * passes over the content. A signed file is laid out as content, then a DER-encoded CMS signature,
 * then a 40-byte trailer that gives the signature's length. Most files are signed by the test
 * tool; the free functions at the top build or alter signatures through OpenSSL where a test needs
 * one made by hand. The fixture gives each test its own folder and a log capture that lasts the
 * whole test, so exact counts of log lines depend on distinct file names or on a second capture
 * opened later.
 */
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/SignVerifier.h"
#include "platform/CodeSignature.h"
#include "platform/PinnedFile.h"
#include "platform/Signing.h"
#include "platform/Text.h"
#include "platform/posix/CmsSignature.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace {

using skvtest::SigningIdentity;
using skvtest::TestPki;

std::u16string W(const std::string& text) {
    return platform::Utf8ToUtf16(text);
}
std::string N(const std::u16string& text) {
    return platform::Utf16ToUtf8(text);
}
std::string Dec(uint32_t value) {
    return std::to_string(value);
}

// Fourteen bytes long. Its size is also the offset at which the signature starts in files made
// from it, which is why tests pass kContent.size() as contentLength.
const std::string kContent = "program bytes\n";
const std::string kMaker = "Zorvik Labs, Inc.";

// What one verifier call left behind. verdict is 1 for a verified file and 0 otherwise; status is
// 1 in the tests where a catalog vouched for the file, and 0 after a failure.
struct Outcome {
    uint32_t verdict;
    uint32_t status;
    std::string signer;
};

// Builds the 40 bytes that end a signed file: a 12-byte header and the 28-byte magic text. Byte 2
// of the header is the id type, and bytes 8 to 11 hold the signature length with the highest byte
// first, so a length of 0x0512 is stored as 00 00 05 12.
std::string Trailer(size_t derLength) {
    std::string header(12, '\0');
    header[2] = 2;
    for (int k = 0; k < 4; ++k)
        header[8 + k] = static_cast<char>(static_cast<uint32_t>(derLength) >> (24 - 8 * k));
    return header + "~Module signature appended~\n";
}

// Encodes the structure into a buffer that OpenSSL allocates because out starts as null; the bytes
// are copied into the string before that buffer is released. The caller keeps ownership of cms.
std::string Der(CMS_ContentInfo* cms) {
    unsigned char* out = nullptr;
    int length = i2d_CMS_ContentInfo(cms, &out);
    EXPECT_GT(length, 0);
    // A failed encoding returns a negative length, which as a size_t would become enormous.
    // Counting it as 0 yields an empty string, and the expectation above has already recorded the
    // failure.
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(length > 0 ? length : 0));
    OPENSSL_free(out);
    return der;
}

// content, then a signature made here rather than by the tool: one signer per identity, digest and
// flags as given (firstFlags only for the first signer), the first signer's chain carried unless
// the flags say CMS_NOCERTS.
std::string HandSigned(const std::string& content, const std::vector<const SigningIdentity*>& signers,
                       const EVP_MD* digest, unsigned int flags, unsigned int firstFlags = 0) {
    // CMS_PARTIAL holds the structure open so that signers can be added one by one, with the
    // signing left to CMS_final. CMS_BINARY stops OpenSSL from turning line ends into CR LF, which
    // would make the digest differ from that of the file's bytes.
    flags |= CMS_BINARY | CMS_PARTIAL;
    CMS_ContentInfo* cms = nullptr;
    for (const SigningIdentity* signer : signers) {
        BIO* keyFile = BIO_new_file(signer->files.keyPath.c_str(), "r");
        BIO* chainFile = BIO_new_file(signer->files.chainPath.c_str(), "r");
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyFile, nullptr, nullptr, nullptr);
        X509* leaf = PEM_read_bio_X509(chainFile, nullptr, nullptr, nullptr);
        STACK_OF(X509)* chain = sk_X509_new_null();
        // The first certificate in the file is the signer's own and has been read as leaf; what
        // follows it is gathered as the rest of the chain until reading yields null.
        while (X509* more = PEM_read_bio_X509(chainFile, nullptr, nullptr, nullptr))
            sk_X509_push(chain, more);
        // Created on the first turn only, so just the first signer's chain goes in; a later signer
        // adds no more than its own certificate. The structure takes its own references, so chain
        // can be freed at the end of every turn.
        if (!cms) cms = CMS_sign(nullptr, nullptr, (flags & CMS_NOCERTS) ? nullptr : chain, nullptr, flags);
        // The first signer is recognised by its pointer, so an identity listed twice would get
        // firstFlags both times if it stood first.
        EXPECT_TRUE(cms && CMS_add1_signer(cms, leaf, key, digest,
                                           signer == signers[0] ? flags | firstFlags : flags));
        sk_X509_pop_free(chain, X509_free);
        X509_free(leaf);
        EVP_PKEY_free(key);
        BIO_free(chainFile);
        BIO_free(keyFile);
    }
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // The content is read only now: the digests are made and the signatures computed in this call.
    // Without CMS_DETACHED in flags, the structure also carries a copy of the content.
    EXPECT_TRUE(cms && CMS_final(cms, data, nullptr, flags));
    std::string der = Der(cms);
    CMS_ContentInfo_free(cms);
    BIO_free(data);
    return content + der + Trailer(der.size());
}

// A signed file whose signature was changed by `change` and put back behind `content`.
std::string Rewritten(const std::string& signedBytes, size_t contentLength, const std::string& content,
                      const std::function<void(CMS_ContentInfo*)>& change) {
    // Cuts the signature out between the content and the 40-byte trailer. contentLength must be
    // the length of the content originally signed, even when another content is put in front of
    // the result, and signedBytes must be at least contentLength + 40 bytes long, or the
    // subtraction below wraps round.
    const auto* der = reinterpret_cast<const unsigned char*>(signedBytes.data() + contentLength);
    CMS_ContentInfo* cms =
        d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(signedBytes.size() - 40 - contentLength));
    EXPECT_TRUE(cms);
    if (!cms) return {};
    change(cms);
    std::string out = Der(cms);
    CMS_ContentInfo_free(cms);
    // The change may have altered the encoded size, so the trailer is made anew from the new
    // length instead of being copied from the signed file.
    return content + out + Trailer(out.size());
}

// The signed file with one more signer, added without the tool.
std::string WithOneMoreSigner(const std::string& bytes, size_t contentLength, const SigningIdentity& signer) {
    return Rewritten(bytes, contentLength, bytes.substr(0, contentLength), [&](CMS_ContentInfo* cms) {
        BIO* keyFile = BIO_new_file(signer.files.keyPath.c_str(), "r");
        BIO* certFile = BIO_new_file(signer.files.chainPath.c_str(), "r");
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyFile, nullptr, nullptr, nullptr);
        X509* certificate = PEM_read_bio_X509(certFile, nullptr, nullptr, nullptr);
        // CMS_REUSE_DIGEST copies the content digest from a signer already present, because the
        // content itself is not fed in here; it needs an existing signer with a SHA-256
        // messageDigest attribute. CMS_NOCERTS leaves the new signer's certificate out, so the
        // structure must already carry it if it is to be found there.
        EXPECT_TRUE(key && certificate &&
                    CMS_add1_signer(cms, certificate, key, EVP_sha256(),
                                    CMS_BINARY | CMS_REUSE_DIGEST | CMS_NOCERTS));
        X509_free(certificate);
        EVP_PKEY_free(key);
        BIO_free(certFile);
        BIO_free(keyFile);
    });
}

class SignVerifierTest : public ::testing::Test {
protected:
    skvtest::TrustedSystemRoot root;
    // Collects lines for the whole test, helper calls included. Reusing a path for two checks adds
    // their lines together and upsets the exact counts.
    skvtest::LogCapture log;
    skvtest::TempDir dir;
    TestPki& pki = TestPki::Get();

    std::string File(const std::string& name, const std::string& content = kContent) {
        std::string path = (dir.path() / name).string();
        skvtest::WriteFile(path, content);
        return path;
    }
    std::string SignedFile(const std::string& name, const SigningIdentity& signer) {
        std::string path = File(name);
        TestPki::Sign(path, signer);
        return path;
    }
    // Checks files of the test folder as libraries, where the signer must match the maker's name
    // exactly. The folder is passed with its closing slash, and the log lines then name the same
    // path that File() returned.
    bool LibraryCheck(const std::vector<std::string>& names) {
        std::vector<std::u16string> wide;
        for (const auto& name : names) wide.push_back(W(name));
        return DigitalSignVerifier::_FileSigMultiCheck(W(dir.str() + "/"), wide, MAKER_SIGNER_NAME);
    }
    // Runs one chosen variant on one file. With embeddedOnly 1 only the signature inside the file
    // can count; with 0 a catalog may vouch for the file too.
    static Outcome Check(bool extended, const std::string& path, uint32_t embeddedOnly) {
        SignerBuffer signer = {};
        // Neither expected result is 7, so a status of 0 or 1 afterwards shows that the verifier
        // wrote it on that path, failures included.
        uint32_t status = 7;
        uint32_t verdict =
            extended ? DigitalSignVerifier::_ZvSigVerifyFileImp2(W(path), signer, status, embeddedOnly)
                     : DigitalSignVerifier::_ZvSigVerifyFileImp(W(path), signer, status, embeddedOnly);
        return {verdict, status, N(signer)};
    }
    // The log text expected when no embedded signature verified. The variant's function name is
    // part of it, so the two variants can be counted apart for the same file; result appears in
    // decimal.
    static std::string Failure(bool extended, const std::string& path, uint32_t result) {
        return std::string("DigitalSignVerifier::") +
               (extended ? "_ZvSigVerifyFileImp2()" : "_ZvSigVerifyFileImp()") + " WinVerifyTrust failed (" +
               path + ") with error " + Dec(result) + ", unable to verify embedded signature";
    }
};

TEST_F(SignVerifierTest, TheExtendedVariantIsSelectedWhereBothCatalogFunctionsExist) {
    EXPECT_TRUE(platform::HasExtendedCatalogFunctions());
    EXPECT_TRUE(DigitalSignVerifier::UsesExtendedVariant());
}

// Libraries need exactly the maker's name; programs only have to contain it. Letter case counts in both.
TEST_F(SignVerifierTest, LibrariesNeedTheExactSignerProgramsOnlyContainIt) {
    // NotVerified and WrongSigner both make the check return false; only the log line tells them
    // apart, so the counts below are what separates a rejected signature from a sound one by
    // somebody else.
    enum Expect { Pass, NotVerified, WrongSigner };
    struct Case {
        std::string name;
        const SigningIdentity* signer;
        Expect library;
        Expect program;
    };
    // The European name contains the maker's full name, so it passes as a program and fails as a
    // library. The lower-case name fails both comparisons although its signature verifies.
    const Case cases[] = {
        {"maker.dll", &pki.Maker(), Pass, Pass},
        {"europe.dll", &pki.MakerEurope(), WrongSigner, Pass},
        {"lowercase.dll", &pki.MakerLowerCase(), WrongSigner, WrongSigner},
        {"no-code-signing.dll", &pki.MakerWithoutCodeSigning(), NotVerified, NotVerified},
        {"untrusted-root.dll", &pki.MakerUntrusted(), NotVerified, NotVerified},
        {"unsigned.dll", nullptr, NotVerified, NotVerified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.signer ? SignedFile(c.name, *c.signer) : File(c.name);
        EXPECT_EQ(LibraryCheck({c.name}), c.library == Pass);
        EXPECT_EQ(VerifyProgramSignature(W(path)), c.program == Pass);

        EXPECT_EQ(log.Count("DigitalSignVerifier::_FileSigMultiCheck() Failed to verify file(" + path + ")"),
                  c.library == NotVerified ? 1u : 0u);
        // An unsigned file has no signer name to put into the expected text, and the null pointer
        // must not be followed.
        if (c.signer) {
            EXPECT_EQ(log.Count("DigitalSignVerifier::_FileSigMultiCheck() Invalid library(" + path +
                                "), acquired signer = " + c.signer->name),
                      c.library == WrongSigner ? 1u : 0u);
        }
        EXPECT_EQ(log.Count("Image " + path + " verified."), c.program == Pass ? 1u : 0u);
        EXPECT_EQ(log.Count("Cannot verify digital signature of program " + path + "."),
                  c.program == NotVerified ? 1u : 0u);
        EXPECT_EQ(log.Count("Program " + path + " is not signed by " + kMaker + "."),
                  c.program == WrongSigner ? 1u : 0u);
    }
}

// Every way an embedded signature can be broken ends in verdict 0 with the trust result logged.
TEST_F(SignVerifierTest, BrokenEmbeddedSignaturesGiveVerdictZeroAndTheirTrustResult) {
    const std::string good = skvtest::ReadFile(SignedFile("good.bin", pki.Maker()));
    // The trailer is the last 40 bytes, so the signature is everything from derAt up to here. The
    // variants below patch copies of good at these offsets and leave the rest as signed.
    const size_t headerAt = good.size() - 40;
    const size_t derAt = kContent.size();
    const std::string der = good.substr(derAt, headerAt - derAt);
    const std::string trailer = good.substr(headerAt);
    // Overwrites only the length field, highest byte first as in Trailer(): 0x00FFFFFF becomes 00
    // FF FF FF, far more than the small file holds.
    auto withLength = [&](uint32_t length) {
        std::string bytes = good;
        for (int k = 0; k < 4; ++k) bytes[headerAt + 8 + k] = static_cast<char>(length >> (24 - 8 * k));
        return bytes;
    };
    auto withHeaderByte = [&](size_t index, char value) {
        std::string bytes = good;
        bytes[headerAt + index] = value;
        return bytes;
    };
    std::string garbled = good;
    // The first byte of the signature is the DER tag 0x30; inverted it becomes 0xCF, so the
    // structure can no longer be parsed. Compare changedContent, where the signature stays
    // readable and only the digest is wrong.
    garbled[derAt] = static_cast<char>(garbled[derAt] ^ 0xFF);
    std::string changedContent = good;
    changedContent[0] = 'P';
    const std::string untrusted = skvtest::ReadFile(SignedFile("untrusted.bin", pki.MakerUntrusted()));
    const std::string noCodeSigning =
        skvtest::ReadFile(SignedFile("nocode.bin", pki.MakerWithoutCodeSigning()));
    // Sixteen signers are the most the tool writes; a seventeenth, added by hand, is one too many.
    const std::string crowdedPath = SignedFile("crowded.bin", pki.Maker());
    // Starts at 1 because the file already has one signer: fifteen additions make sixteen. The
    // tool's refusal of another one is checked next, and only then is the seventeenth added
    // through OpenSSL.
    for (int k = 1; k < 16; ++k) TestPki::AddSigner(crowdedPath, pki.MakerEurope());
    std::string refusal;
    EXPECT_FALSE(platform::signing::AddSigner(crowdedPath, pki.MakerEurope().files, refusal));
    EXPECT_EQ(Check(true, crowdedPath, 1).verdict, 1u) << "sixteen signers are fine";
    const std::string crowded =
        WithOneMoreSigner(skvtest::ReadFile(crowdedPath), kContent.size(), pki.Maker());

    // Changed after signing, its messageDigest attribute rewritten to match: only the signature
    // over the signed attributes still tells.
    const std::string changed = "Program bytes\n";
    // Takes the signer's messageDigest attribute and overwrites it with the digest of the changed
    // content, without signing again. The -3 asks OpenSSL for an attribute that occurs once and
    // has a single value, and returns null otherwise. The assertions inside leave only this
    // lambda, not the whole test.
    const std::string digestRewritten = Rewritten(good, kContent.size(), changed, [&](CMS_ContentInfo* cms) {
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
        auto* digest = static_cast<ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
            signer, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
        unsigned char value[32];
        unsigned int length = 0;
        ASSERT_TRUE(digest);
        EVP_Digest(changed.data(), changed.size(), value, &length, EVP_sha256(), nullptr);
        ASSERT_TRUE(ASN1_OCTET_STRING_set(digest, value, static_cast<int>(length)));
    });
    // The signer's certificate with one byte of its issuer's signature changed.
    const std::string certificateForged = [&] {
        BIO* chainFile = BIO_new_file(pki.Maker().files.chainPath.c_str(), "r");
        X509* leaf = PEM_read_bio_X509(chainFile, nullptr, nullptr, nullptr);
        unsigned char* out = nullptr;
        int length = i2d_X509(leaf, &out);
        std::string leafDer(reinterpret_cast<char*>(out), static_cast<size_t>(length));
        OPENSSL_free(out);
        X509_free(leaf);
        BIO_free(chainFile);
        std::string bytes = good;
        size_t at = bytes.find(leafDer);
        EXPECT_NE(at, std::string::npos);
        // A certificate's encoding ends with its issuer's signature, so the last byte but one lies
        // inside that signature. Flipping a single bit keeps every length as it was: the file
        // still parses and the names still match, but the issuer's signature no longer holds.
        if (at != std::string::npos) bytes[at + leafDer.size() - 2] ^= 0x01;
        return bytes;
    }();
    const std::string expired = skvtest::ReadFile(
        SignedFile("expired.bin", pki.Issue(kMaker, skvtest::CertUsage::CodeSigningExpired)));
    const std::string keyUsage = skvtest::ReadFile(
        SignedFile("key-usage.bin", pki.Issue(kMaker, skvtest::CertUsage::CodeSigningWithoutSignature)));
    // The length 22 is given explicitly so that the text behind the NUL is kept: 17 characters of
    // the maker's name, the NUL and "more". Read as a C string, the name would end after 17
    // characters and look exactly like the maker's.
    const std::string nulName =
        skvtest::ReadFile(SignedFile("nul-name.bin", pki.Issue(std::string("Zorvik Labs, Inc.\0more", 22))));
    std::string notSignedData;
    {
        // A well-formed CMS structure of the plain data type, which has no signers. It parses, so
        // it must be turned down for its type and not for bad encoding.
        BIO* data = BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size()));
        CMS_ContentInfo* cms = CMS_data_create(data, CMS_BINARY);
        notSignedData = kContent + Der(cms) + Trailer(Der(cms).size());
        CMS_ContentInfo_free(cms);
        BIO_free(data);
    }

    struct Case {
        std::string name;
        std::string bytes;
        uint32_t result;
    };
    // Losing the last byte destroys the magic, so such a file counts as unsigned; with the magic
    // intact, any flaw in header or length is a bad message. In "signature cut short" the
    // unchanged length reaches back one byte into the content, so the presumed signature begins
    // with its line feed. For "content embedded, not detached" the leading content is cut off,
    // leaving it only inside the CMS structure.
    const Case cases[] = {
        {"unsigned", kContent, platform::kTrustNoSignature},
        {"empty", "", platform::kTrustNoSignature},
        {"trailer cut short", good.substr(0, good.size() - 1), platform::kTrustNoSignature},
        {"only the magic", trailer.substr(12), platform::kTrustBadMessage},
        {"signature cut short", kContent + der.substr(1) + trailer, platform::kTrustBadMessage},
        {"length one too long", withLength(static_cast<uint32_t>(der.size() + 1)),
         platform::kTrustBadMessage},
        {"length one too short", withLength(static_cast<uint32_t>(der.size() - 1)),
         platform::kTrustBadMessage},
        {"length beyond the file", withLength(0x00FFFFFF), platform::kTrustBadMessage},
        {"length zero", withLength(0), platform::kTrustBadMessage},
        {"id type not 2", withHeaderByte(2, 1), platform::kTrustBadMessage},
        {"padding not zero", withHeaderByte(6, 1), platform::kTrustBadMessage},
        {"garbled signature", garbled, platform::kTrustBadMessage},
        {"signature over other content", "other bytes\n" + der + trailer, platform::kTrustBadDigest},
        {"content changed after signing", changedContent, platform::kTrustBadDigest},
        {"untrusted chain", untrusted, platform::kTrustUntrustedRoot},
        {"no code-signing usage", noCodeSigning, platform::kTrustWrongUsage},
        {"too many signers", crowded, platform::kTrustBadMessage},
        {"not signed data", notSignedData, platform::kTrustBadMessage},
        {"content embedded, not detached",
         HandSigned(kContent, {&pki.Maker()}, EVP_sha256(), 0).substr(kContent.size()),
         platform::kTrustBadMessage},
        {"no signer certificate",
         HandSigned(kContent, {&pki.Maker()}, EVP_sha256(), CMS_DETACHED | CMS_NOCERTS),
         platform::kTrustNoSignerCert},
        {"maker-signed with SHA-1", HandSigned(kContent, {&pki.Maker()}, EVP_sha1(), CMS_DETACHED),
         platform::kTrustBadAlgorithm},
        {"messageDigest rewritten to match changed content", digestRewritten, platform::kTrustBadDigest},
        {"certificate signature forged", certificateForged, platform::kTrustCertSignature},
        {"expired certificate", expired, platform::kTrustExpired},
        {"key usage without digitalSignature", keyUsage, platform::kTrustWrongUsage},
        {"NUL inside the signer name", nulName, platform::kTrustInvalidName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = File(c.name, c.bytes);
        for (bool extended : {false, true}) {
            Outcome outcome = Check(extended, path, 1);
            EXPECT_EQ(outcome.verdict, 0u);
            EXPECT_EQ(outcome.status, 0u);
            EXPECT_EQ(outcome.signer, "");
            // Exactly one line per variant, which holds because every case writes a file of its
            // own name.
            EXPECT_EQ(log.Count(Failure(extended, path, c.result)), 1u);
        }
        // Comes after the counts because the library check goes through the extended variant as
        // well and could log the same failure line a second time.
        EXPECT_FALSE(LibraryCheck({c.name}));
    }
}

// A signer is hashed for only once its certificate holds, and the content once per check, however
// many signers need it.
TEST_F(SignVerifierTest, ContentIsHashedOnlyForSoundCertificatesAndOncePerCheck) {
    std::string untrustedCrowd = SignedFile("crowd.bin", pki.MakerUntrusted());
    for (int k = 1; k < 16; ++k) TestPki::AddSigner(untrustedCrowd, pki.MakerUntrusted());
    std::string untrustedThenMaker = SignedFile("then-maker.bin", pki.MakerUntrusted());
    TestPki::AddSigner(untrustedThenMaker, pki.Maker());
    // The maker's signature directly over the content, one byte of it changed: found out only
    // after hashing; then a sound one.
    const std::string twoHashed =
        HandSigned(kContent, {&pki.Maker(), &pki.MakerEurope()}, EVP_sha256(), CMS_DETACHED, CMS_NOATTR);
    // Flipping the last bit leaves the signature's length alone. As this signer has no signed
    // attributes, its signature covers the content directly, and the content must be hashed before
    // the damage shows.
    const std::string badThenEurope =
        Rewritten(twoHashed, kContent.size(), kContent, [](CMS_ContentInfo* cms) {
            ASN1_OCTET_STRING* signature =
                CMS_SignerInfo_get0_signature(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0));
            signature->data[signature->length - 1] ^= 0x01;
        });
    struct Case {
        std::string name;
        std::string path;
        const char* signer;  // null: verdict 0
        // The basic variant judges the first signer only, so with an untrusted one in front it
        // never hashes. The extended variant goes on to the maker and needs one pass. In the last
        // case it tries two signers and still makes a single pass, since both use SHA-256.
        uint64_t extendedPasses;
        uint64_t basicPasses;
    };
    const Case cases[] = {
        {"sixteen untrusted signers", untrustedCrowd, nullptr, 0, 0},
        {"untrusted, then the maker", untrustedThenMaker, "Zorvik Labs, Inc.", 1, 0},
        {"the maker's broken signature, then a sound one", File("bad-then-europe.bin", badThenEurope),
         "Zorvik Labs, Inc. Europe", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on from one check to the next, so only the difference around a check
        // means anything.
        uint64_t before = platform::posix::ContentDigestPasses();
        Outcome extended = Check(true, c.path, 1);
        EXPECT_EQ(platform::posix::ContentDigestPasses() - before, c.extendedPasses);
        EXPECT_EQ(extended.signer, c.signer ? c.signer : "");
        before = platform::posix::ContentDigestPasses();
        (void)Check(false, c.path, 1);  // only the passes count here
        EXPECT_EQ(platform::posix::ContentDigestPasses() - before, c.basicPasses);
    }
    // Shows that the broken signature was really tried and failed on its digest; the pass count
    // alone would be the same if it had been skipped.
    EXPECT_TRUE(log.Has("DigitalSignVerifier::_ZvSigVerifyFileImp2() Verifying primary signature... (" +
                        Dec(platform::kTrustBadDigest) + ")"));
}

// One pass over the bytes per check, the open included: the sealed copy of a file others could
// change is hashed as it is made, a file only root could change is hashed once a catalog or a sound
// signer needs it, and the catalog look-up and the embedded signature share that pass. Only a
// digest the pass does not make (SHA-384) costs a pass of its own.
TEST_F(SignVerifierTest, EachCheckReadsTheBytesOnceForCatalogAndSignature) {
    if (!skvtest::CanDropPrivileges()) GTEST_SKIP() << "needs root to hand files to another user";
    const std::string good = skvtest::ReadFile(SignedFile("good.bin", pki.Maker()));
    std::string changed = good;
    changed[0] = 'P';
    const std::string sha384 = HandSigned(kContent, {&pki.Maker()}, EVP_sha384(), CMS_DETACHED);
    struct Case {
        std::string name;
        std::string bytes;
        // Decides the owner of the file: a file given to another user is opened as a sealed copy,
        // one owned by root is read in place.
        bool othersMayWrite;
        uint32_t embeddedOnly;
        uint32_t result;  // 0: verified
        uint64_t passes;
    };
    // SHA-384 after a catalog look-up needs two passes, one for the catalog's SHA-256 and one for
    // the signature; with embeddedOnly 1 the first falls away and one remains. A changed file
    // costs one pass like a sound one, because the mismatch shows only after hashing.
    const Case cases[] = {
        {"root's file, catalog and signature", good, false, 0, 0, 1},
        {"root's file, signature only", good, false, 1, 0, 1},
        {"sealed copy, catalog and signature", good, true, 0, 0, 1},
        {"sealed copy, signature only", good, true, 1, 0, 1},
        {"root's file changed after signing, catalog first", changed, false, 0, platform::kTrustBadDigest, 1},
        {"sealed copy changed after signing", changed, true, 1, platform::kTrustBadDigest, 1},
        {"SHA-384 after the catalog's pass", sha384, false, 0, 0, 2},
        {"SHA-384 alone", sha384, false, 1, 0, 1},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The running number gives every case its own path, so the failure line counted at the end
        // cannot come from an earlier case that ended with the same result.
        const std::string path = File("file" + std::to_string(index++) + ".bin", c.bytes);
        const uid_t owner = c.othersMayWrite ? skvtest::kNobody : 0;
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        {
            // This block has its own scope so that the file is closed again before the measured
            // check, which then has to open and hash it by itself.
            platform::PinnedFile file;
            ASSERT_TRUE(file.Open(W(path)));
            ASSERT_EQ(file.IsSealed(), c.othersMayWrite);
            // The shared pass gives the catalog the hash of the whole file, trailer included.
            uint8_t hash[32] = {};
            uint32_t hashSize = sizeof hash;
            ASSERT_TRUE(platform::CatAdminCalcHashFromFileHandle(file, hashSize, hash));
            uint8_t expected[32] = {};
            ASSERT_EQ(EVP_Digest(c.bytes.data(), c.bytes.size(), expected, nullptr, EVP_sha256(), nullptr),
                      1);
            EXPECT_EQ(std::string(hash, hash + 32), std::string(expected, expected + 32));
        }
        // Taken after the block above, whose hashing for the catalog would otherwise be counted as
        // part of the check.
        const uint64_t before = platform::posix::ContentDigestPasses();
        Outcome outcome = Check(true, path, c.embeddedOnly);
        EXPECT_EQ(platform::posix::ContentDigestPasses() - before, c.passes);
        EXPECT_EQ(outcome.verdict, c.result == 0 ? 1u : 0u);
        if (c.result != 0) {
            EXPECT_EQ(log.Count(Failure(true, path, c.result)), 1u);
        }
    }
}

TEST_F(SignVerifierTest, ASignerNameWithNulIsNoSigner) {
    const std::string path = SignedFile("nul.dll", pki.Issue(std::string("Zorvik Labs, Inc.\0more", 22)));
    EXPECT_FALSE(LibraryCheck({"nul.dll"}));
    EXPECT_FALSE(VerifyProgramSignature(W(path)));
    EXPECT_EQ(log.Count("Cannot verify digital signature of program " + path + "."), 1u);
    // The marker text shows that a refused name leaves the buffer untouched, neither cleared nor
    // filled with the part in front of the NUL.
    SignerBuffer signer = {u'k', u'e', u'p', u't'};
    EXPECT_FALSE(DigitalSignVerifier::_GetFileSigner(W(path), signer));
    EXPECT_EQ(N(signer), "kept");
}

TEST_F(SignVerifierTest, AFileThatCannotBeOpenedGivesVerdictZeroAndAnEmptySigner) {
    std::string path = (dir.path() / "missing.dll").string();
    for (bool extended : {false, true}) {
        Outcome outcome = Check(extended, path, 0);
        EXPECT_EQ(outcome.verdict, 0u);
        EXPECT_EQ(outcome.status, 0u);
        EXPECT_EQ(outcome.signer, "");
    }
    // The first text is the beginning of the second, so finding each of them exactly once over the
    // two runs relies on Count comparing whole messages.
    EXPECT_EQ(log.Count("DigitalSignVerifier::_ZvSigVerifyFileImp() Failed to open file(" + path + ")"), 1u);
    EXPECT_EQ(log.Count("DigitalSignVerifier::_ZvSigVerifyFileImp() Failed to open file(" + path + ") 2"),
              1u);
}

TEST_F(SignVerifierTest, EveryListedFileIsCheckedAndLoggedEvenAfterAFailure) {
    // Unsigned and first in the list, so a check that stopped at the first failure would never log
    // the wrong signer of second.dll.
    File("first.dll");
    std::string second = SignedFile("second.dll", pki.MakerEurope());
    std::string first = (dir.path() / "first.dll").string();
    EXPECT_FALSE(LibraryCheck({"first.dll", "second.dll"}));
    EXPECT_EQ(log.Count("DigitalSignVerifier::_FileSigMultiCheck() Failed to verify file(" + first + ")"),
              1u);
    EXPECT_EQ(log.Count("DigitalSignVerifier::_FileSigMultiCheck() Invalid library(" + second +
                        "), acquired signer = Zorvik Labs, Inc. Europe"),
              1u);

    SignedFile("third.dll", pki.Maker());
    // A fresh capture, because the first part of this test has already logged lines for first.dll.
    skvtest::LogCapture own;
    std::vector<platform::PinnedFile> verified;
    EXPECT_FALSE(DigitalSignVerifier::_FileSigMultiCheck(W(dir.str() + "/"), {u"first.dll", u"third.dll"},
                                                         MAKER_SIGNER_NAME, &verified));
    EXPECT_TRUE(verified.empty()) << "nothing of a failed check may be handed on";
    // third.dll was verified with result 0 after first.dll had failed, yet verified stays empty:
    // the files are handed on together or not at all.
    EXPECT_EQ(own.Count("DigitalSignVerifier::_ZvSigVerifyFileImp2() Verifying primary signature... (0)"),
              1u);

    // An empty list has nothing that could fail, so the check succeeds.
    EXPECT_TRUE(DigitalSignVerifier::_FileSigMultiCheck(W(dir.str()), {}, MAKER_SIGNER_NAME));
}

TEST_F(SignVerifierTest, AnEmptyFolderStandsForTheLaunchersOwnFolder) {
    // On Linux this link names the running program, here the test binary. A library that does not
    // exist is enough for the test, because the failure line shows the folder that was searched.
    std::string ownFolder = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    EXPECT_FALSE(DigitalSignVerifier::_FileSigMultiCheck(u"", {u"no-such-library.dll"}, MAKER_SIGNER_NAME));
    EXPECT_TRUE(log.Has("DigitalSignVerifier::_FileSigMultiCheck() Failed to verify file(" + ownFolder +
                        "/no-such-library.dll)"));
}

// The extended variant tries the secondary signatures after a failed primary one; the name it
// reports is that of the signature that verified.
TEST_F(SignVerifierTest, SecondarySignaturesCountOnlyInTheExtendedVariant) {
    struct Case {
        std::string name;
        const SigningIdentity* primary;
        const SigningIdentity* secondary;
        uint32_t primaryResult;
        uint32_t secondaryResult;  // 0 and no line when the secondary one is not tried
        bool secondaryTried;
        const char* extendedSigner;  // null: verdict 0
        bool library;
    };
    // In the first case the extended variant reports the maker although another signer stands
    // first, and the library passes. In the last case both signatures fail, and the closing
    // failure line carries the result of the secondary one, not the primary one.
    const Case cases[] = {
        {"untrusted-then-maker.dll", &pki.MakerUntrusted(), &pki.Maker(), platform::kTrustUntrustedRoot, 0,
         true, "Zorvik Labs, Inc.", true},
        {"untrusted-then-europe.dll", &pki.MakerUntrusted(), &pki.MakerEurope(),
         platform::kTrustUntrustedRoot, 0, true, "Zorvik Labs, Inc. Europe", false},
        {"maker-then-europe.dll", &pki.Maker(), &pki.MakerEurope(), 0, 0, false, "Zorvik Labs, Inc.", true},
        {"untrusted-then-no-code-signing.dll", &pki.MakerUntrusted(), &pki.MakerWithoutCodeSigning(),
         platform::kTrustUntrustedRoot, platform::kTrustWrongUsage, true, nullptr, false},
    };
    const std::string trace = "DigitalSignVerifier::_ZvSigVerifyFileImp2() ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = SignedFile(c.name, *c.primary);
        TestPki::AddSigner(path, *c.secondary);

        // Opened after signing and before the check, so it holds the lines of this one call. They
        // are compared as a complete list, which also fixes their order and rules out additional
        // ones.
        skvtest::LogCapture own;
        Outcome extended = Check(true, path, 1);
        EXPECT_EQ(extended.verdict, c.extendedSigner ? 1u : 0u);
        EXPECT_EQ(extended.signer, c.extendedSigner ? c.extendedSigner : "");
        std::vector<std::string> expected = {trace + "Verifying primary signature... (" +
                                             Dec(c.primaryResult) + ")"};
        if (c.secondaryTried)
            expected.push_back(trace + "Verifying secondary signature[1]... (" + Dec(c.secondaryResult) +
                               ")");
        if (!c.extendedSigner) expected.push_back(Failure(true, path, c.secondaryResult));
        std::vector<std::string> messages;
        for (const auto& line : own.Lines()) messages.push_back(skvtest::LogCapture::Message(line));
        EXPECT_EQ(messages, expected);

        // The basic variant has no second try: its verdict follows from the primary signature
        // alone, even where the extended one has just succeeded with the secondary.
        Outcome basic = Check(false, path, 1);
        EXPECT_EQ(basic.verdict, c.primaryResult == 0 ? 1u : 0u);
        EXPECT_EQ(LibraryCheck({c.name}), c.library);

        // The unverified first signer is what _GetFileSigner reads, whatever verified.
        SignerBuffer first = {};
        ASSERT_TRUE(DigitalSignVerifier::_GetFileSigner(W(path), first));
        EXPECT_EQ(N(first), c.primary->name);
    }
}

TEST_F(SignVerifierTest, ATrustedCatalogVouchesForProgramsButNeverForLibraries) {
    std::string program = File("scanner.bin");
    std::string other = File("other.bin", "something else\n");
    std::string catalog = root.CatalogsFolder() + "/skyvane.cat";

    // Lists only the other file in a properly signed catalog, then swaps in the program's hash.
    // The listing now names the program's content, so a look-up that did not check the signature
    // would accept it.
    auto tampered = [&] {
        TestPki::WriteCatalog(catalog, {other}, pki.Maker());
        // Put the program's hash where the other file's stood: the catalog's signature no longer holds.
        std::string bytes = skvtest::ReadFile(catalog);
        // SHA-256 of a file as 64 lower-case hex digits, two for each byte: 0xA7 gives kHex[10]
        // and kHex[7], "a7". This must match the catalog's own notation, or the search below finds
        // nothing.
        auto hex = [](const std::string& path) {
            std::string line = skvtest::ReadFile(path);
            unsigned char digest[32];
            unsigned int length = 0;
            EVP_Digest(line.data(), line.size(), digest, &length, EVP_sha256(), nullptr);
            static const char kHex[] = "0123456789abcdef";
            std::string text;
            for (unsigned char b : digest) text += {kHex[b >> 4], kHex[b & 15]};
            return text;
        };
        size_t at = bytes.find(hex(other));
        ASSERT_NE(at, std::string::npos);
        // Both hashes are 64 characters long, so nothing else in the catalog moves and only the
        // signed text is changed.
        bytes.replace(at, 64, hex(program));
        skvtest::WriteFile(catalog, bytes);
    };
    struct Case {
        std::string name;
        // A function rather than ready bytes, because the cases share one catalog path and each
        // must write its catalog just before its own checks.
        std::function<void()> write;
        const char* signer;  // null: no catalog counts
    };
    const Case cases[] = {
        {"maker",
         [&] {
             TestPki::WriteCatalog(catalog, {other, program}, pki.Maker());
         },
         "Zorvik Labs, Inc."},
        {"europe", [&] { TestPki::WriteCatalog(catalog, {program}, pki.MakerEurope()); },
         "Zorvik Labs, Inc. Europe"},
        {"not listing the program", [&] { TestPki::WriteCatalog(catalog, {other}, pki.Maker()); }, nullptr},
        {"forged: untrusted root", [&] { TestPki::WriteCatalog(catalog, {program}, pki.MakerUntrusted()); },
         nullptr},
        {"no code-signing usage",
         [&] { TestPki::WriteCatalog(catalog, {program}, pki.MakerWithoutCodeSigning()); }, nullptr},
        {"tampered after signing", tampered, nullptr},
        {"unsigned listing",
         [&] {
             TestPki::WriteCatalog(catalog, {program}, pki.Maker());
             std::string listing = skvtest::ReadFile(catalog);
             size_t at = listing.find("  scanner.bin\n");
             // Keeps only the program's entry and drops the signature. The search text is 14
             // characters long (two spaces, the 11-character name, a line feed) and the 64 hex
             // digits stand right before it, so 78 bytes starting at at - 64 are one whole line.
             skvtest::WriteFile(catalog, listing.substr(at - 64, 64 + 14));
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A catalog left over from the case before could vouch for the program; on the first turn
        // there is nothing to remove, which is no error.
        std::filesystem::remove(catalog);
        c.write();
        skvtest::LogCapture own;
        for (bool extended : {false, true}) {
            Outcome outcome = Check(extended, program, 0);
            EXPECT_EQ(outcome.verdict, c.signer ? 1u : 0u);
            EXPECT_EQ(outcome.status, c.signer ? 1u : 0u);
            EXPECT_EQ(outcome.signer, c.signer ? c.signer : "");
        }
        EXPECT_EQ(VerifyProgramSignature(W(program)), c.signer != nullptr);
        // Three look-ups reach this line: one from each variant and one from
        // VerifyProgramSignature. The count is taken before the library check, and needs its own
        // capture because every case checks the same path.
        EXPECT_EQ(
            own.Count("DigitalSignVerifier::_ZvSigVerifyFileImp() CryptCATAdminEnumCatalogFromHash failed (" +
                      program + ") with error 1168"),
            c.signer ? 0u : 3u);
        // The file carries no signature of its own, so even the maker's valid catalog must not
        // make it pass as a library.
        EXPECT_FALSE(LibraryCheck({"scanner.bin"}));
    }
}

TEST_F(SignVerifierTest, ALongSignerNameArrivesCutTo259Characters) {
    // 17 characters of the maker's name, a space and 300 more make 318, of which the first 259 are
    // expected back. The cut falls in the padding, so the maker's name survives and the program
    // check still finds it.
    std::string name = kMaker + " " + std::string(300, 'x');
    std::string path = SignedFile("long.dll", pki.Issue(name));
    for (bool extended : {false, true}) {
        Outcome outcome = Check(extended, path, 1);
        EXPECT_EQ(outcome.verdict, 1u);
        EXPECT_EQ(outcome.signer, name.substr(0, 259));
    }
    EXPECT_TRUE(VerifyProgramSignature(W(path)));
}

TEST_F(SignVerifierTest, GetFileSignerLeavesTheBufferAloneWithoutASignature) {
    SignerBuffer signer = {u'k', u'e', u'p', u't'};
    EXPECT_FALSE(DigitalSignVerifier::_GetFileSigner(W(File("plain.bin")), signer));
    EXPECT_EQ(N(signer), "kept");
    // The name is read without being judged: the lower-case signer, which neither the library nor
    // the program check accepts, is returned as it stands.
    EXPECT_TRUE(
        DigitalSignVerifier::_GetFileSigner(W(SignedFile("signed.bin", pki.MakerLowerCase())), signer));
    EXPECT_EQ(N(signer), "zorvik labs, inc.");
}

// What is run is what was checked: replacing the path after the check changes nothing.
TEST_F(SignVerifierTest, AVerifiedProgramRunsTheCheckedFileEvenWhenThePathIsReplaced) {
    std::string program = (dir.path() / "scanner").string();
    std::filesystem::copy_file("/bin/true", program);
    TestPki::Sign(program, pki.Maker());
    // The owner needs the execute right to start the file, whatever mode signing has left it with.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    // Receives the file that was checked, still open. It is what gets started later, so it has to
    // live until after StartPinnedProgram.
    platform::PinnedFile verified;
    ASSERT_TRUE(VerifyProgramSignature(W(program), &verified));
    std::string impostor = (dir.path() / "impostor").string();
    std::filesystem::copy_file("/bin/false", impostor);
    // The rename puts another file under the same path, while the one held by verified stays as it
    // was. The exit code tells the two apart: 0 from the checked program, 1 from the impostor.
    std::filesystem::rename(impostor, program);

    uint32_t pid = 0;
    ASSERT_TRUE(platform::StartPinnedProgram(verified, {}, pid));
    int status = 0;
    // Waits for exactly the process started above and collects it, so that status is filled in
    // before it is looked at.
    ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the replaced file ran";

    // A new check of the path sees the unsigned impostor. On refusal the caller's file must stay
    // closed, so there is nothing that could be started by mistake.
    platform::PinnedFile refused;
    EXPECT_FALSE(VerifyProgramSignature(W(program), &refused));
    EXPECT_FALSE(refused.IsOpen());
}

}  // namespace
