// The embedded-signature check of a large (sparse) file carrying many signers: untrusted signers
// cost no hashing at all, and a trusted one costs one pass over the content however many signers
// the file has. And the whole check of a program (catalog look-up, then the embedded signature)
// against `openssl dgst -sha256` of the same file: one pass over the bytes is the floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "common/SignVerifier.h"
#include "platform/CodeSignature.h"
#include "platform/PinnedFile.h"
#include "platform/Text.h"
#include "platform/posix/CmsSignature.h"

namespace {

constexpr int kSigners = 16;

struct Identity {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

// A self-signed code-signing certificate: untrusted unless written into the trust anchors.
Identity MakeIdentity(const char* name) {
    Identity identity;
    identity.key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24);
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name), -1,
                               -1, 0);
    X509_set_issuer_name(certificate, subject);
    X509_set_pubkey(certificate, identity.key);
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                              std::pair{NID_ext_key_usage, "codeSigning"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(certificate, identity.key, EVP_sha256());
    identity.certificate = certificate;
    return identity;
}

// A sparse file of `size` zero bytes with the signers' signature appended, in order. The signatures
// cover the content only when `overContent`: an untrusted signer is refused before it is compared.
bool WriteSignedSparseFile(const std::string& path, uint64_t size, const std::vector<Identity>& signers,
                           bool overContent) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
    BIO* content = overContent ? BIO_new_fd(fd, BIO_NOCLOSE) : BIO_new_mem_buf("", 0);
    const unsigned int flags = CMS_BINARY | CMS_PARTIAL | CMS_DETACHED;
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
    for (const Identity& signer : signers)
        CMS_add1_signer(cms, signer.certificate, signer.key, EVP_sha256(), flags);
    bool ok = CMS_final(cms, content, nullptr, flags) == 1;
    unsigned char* der = nullptr;
    int length = i2d_CMS_ContentInfo(cms, &der);
    uint8_t trailer[platform::posix::kTrailerSize];
    platform::posix::BuildTrailer(static_cast<uint32_t>(length), trailer);
    ok = ok && length > 0 &&
         ::pwrite(fd, der, static_cast<size_t>(length), static_cast<off_t>(size)) == length &&
         ::pwrite(fd, trailer, sizeof trailer, static_cast<off_t>(size + static_cast<uint64_t>(length))) ==
             static_cast<ssize_t>(sizeof trailer);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(content);
    ::close(fd);
    return ok;
}

// Every signature of the file in turn, as the extended check tries them, until one verifies.
uint32_t CheckAllSigners(const platform::PinnedFile& file) {
    platform::EmbeddedSignatureCheck check;
    uint32_t result = platform::VerifyEmbeddedSignature(file, check);
    for (uint32_t index = 1; result != 0 && index <= check.secondaryCount; ++index) {
        check.index = index;
        result = platform::VerifyEmbeddedSignature(file, check);
    }
    return result;
}

// range(0): content size in MiB; range(1): 1 when the last signer is trusted.
void BM_ManySignersOverASparseFile(benchmark::State& state) {
    char folder[] = "/tmp/skvbench-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string root = folder;
    std::vector<Identity> signers;
    for (int k = 0; k < kSigners; ++k)
        signers.push_back(MakeIdentity(k + 1 == kSigners ? "Trusted" : "Stranger"));
    const bool lastTrusted = state.range(1) == 1;
    std::filesystem::create_directories(root + "/etc/skyvane");
    if (FILE* anchors = std::fopen((root + "/etc/skyvane/trusted-roots.pem").c_str(), "w")) {
        if (lastTrusted) PEM_write_X509(anchors, signers.back().certificate);
        std::fclose(anchors);
    }
    ::setenv("SKYVANE_SYSTEM_ROOT", root.c_str(), 1);
    const std::string path = root + "/signed.bin";
    const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
    platform::PinnedFile file;
    if (!WriteSignedSparseFile(path, size, signers, lastTrusted) || !file.Open(platform::Utf8ToUtf16(path))) {
        state.SkipWithError("cannot write the signed file");
    } else {
        const uint64_t passes = platform::posix::ContentDigestPasses();
        for (auto _ : state) {
            uint32_t result = CheckAllSigners(file);
            if ((result == 0) != lastTrusted) state.SkipWithError("unexpected verdict");
        }
        state.counters["content_passes_per_check"] = benchmark::Counter(
            static_cast<double>(platform::posix::ContentDigestPasses() - passes) / state.iterations());
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    }
    file.Close();
    for (Identity& signer : signers) {
        X509_free(signer.certificate);
        EVP_PKEY_free(signer.key);
    }
    std::filesystem::remove_all(root);
    ::unsetenv("SKYVANE_SYSTEM_ROOT");
}
// `size` bytes of noise (in the page cache, as a downloaded file is), signed by signer.
bool WriteSignedNoise(const std::string& path, uint64_t size, const Identity& signer) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
    std::mt19937_64 random(size);
    bool ok = true;
    for (uint64_t done = 0; ok && done < size;) {
        for (uint64_t& word : block) word = random();
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(block.size() * sizeof(uint64_t), size - done));
        ok = ::pwrite(fd, block.data(), chunk, static_cast<off_t>(done)) == static_cast<ssize_t>(chunk);
        done += chunk;
    }
    BIO* content = BIO_new_fd(fd, BIO_NOCLOSE);
    const unsigned int flags = CMS_BINARY | CMS_DETACHED;
    CMS_ContentInfo* cms = ok ? CMS_sign(signer.certificate, signer.key, nullptr, content, flags) : nullptr;
    unsigned char* der = nullptr;
    int length = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
    uint8_t trailer[platform::posix::kTrailerSize];
    platform::posix::BuildTrailer(static_cast<uint32_t>(length), trailer);
    ok = ok && length > 0 &&
         ::pwrite(fd, der, static_cast<size_t>(length), static_cast<off_t>(size)) == length &&
         ::pwrite(fd, trailer, sizeof trailer, static_cast<off_t>(size + static_cast<uint64_t>(length))) ==
             static_cast<ssize_t>(sizeof trailer);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(content);
    ::close(fd);
    return ok;
}

// range(0): size in MiB. ROUNDS (default 5) rounds, each the check (catalog look-up and embedded
// signature, the file opened anew) and then `openssl dgst -sha256` of the same file; the medians and
// their ratio (target: at most 1.15).
void BM_ProgramCheckAgainstOpensslDigest(benchmark::State& state) {
    char folder[] = "/tmp/skvbench-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string root = folder;
    Identity signer = MakeIdentity("Zorvik Labs, Inc.");
    std::filesystem::create_directories(root + "/etc/skyvane/catalogs");
    if (FILE* anchors = std::fopen((root + "/etc/skyvane/trusted-roots.pem").c_str(), "w")) {
        PEM_write_X509(anchors, signer.certificate);
        std::fclose(anchors);
    }
    ::setenv("SKYVANE_SYSTEM_ROOT", root.c_str(), 1);
    const std::string path = root + "/program.bin";
    const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
    const char* roundsText = std::getenv("ROUNDS");
    const int rounds = roundsText && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 5;
    if (!WriteSignedNoise(path, size, signer)) {
        state.SkipWithError("cannot write the signed file");
    } else {
        std::vector<double> checks, digests;
        for (auto _ : state) {
            for (int round = 0; round < rounds; ++round) {
                auto start = std::chrono::steady_clock::now();
                if (!VerifyProgramSignature(platform::Utf8ToUtf16(path))) state.SkipWithError("not verified");
                checks.push_back(bench::Seconds(std::chrono::steady_clock::now() - start));
                start = std::chrono::steady_clock::now();
                if (!bench::Run({"openssl", "dgst", "-sha256", path})) state.SkipWithError("no openssl");
                digests.push_back(bench::Seconds(std::chrono::steady_clock::now() - start));
            }
        }
        state.counters["check_ms"] = bench::Median(checks) * 1000;
        state.counters["openssl_ms"] = bench::Median(digests) * 1000;
        state.counters["ratio"] = bench::Median(checks) / bench::Median(digests);
    }
    X509_free(signer.certificate);
    EVP_PKEY_free(signer.key);
    std::filesystem::remove_all(root);
    ::unsetenv("SKYVANE_SYSTEM_ROOT");
}
BENCHMARK(BM_ProgramCheckAgainstOpensslDigest)
    ->ArgNames({"MiB"})
    ->Args({32})
    ->Args({256})
    ->Args({1024})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ManySignersOverASparseFile)
    ->ArgNames({"MiB", "last_trusted"})
    ->Args({1024, 0})
    ->Args({16384, 0})
    ->Args({256, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
