// Authenticode checks on Windows: every verdict on a PE file signed here by a test PKI (see
// codesig/make-signed-files.sh; its root and catalogs are trusted through codesig/add_test_trust, or
// under Wine through codesig/CodesigFiles.h), each one rejected by one check only.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Win32TestSupport.h"
#include "codesig/CodesigFiles.h"
#include "common/SignVerifier.h"
#include "platform/CodeSignature.h"
#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/Text.h"
#include "support/TestSupport.h"

namespace {

const std::u16string kMaker = u"Zorvik Labs, Inc.";
const std::u16string kForeign = u"Foreign Software Ltd";

using win32test::CodesigFile;

// Wine's trust provider checks the primary signature whatever index it is asked for; the launcher
// then refuses the secondary one, since the signer checked is not the one asked for.
bool SecondarySignaturesVerify() {
    return !win32test::RunningUnderWine();
}

// Wine 8 lacks CryptCATAdminCalcHashFromFileHandle2 (its CryptCATAdminAcquireContext2 is a stub), so
// the checks take the basic variant there, and only the primary signature counts.
bool ExtendedVariant() {
    return DigitalSignVerifier::UsesExtendedVariant();
}

class Win32CodeSignature : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(win32test::TrustTestRoot()); }
};

std::string Narrow(const std::u16string& text) {
    return platform::Utf16ToUtf8(text);
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string HexBytes(const uint8_t* bytes, uint32_t size) {
    std::string text;
    char pair[3];
    for (uint32_t k = 0; k < size; ++k) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[k]);
        text += pair;
    }
    return text;
}

struct Verdict {
    uint32_t result;
    uint32_t secondaryCount;
    std::u16string signer;
};

Verdict Verify(const std::string& name, uint32_t index = 0) {
    platform::PinnedFile file;
    EXPECT_TRUE(file.Open(CodesigFile(name))) << name << ": " << platform::GetLastError();
    platform::EmbeddedSignatureCheck check;
    check.index = index;
    uint32_t result = platform::VerifyEmbeddedSignature(file, check);
    EXPECT_EQ(platform::GetLastError(), result) << name;
    return {result, check.secondaryCount, check.signer};
}

TEST_F(Win32CodeSignature, EachVerdictComesFromTheCheckThatMakesIt) {
    const uint32_t secondary = SecondarySignaturesVerify() ? 0 : platform::kTrustNoSignature;
    const struct {
        const char* file;
        uint32_t index;
        uint32_t result;
        uint32_t secondaryCount;
        std::u16string signer;
    } cases[] = {
        {"signed.exe", 0, 0, 0, kMaker},
        {"signed.dll", 0, 0, 0, kMaker},
        {"foreign.exe", 0, 0, 0, kForeign},  // trusted; the name is the caller's business
        {"unsigned.exe", 0, platform::kTrustNoSignature, 0, u""},
        {"tampered.exe", 0, platform::kTrustBadDigest, 0, u""},
        // Wine's trust provider accepts these three; the launcher's own chain check refuses them.
        {"untrusted.exe", 0, platform::kTrustUntrustedRoot, 0, u""},
        {"noeku.exe", 0, platform::kTrustWrongUsage, 0, u""},
        // No usage list at all: the chain would take it for good for everything.
        {"nousage.exe", 0, platform::kTrustWrongUsage, 0, u""},
        {"expired.exe", 0, platform::kTrustExpired, 0, u""},
        // The maker's name, a NUL and more: a name read up to the NUL would pass for the maker's.
        {"nulname.exe", 0, platform::kTrustInvalidName, 0, u""},
        // A failing primary signature, then a good secondary one.
        {"nested-maker.exe", 0, platform::kTrustUntrustedRoot, 1, u""},
        {"nested-maker.exe", 1, secondary, 1, secondary ? std::u16string() : kMaker},
        {"nested-foreign.exe", 1, secondary, 1, secondary ? std::u16string() : kForeign},
        {"nested-maker.exe", 2, platform::kTrustNoSignature, 1, u""},
        {"maker-then-foreign.dll", 0, 0, 1, kMaker},
        {"maker-then-foreign.dll", 1, secondary, 1, secondary ? std::u16string() : kForeign},
    };
    for (const auto& c : cases) {
        Verdict verdict = Verify(c.file, c.index);
        std::string label = std::string(c.file) + " [" + std::to_string(c.index) + "]";
        EXPECT_EQ(Hex(verdict.result), Hex(c.result)) << label;
        EXPECT_EQ(verdict.secondaryCount, c.secondaryCount) << label;
        EXPECT_EQ(Narrow(verdict.signer), Narrow(c.signer)) << label;
    }
}

TEST_F(Win32CodeSignature, AClosedFileIsNoSignature) {
    platform::PinnedFile closed;
    platform::EmbeddedSignatureCheck check;
    EXPECT_EQ(platform::VerifyEmbeddedSignature(closed, check), platform::kTrustFileError);
    std::u16string name = u"kept";
    EXPECT_FALSE(platform::GetEmbeddedSignerName(closed, name));
    EXPECT_EQ(name, u"kept");
}

TEST_F(Win32CodeSignature, TheFirstSignersNameIsReadWithoutATrustDecision) {
    const struct {
        const char* file;
        bool found;
        std::u16string name;
    } cases[] = {
        {"signed.exe", true, kMaker},         {"untrusted.exe", true, kMaker},  // not trusted, but named
        {"nested-foreign.exe", true, kMaker}, {"maker-then-foreign.dll", true, kMaker},
        {"foreign.dll", true, kForeign},      {"unsigned.exe", false, u"kept"},
    };
    for (const auto& c : cases) {
        platform::PinnedFile file;
        ASSERT_TRUE(file.Open(CodesigFile(c.file)));
        std::u16string name = u"kept";
        EXPECT_EQ(platform::GetEmbeddedSignerName(file, name), c.found) << c.file;
        EXPECT_EQ(Narrow(name), Narrow(c.name)) << c.file;
    }
}

// The library check: embedded signatures only, the maker's name exactly, the secondary signatures in
// the extended variant only.
TEST_F(Win32CodeSignature, LibrariesPassOnlyWithTheMakersEmbeddedSignature) {
    const std::string failed = "DigitalSignVerifier::_FileSigMultiCheck() Failed to verify file(";
    const std::string invalid = "DigitalSignVerifier::_FileSigMultiCheck() Invalid library(";
    const bool secondaryTried = ExtendedVariant() && SecondarySignaturesVerify();
    const struct {
        const char* file;
        bool passes;
        std::string line;  // the error line, before the path
        std::string after;
    } cases[] = {
        {"signed.dll", true, "", ""},
        {"nested-maker.exe", secondaryTried, failed, ")"},
        {"maker-then-foreign.dll", true, "", ""},
        {"unsigned.exe", false, failed, ")"},
        {"tampered.exe", false, failed, ")"},
        {"untrusted.exe", false, failed, ")"},
        {"noeku.exe", false, failed, ")"},
        {"nousage.exe", false, failed, ")"},
        {"expired.exe", false, failed, ")"},
        {"catalogued.exe", false, failed, ")"},  // a catalog does not count for a library
        {"foreign.dll", false, invalid, "), acquired signer = Foreign Software Ltd"},
        // Its primary signature fails; where the secondary one is tried, it is the wrong signer's.
        {"nested-foreign.exe", false, secondaryTried ? invalid : failed,
         secondaryTried ? "), acquired signer = Foreign Software Ltd" : ")"},
    };
    for (const auto& c : cases) {
        skvtest::LogCapture log;
        std::vector<platform::PinnedFile> verified;
        const std::u16string path = CodesigFile(c.file);
        size_t cut = path.rfind(u'\\');
        bool passes = DigitalSignVerifier::_FileSigMultiCheck(path.substr(0, cut + 1), {path.substr(cut + 1)},
                                                              MAKER_SIGNER_NAME, &verified);
        EXPECT_EQ(passes, c.passes) << c.file;
        EXPECT_EQ(verified.size(), c.passes ? 1u : 0u) << c.file;
        if (!c.passes) {
            EXPECT_TRUE(log.Has(c.line + Narrow(path) + c.after)) << c.file << "\n" << log.Text();
        }
    }
}

TEST_F(Win32CodeSignature, TheBasicVariantChecksThePrimarySignatureOnly) {
    skvtest::LogCapture log;
    const std::u16string path = CodesigFile("nested-maker.exe");
    SignerBuffer signer = {};
    uint32_t status = 7;
    EXPECT_EQ(DigitalSignVerifier::_ZvSigVerifyFileImp(path, signer, status, 1), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(log.Has("DigitalSignVerifier::_ZvSigVerifyFileImp() WinVerifyTrust failed (" + Narrow(path) +
                        ") with error " + std::to_string(platform::kTrustUntrustedRoot) +
                        ", unable to verify embedded signature"))
        << log.Text();
    const bool secondary = SecondarySignaturesVerify();
    EXPECT_EQ(DigitalSignVerifier::_ZvSigVerifyFileImp2(path, signer, status, 1), secondary ? 1u : 0u);
    EXPECT_EQ(status, secondary ? 1u : 0u);
    EXPECT_EQ(Narrow(signer), secondary ? Narrow(kMaker) : "");
    const uint32_t secondaryResult = secondary ? 0 : platform::kTrustNoSignature;
    EXPECT_EQ(log.Count("DigitalSignVerifier::_ZvSigVerifyFileImp2() Verifying primary signature... (" +
                        std::to_string(platform::kTrustUntrustedRoot) + ")"),
              1u);
    EXPECT_EQ(log.Count("DigitalSignVerifier::_ZvSigVerifyFileImp2() Verifying secondary signature[1]... (" +
                        std::to_string(secondaryResult) + ")"),
              1u)
        << log.Text();
}

// Programs: a trusted catalog that lists the file counts as much as an embedded signature.
TEST_F(Win32CodeSignature, ProgramsPassThroughATrustedCatalogOrTheirOwnSignature) {
    const struct {
        const char* file;
        bool passes;
    } cases[] = {
        {"catalogued.exe", true},             // listed in the maker's catalog
        {"signed.exe", true},                 // no catalog; its own signature
        {"unsigned.exe", false},              // in no catalog, not signed
        {"catalogued-untrusted.exe", false},  // listed only in a catalog of an untrusted signer
        {"foreign.exe", false},
    };
    for (const auto& c : cases) {
        skvtest::LogCapture log;
        const std::u16string path = CodesigFile(c.file);
        platform::PinnedFile verified;
        EXPECT_EQ(VerifyProgramSignature(path, &verified), c.passes) << c.file << "\n" << log.Text();
        EXPECT_EQ(verified.IsOpen(), c.passes) << c.file;
    }
}

TEST_F(Win32CodeSignature, ACatalogHitNamesTheCatalogAndItsVerifiedSigner) {
    EXPECT_EQ(platform::HasExtendedCatalogFunctions(), !win32test::RunningUnderWine());
    const bool extended = platform::HasExtendedCatalogFunctions();
    platform::CatalogAdmin* admin =
        extended ? platform::CatAdminAcquireContext2() : platform::CatAdminAcquireContext();
    ASSERT_NE(admin, nullptr) << platform::GetLastError();
    const struct {
        const char* file;
        bool found;
        const char* catalog;
    } cases[] = {{"catalogued.exe", true, "\\maker.cat"},
                 {"unsigned.exe", false, ""},
                 {"catalogued-untrusted.exe", false, ""}};
    for (const auto& c : cases) {
        platform::PinnedFile file;
        ASSERT_TRUE(file.Open(CodesigFile(c.file)));
        uint8_t hash[64] = {};
        uint32_t size = sizeof hash;
        ASSERT_TRUE(extended ? platform::CatAdminCalcHashFromFileHandle2(admin, file, size, hash)
                             : platform::CatAdminCalcHashFromFileHandle(file, size, hash))
            << platform::GetLastError();
        platform::CatalogEntry* entry = platform::CatAdminEnumCatalogFromHash(admin, hash, size);
        EXPECT_EQ(entry != nullptr, c.found) << c.file << " " << HexBytes(hash, size);
        if (!entry) {
            EXPECT_EQ(platform::GetLastError(), platform::kErrNotFound) << c.file;
            continue;
        }
        platform::CatalogInfo info;
        EXPECT_TRUE(platform::CatCatalogInfoFromContext(entry, info));
        EXPECT_EQ(Narrow(info.signer), Narrow(kMaker));
        const std::string catalog = Narrow(info.path);
        ASSERT_GE(catalog.size(), std::string(c.catalog).size());
        EXPECT_EQ(catalog.substr(catalog.size() - std::string(c.catalog).size()), c.catalog);
        platform::CatAdminReleaseCatalogContext(admin, entry);
    }
    platform::CatAdminReleaseContext(admin);
}

TEST_F(Win32CodeSignature, TheCatalogHashNeedsRoomAndLeavesTheFilePosition) {
    platform::PinnedFile file;
    ASSERT_TRUE(file.Open(CodesigFile("catalogued.exe")));
    uint8_t hash[64] = {};
    uint32_t size = 4;
    EXPECT_FALSE(platform::CatAdminCalcHashFromFileHandle(file, size, hash));
    EXPECT_EQ(platform::GetLastError(), platform::kErrInsufficientBuffer);
    EXPECT_GT(size, 4u);
    HANDLE handle = platform::win32::ToHandle(file.Handle());
    LARGE_INTEGER moved{}, position{};
    moved.QuadPart = 5;
    ASSERT_TRUE(::SetFilePointerEx(handle, moved, nullptr, FILE_BEGIN));
    uint8_t again[64] = {};
    size = sizeof again;
    ASSERT_TRUE(platform::CatAdminCalcHashFromFileHandle(file, size, again));
    ASSERT_TRUE(::SetFilePointerEx(handle, LARGE_INTEGER{}, &position, FILE_CURRENT));
    EXPECT_EQ(position.QuadPart, 5);
    // Both calls hash the same bytes: the hash does not depend on where the file was read last.
    uint8_t first[64] = {};
    uint32_t firstSize = sizeof first;
    ASSERT_TRUE(platform::CatAdminCalcHashFromFileHandle(file, firstSize, first));
    EXPECT_EQ(firstSize, size);
    EXPECT_EQ(std::string(first, first + firstSize), std::string(again, again + size));
}

// A file that someone holds open for writing cannot be held against changes: it is refused before
// any check, never checked by its path and then used by its path.
TEST_F(Win32CodeSignature, AFileOpenForWritingIsRefusedUnchecked) {
    const std::u16string path = CodesigFile("signed.dll");
    HANDLE writer = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE) << ::GetLastError();
    skvtest::LogCapture log;
    std::vector<platform::PinnedFile> verified;
    size_t cut = path.rfind(u'\\');
    EXPECT_FALSE(DigitalSignVerifier::_FileSigMultiCheck(path.substr(0, cut + 1), {path.substr(cut + 1)},
                                                         MAKER_SIGNER_NAME, &verified));
    EXPECT_TRUE(verified.empty());
    platform::PinnedFile program;
    EXPECT_FALSE(VerifyProgramSignature(path, &program));
    EXPECT_FALSE(program.IsOpen());
    ::CloseHandle(writer);
    const std::string openFailed =
        "DigitalSignVerifier::_ZvSigVerifyFileImp() Failed to open file(" + Narrow(path) + ")";
    EXPECT_EQ(log.Count(ExtendedVariant() ? openFailed + " " + std::to_string(ERROR_SHARING_VIOLATION)
                                          : openFailed),
              2u)
        << log.Text();
    EXPECT_TRUE(
        log.Has("DigitalSignVerifier::_FileSigMultiCheck() Failed to verify file(" + Narrow(path) + ")"));
    EXPECT_TRUE(log.Has("Cannot verify digital signature of program " + Narrow(path) + "."));
    // Once the writer is gone the same file passes.
    EXPECT_TRUE(DigitalSignVerifier::_FileSigMultiCheck(path.substr(0, cut + 1), {path.substr(cut + 1)},
                                                        MAKER_SIGNER_NAME, &verified));
}

}  // namespace
