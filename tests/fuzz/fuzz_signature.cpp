// Fuzzes what a signature check reads from a file: the appended trailer, the CMS inside it, the
// signer names, catalog content, and the whole check through a descriptor.
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/CodeSignature.h"
#include "platform/PinnedFile.h"
#include "platform/Text.h"
#include "platform/posix/CmsSignature.h"

using namespace platform::posix;

namespace {

// A path that can't be opened is passed over in silence, so a read-only corpus folder gives no
// seeds and the run goes on.
void WriteSeed(const std::string& path, const std::string& bytes) {
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
}

// OpenSSL allocates the output because der starts as null, so it is released with OPENSSL_free
// once copied. A failed encoding gives a negative length, which becomes an empty string.
std::string Der(CMS_ContentInfo* cms) {
    unsigned char* der = nullptr;
    int length = i2d_CMS_ContentInfo(cms, &der);
    std::string bytes(reinterpret_cast<char*>(der), length > 0 ? static_cast<size_t>(length) : 0);
    OPENSSL_free(der);
    return bytes;
}

// Seeds made at run time (no key material in the tree): a signed file and a signed catalog, by a
// self-signed code-signing certificate.
void MakeSeeds(const std::string& folder) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // The stored value 2 means X.509 version 3, the version that may carry the extension added
    // below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Fuzz Signer"), -1, -1, 0);
    // The name is copied, so the subject must be complete by now. Using the subject as issuer
    // makes the certificate self-signed.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_set_pubkey(certificate, key);
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, &context, NID_ext_key_usage, "codeSigning");
    X509_add_ext(certificate, usage, -1);
    X509_EXTENSION_free(usage);
    // The signature covers all the fields set above, so signing comes last.
    X509_sign(certificate, key, EVP_sha256());

    const std::string content = "seed content\n";
    // One line in checksum-list form: 64 hex digits for a 32-byte hash, two spaces and a name.
    const std::string listing = std::string(64, 'a') + "  seed\n";
    for (bool detached : {true, false}) {
        const std::string& signedText = detached ? content : listing;
        BIO* input = BIO_new_mem_buf(signedText.data(), static_cast<int>(signedText.size()));
        // CMS_BINARY keeps the line ends as they are. The signed file uses a detached signature
        // because its content already stands in front of the CMS; the catalog carries its listing
        // inside.
        unsigned int flags = CMS_BINARY | CMS_NOSMIMECAP | (detached ? CMS_DETACHED : 0u);
        CMS_ContentInfo* cms = CMS_sign(certificate, key, nullptr, input, flags);
        std::string der = cms ? Der(cms) : std::string();
        if (detached) {
            uint8_t trailer[kTrailerSize];
            // The trailer comes last in the file and records the DER size, so a reader can start
            // at the end and work back to the CMS and the content.
            BuildTrailer(static_cast<uint32_t>(der.size()), trailer);
            WriteSeed(folder + "/seed-signed-file",
                      content + der + std::string(reinterpret_cast<char*>(trailer), kTrailerSize));
        } else {
            WriteSeed(folder + "/seed-catalog", der);
        }
        CMS_ContentInfo_free(cms);
        BIO_free(input);
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
}

}  // namespace

// libFuzzer calls this once before it loads the corpus, so seeds written here are picked up in the
// same run.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The first argument that is a folder is the corpus libFuzzer is about to read.
    for (int k = 1; k < *argc; ++k) {
        struct stat info {};
        if ((*argv)[k][0] != '-' && ::stat((*argv)[k], &info) == 0 && S_ISDIR(info.st_mode)) {
            MakeSeeds((*argv)[k]);
            break;
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t kHash[32] = {};

    // The trailer and the CMS on their own.
    size_t tail = size < kTrailerSize ? size : kTrailerSize;
    Trailer trailer;
    // The parser gets just the last bytes, at most kTrailerSize, plus the full size. Present has
    // to mean that contentLength and cmsLength fit within size, as the next line uses both to
    // address the input directly.
    if (size > 0 && ParseTrailer(data + size - tail, tail, size, trailer) == TrailerState::Present) {
        CmsPtr cms = ParseCms(data + trailer.contentLength, trailer.cmsLength);
        for (int k = 0; k < SignerCount(cms.get()); ++k) SimpleDisplayName(SignerCertificate(cms.get(), k));
    }

    // The input as a catalog.
    if (CmsPtr catalog = ParseCms(data, size)) {
        // The content pointer is null in a detached CMS, which has no listing to search.
        ASN1_OCTET_STRING** content = CMS_get0_content(catalog.get());
        if (content && *content)
            CatalogListsHash(ASN1_STRING_get0_data(*content),
                             static_cast<size_t>(ASN1_STRING_length(*content)), kHash);
    }
    // The raw input goes to the listing search as well, so mutations reach it without first having
    // to form a valid CMS.
    if (size > 0) CatalogListsHash(data, size, kHash);

    // The whole check, through a descriptor as the verifier makes it.
    int fd = ::memfd_create("fuzz-signature", MFD_CLOEXEC);
    if (fd < 0) return 0;
    // Empty input skips the write but is still checked, as an empty file.
    if (size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size)) {
        platform::PinnedFile file;
        // The file class opens by path, and this path names the memory file for as long as fd
        // stays open.
        if (file.Open(platform::Utf8ToUtf16("/proc/self/fd/" + std::to_string(fd)))) {
            platform::EmbeddedSignatureCheck check;
            platform::VerifyEmbeddedSignature(file, check);
            // The first check, made with the default index, supplies secondaryCount. At most three
            // more follow: a count of 10 gives indexes 1, 2 and 3.
            for (uint32_t index = 1; index <= check.secondaryCount && index < 4; ++index) {
                check.index = index;
                platform::VerifyEmbeddedSignature(file, check);
            }
            std::u16string name;
            platform::GetEmbeddedSignerName(file, name);
        }
    }
    ::close(fd);
    return 0;
}
