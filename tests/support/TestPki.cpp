/*
 * Makes a small certificate authority with OpenSSL and issues signing identities from it as key
 * and chain files. The constructor builds two authorities: InstallTrustAnchors() writes out the
 * root of the first, while the root of the second is never installed. Issue() makes a leaf under
 * either one, remembers it, and stores its files in the object's temporary folder, so their paths
 * hold as long as the object does. The signing functions hand those paths to platform/Signing.h.
 * Failed setup steps throw, whereas failed signing fails the test and returns false.
 */
#include "support/TestPki.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace skvtest {

// Owns its keys and certificates. An authority without an intermediate lets the issuing pointers
// equal the root's own.
struct TestPki::Authority {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    EVP_PKEY* issuingKey = nullptr;  // the key that signs leaf certificates
    X509* issuingCertificate = nullptr;
    std::string chainPem;  // what a leaf's chain file carries after the leaf
    ~Authority() {
        // Shared pointers must be freed once only, hence the comparisons. They come first, while
        // the root's pointers are still valid to compare with.
        if (issuingCertificate != certificate) X509_free(issuingCertificate);
        if (issuingKey != key) EVP_PKEY_free(issuingKey);
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

namespace {

// Throwing ends the setup at once, so no later step works on a null key or certificate.
void Require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(std::string("test PKI: ") + what);
}

std::string ToPem(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    // data points into the BIO's own memory and has no terminating zero, so it is copied by length
    // before the BIO is freed.
    long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

std::string ToPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is stored unencrypted and can be loaded without a
    // prompt.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    // The context lets OpenSSL work out values such as "hash" and "keyid:always" from the subject
    // and issuer certificates.
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // X509_add_ext adds a copy (-1 puts it last), so the extension made here is still ours to
    // free.
    Require(extension && X509_add_ext(certificate, extension, -1), "extension");
    X509_EXTENSION_free(extension);
}

// A certificate for key, signed by issuerKey (self-signed when issuer is null). The common name
// is set as UTF-8 without the usual length limit, so long names can be tested.
X509* MakeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                      bool ca, const char* extendedUsage, long serial, bool expired = false,
                      const char* leafKeyUsage = "critical,digitalSignature") {
    X509* certificate = X509_new();
    Require(certificate, "X509_new");
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Offsets in seconds from now. A normal certificate is valid from an hour ago for 30 more
    // days; an expired one began two hours ago and ended one hour ago.
    X509_gmtime_adj(X509_getm_notBefore(certificate), expired ? -7200 : -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), expired ? -3600 : 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Skyvane Test PKI"), -1, -1, 0);
    // The plain string type is what avoids the limit: with MBSTRING_UTF8, as used for "O", OpenSSL
    // checks the length against its table, which allows 64 characters for a common name.
    Require(X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(commonName.data()),
                                       static_cast<int>(commonName.size()), -1, 0),
            "common name");
    // When self-signed, the subject doubles as issuer, so both name entries must be in place by
    // now.
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(certificate, key);
    X509* extensionIssuer = issuer ? issuer : certificate;
    AddExtension(certificate, extensionIssuer, NID_basic_constraints,
                 ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(certificate, extensionIssuer, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : leafKeyUsage);
    // The hash is taken over the public key, which therefore has to be set before this.
    AddExtension(certificate, extensionIssuer, NID_subject_key_identifier, "hash");
    // This copies the issuer's subject key identifier and fails if there is none; issuers made by
    // this function have one. A root names no other key, so it goes without.
    if (issuer) AddExtension(certificate, extensionIssuer, NID_authority_key_identifier, "keyid:always");
    if (extendedUsage) AddExtension(certificate, extensionIssuer, NID_ext_key_usage, extendedUsage);
    // Signing comes last because the signature covers all the fields above; a later change would
    // invalidate it. The result is the signature's length, or 0 on failure.
    Require(X509_sign(certificate, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

// The caller owns the key and must free it.
EVP_PKEY* NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Require(key, "key generation");
    return key;
}

void WriteText(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    Require(file && std::fwrite(text.data(), 1, text.size(), file) == text.size(), "write");
    std::fclose(file);
}

}  // namespace

TestPki& TestPki::Get() {
    // Built on the first call and destroyed at normal process exit, which also removes the issued
    // files.
    static TestPki pki;
    return pki;
}

// Each root comes before what it signs. The trusted chain text holds the intermediate but not the
// root, which a verifier has to get from the installed anchors.
TestPki::TestPki() : trusted_(new Authority), untrusted_(new Authority) {
    trusted_->key = NewKey();
    trusted_->certificate =
        MakeCertificate("Skyvane Test Root", trusted_->key, nullptr, nullptr, true, nullptr, 1);
    trusted_->issuingKey = NewKey();
    trusted_->issuingCertificate = MakeCertificate("Skyvane Test Code Signing CA", trusted_->issuingKey,
                                                   trusted_->certificate, trusted_->key, true, nullptr, 2);
    trusted_->chainPem = ToPem(trusted_->issuingCertificate);
    trustedRootPem_ = ToPem(trusted_->certificate);

    untrusted_->key = NewKey();
    untrusted_->certificate =
        MakeCertificate("Untrusted Test Root", untrusted_->key, nullptr, nullptr, true, nullptr, 1);
    // This root signs leaves directly. The shared pointers rely on the comparisons in
    // ~Authority().
    untrusted_->issuingKey = untrusted_->key;
    untrusted_->issuingCertificate = untrusted_->certificate;
    untrusted_->chainPem = ToPem(untrusted_->certificate);
}

TestPki::~TestPki() {
    delete trusted_;
    delete untrusted_;
}

const SigningIdentity& TestPki::Issue(const std::string& commonName, CertUsage usage, bool trusted) {
    // The lookup key joins all three arguments: a trusted code-signing leaf for "Example" is
    // "Example|0|t", the untrusted one "Example|0|u". Equal arguments thus return the earlier
    // identity without making a new key pair.
    std::string key = commonName + "|" + std::to_string(static_cast<int>(usage)) + (trusted ? "|t" : "|u");
    auto found = issued_.find(key);
    if (found != issued_.end()) return found->second;

    Authority& authority = trusted ? *trusted_ : *untrusted_;
    EVP_PKEY* leafKey = NewKey();
    // counter_ is raised here and used again for the file name below: the first leaf has serial
    // 101 and the files "leaf-1.key" and "leaf-1.pem". Serials 1 and 2 belong to the authorities.
    X509* leaf =
        MakeCertificate(commonName, leafKey, authority.issuingCertificate, authority.issuingKey, false,
                        usage == CertUsage::NoCodeSigning ? "serverAuth" : "codeSigning", 100 + ++counter_,
                        usage == CertUsage::CodeSigningExpired,
                        usage == CertUsage::CodeSigningWithoutSignature ? "critical,keyEncipherment"
                                                                        : "critical,digitalSignature");
    SigningIdentity identity;
    identity.name = commonName;
    std::string base = (dir_.path() / ("leaf-" + std::to_string(counter_))).string();
    identity.files.keyPath = base + ".key";
    identity.files.chainPath = base + ".pem";
    WriteText(identity.files.keyPath, ToPem(leafKey));
    // The leaf goes first, followed by the certificate that issued it.
    WriteText(identity.files.chainPath, ToPem(leaf) + authority.chainPem);
    X509_free(leaf);
    EVP_PKEY_free(leafKey);
    // References into a std::map survive later insertions, so callers may keep the identity while
    // others are issued.
    return issued_.emplace(key, identity).first->second;
}

void TestPki::InstallTrustAnchors(const std::string& systemRoot) const {
    std::filesystem::create_directories(systemRoot + "/etc/skyvane");
    WriteText(systemRoot + "/etc/skyvane/trusted-roots.pem", trustedRootPem_);
}

// EXPECT_TRUE reports the signer's error and lets the test go on; callers that cannot continue
// without the signature use the result.
bool TestPki::Sign(const std::string& path, const SigningIdentity& signer) {
    std::string error;
    bool ok = platform::signing::SignFile(path, signer.files, error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

bool TestPki::AddSigner(const std::string& path, const SigningIdentity& signer) {
    std::string error;
    bool ok = platform::signing::AddSigner(path, signer.files, error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

bool TestPki::WriteCatalog(const std::string& catalogPath, const std::vector<std::string>& files,
                           const SigningIdentity& signer) {
    std::string error;
    bool ok = platform::signing::WriteCatalog(catalogPath, files, signer.files, error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

TrustedSystemRoot::TrustedSystemRoot() {
    // The base class has already created the folder and pointed the environment at it.
    TestPki::Get().InstallTrustAnchors(root().string());
    std::filesystem::create_directories(CatalogsFolder());
}

}  // namespace skvtest
