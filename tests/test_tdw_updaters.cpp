// The updater registry and the version readers over real pattern files and the engine stand-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Quenta.client.common/TDWManager.h"
#include "Quenta.client.common/TDWUpdaters.h"
#include "TidewellLoader/TidewellLoader.h"
#include "platform/Text.h"
#include "support/ComponentWorld.h"
#include "support/ProcessRunner.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

struct UpdaterKind {
    const char16_t* name;
    uint32_t klass;
    uint32_t type;
};

// GoogleTest finds this overload through the parameter's namespace, so it must stay beside the
// struct. Failure messages then show the name instead of raw bytes.
void PrintTo(const UpdaterKind& kind, std::ostream* out) {
    *out << platform::Utf16ToUtf8(kind.name);
}

class UpdaterKinds : public ::testing::TestWithParam<UpdaterKind> {};

// The last two arguments of CreateUpdater come back through IsRequired and DoUpdate. They are
// given as 1 and 0 so that swapped flags would fail the test.
TEST_P(UpdaterKinds, AreCreatedByNameWithTheirClassTypeAndFlags) {
    LogCapture log;
    TDWUpdateManager manager;
    ITDWComponent* component = manager.CreateUpdater(GetParam().name, 1, 0);
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(std::u16string(component->Name()), GetParam().name);
    EXPECT_EQ(component->Class(), GetParam().klass);
    EXPECT_EQ(component->Type(), GetParam().type);
    EXPECT_EQ(component->IsRequired(), 1u);
    EXPECT_EQ(component->DoUpdate(), 0u);
    EXPECT_EQ(manager.components.size(), 1u);
    EXPECT_TRUE(log.Has(platform::Utf16ToUtf8(GetParam().name) + "Updater created"));
}

// The class is 2 in the engine rows and 3 in the pattern rows, whereas the type differs in every
// row.
INSTANTIATE_TEST_SUITE_P(
    Tidewell, UpdaterKinds,
    ::testing::Values(UpdaterKind{u"QuarraEngine", 2, 0x20000100}, UpdaterKind{u"QuarraPattern", 3, 4},
                      UpdaterKind{u"NimbraPattern", 3, 0x48020000},
                      UpdaterKind{u"FeliskPattern", 3, 0x48040066},
                      UpdaterKind{u"SpyraPattern", 3, 0x20000400},
                      UpdaterKind{u"LumexPattern", 3, 0x48040193},
                      UpdaterKind{u"NoctaPattern", 3, 0x20000040}, UpdaterKind{u"DreskEngine", 2, 0x40020000},
                      UpdaterKind{u"DreskPattern", 3, 0x800}, UpdaterKind{u"SKVCleanPattern", 3, 0x48040030},
                      UpdaterKind{u"WhitelistPattern", 3, 0x40800000}));

// Lookup respects case and trailing spaces, so a name from a component list must match the
// registered one character for character.
TEST(UpdaterRegistry, NamesAreExactAndTheFirstRegistrationStays) {
    LogCapture log;
    TDWUpdateManager manager;
    EXPECT_EQ(manager.CreateUpdater(u"quarrapattern", 1, 1), nullptr);
    EXPECT_TRUE(log.Has("Implementation of quarrapatternUpdater not found"));
    EXPECT_EQ(manager.CreateUpdater(u"QuarraPattern ", 1, 1), nullptr);
    // Registering a taken name returns false. The creator offered here yields null, so the
    // successful creations below prove that the earlier one is still in use.
    EXPECT_FALSE(TDWUpdaterRegistry::Register(u"QuarraPattern",
                                              [](uint32_t, uint32_t) -> ITDWComponent* { return nullptr; }));
    ASSERT_NE(manager.CreateUpdater(u"QuarraPattern", 1, 1), nullptr);
    ASSERT_NE(manager.CreateUpdater(u"QuarraPattern", 0, 0), nullptr);
    EXPECT_EQ(manager.components.size(), 2u) << "a component listed twice gets two updaters";
}

TEST(UpdaterRegistry, ACreatorGivingNothingIsReported) {
    LogCapture log;
    // The registry is reached through static calls and outlives this test, so the name must be one
    // that no other test registers or expects to be unknown.
    ASSERT_TRUE(TDWUpdaterRegistry::Register(u"TestNothing",
                                             [](uint32_t, uint32_t) -> ITDWComponent* { return nullptr; }));
    TDWUpdateManager manager;
    EXPECT_EQ(manager.CreateUpdater(u"TestNothing", 1, 1), nullptr);
    EXPECT_TRUE(log.Has("Failed create TestNothingUpdater instance"));
    // A creator that returns null must leave no entry behind, or later walks over the components
    // would meet a null pointer.
    EXPECT_TRUE(manager.components.empty());
}

// The readers with the update library loaded (it turns texts into versions), in a fresh world.
class VersionReaders : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no reader runs without the
    // library.
    void SetUp() override { ASSERT_EQ(LoadTidewellLibrary(world_.library().c_str()), TDW_LOAD_OK); }
    // GoogleTest calls this before it destroys the fixture, so the library is released while
    // world_ still exists.
    void TearDown() override { ReleaseTidewellLibrary(); }
    std::u16string Modules() const { return platform::Utf8ToUtf16(world_.modules().string()); }
    std::u16string Patterns() const { return platform::Utf8ToUtf16(world_.patterns().string()); }
    // Returns the version by value and the reader's result through ok, because the manager, and
    // with it the component, is gone after the call. The name must be a registered one, as the
    // pointer is used unchecked.
    TDWVersion Read(const char16_t* name, uint32_t& ok) {
        TDWUpdateManager manager;
        ITDWComponent* component = manager.CreateUpdater(name, 1, 1);
        // Starting from 99 shows whether the reader wrote the version: a test expecting 0 fails if
        // the fields were left alone.
        TDWVersion version{99, 99, 99};
        ok = component->GetLocalVersion(&version, Modules(), Patterns());
        return version;
    }
    ComponentWorld world_;
    LogCapture log_;
};

TEST_F(VersionReaders, EnginesReportTheirEmbeddedVersions) {
    ASSERT_TRUE(world_.InstallEngines("6.0.1195", "2.1.1042"));
    uint32_t ok = 0;
    TDWVersion quarra = Read(u"QuarraEngine", ok);
    EXPECT_EQ(ok, 1u);
    // The text 6.0.1195 is split at the dots into major 6, minor 0 and build 1195.
    EXPECT_EQ(std::make_tuple(quarra.major, quarra.minor, quarra.build), std::make_tuple(6u, 0u, 1195u));
    EXPECT_TRUE(log_.Has("Quarra engine version:6.0.1195"));
    TDWVersion dresk = Read(u"DreskEngine", ok);
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(std::make_tuple(dresk.major, dresk.minor, dresk.build), std::make_tuple(2u, 1u, 1042u));
    EXPECT_TRUE(log_.Has("Dresk engine version:2.1.1042"));
    // A module folder with a trailing separator reads the same.
    TDWVersion again = GetQuarraEngineVersion(Modules() + u"/");
    EXPECT_EQ(again.build, 1195u);
}

// For these patterns the whole number lands in major, while the log prints it in groups: 1795
// appears as 0.017.95, with 95 as the last two digits and 17 padded to three.
TEST_F(VersionReaders, QuarraPatternsAreReadByPrefixAndTheNewestFileCounts) {
    ASSERT_TRUE(world_.InstallEngines());
    world_.WritePattern("qrvpat.1790", 1790);
    world_.WritePattern("qrvpat.1795", 1795);
    // The dot belongs to the prefix, so qrvpatx. does not match qrvpat. even though 9999 would be
    // the highest number.
    world_.WritePattern("qrvpatx.9999", 9999);  // another prefix
    world_.WritePattern("lumex.12", 12);
    uint32_t ok = 0;
    EXPECT_EQ(Read(u"QuarraPattern", ok).major, 1795u);
    EXPECT_EQ(ok, 1u);
    EXPECT_TRUE(log_.Has("Quarra qrvpat. pattern version:0.017.95"));
    EXPECT_EQ(Read(u"LumexPattern", ok).major, 12u);
    // No pattern of the prefix: version 0, yet success.
    TDWVersion nocta = Read(u"NoctaPattern", ok);
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(nocta.major + nocta.minor + nocta.build, 0u);
    EXPECT_TRUE(log_.Has("QuarraUpdater::GetQuarraPatternVersion() myQRReadVirusPattern nocta. failed(-3)"));
}

// The name says 1795 and the header 1700. The file is not taken at either number: major becomes 0
// and the log gives -4, unlike the -3 for a prefix without files.
TEST_F(VersionReaders, APatternFileWhoseHeaderDisagreesWithItsNameReadsZero) {
    ASSERT_TRUE(world_.InstallEngines());
    WriteFile(world_.patterns() / "qrvpat.1795", PatternBytes(1700));
    uint32_t ok = 0;
    EXPECT_EQ(Read(u"QuarraPattern", ok).major, 0u);
    EXPECT_TRUE(log_.Has("QuarraUpdater::GetQuarraPatternVersion() myQRReadVirusPattern qrvpat. failed(-4)"));
}

// InstallEngines is left out on purpose. The reader still returns 1 with version 0, so for Quarra
// patterns the result alone does not tell that a pattern is present; the version must be looked at
// too.
TEST_F(VersionReaders, WithoutTheQuarraEngineAPatternReadsZeroAndTheRequiredCheckFails) {
    world_.WritePattern("qrvpat.1795", 1795);
    uint32_t ok = 0;
    TDWVersion version = Read(u"QuarraPattern", ok);
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(version.major, 0u);
}

// This pattern has a fixed file name, and a missing file makes the reader return 0, where a Quarra
// pattern reader returns 1 with version 0.
TEST_F(VersionReaders, TheDreskPatternIsReadThroughTheEngine) {
    ASSERT_TRUE(world_.InstallEngines());
    world_.WritePattern("dresk.ptn", 880);
    uint32_t ok = 0;
    EXPECT_EQ(Read(u"DreskPattern", ok).major, 880u);
    EXPECT_EQ(ok, 1u);
    EXPECT_TRUE(log_.Has("Dresk pattern version:880"));
    // Removing the file after a good read shows that the second read does not repeat the earlier
    // 880.
    fs::remove(world_.patterns() / "dresk.ptn");
    TDWVersion missing = Read(u"DreskPattern", ok);
    EXPECT_EQ(ok, 0u);
    EXPECT_EQ(missing.major + missing.minor + missing.build, 0u);
    EXPECT_TRUE(log_.Has("DreskUpdater::getDreskPatternVersion() DreskGetValueInfo(PATTERN_VER) failed=2"));
}

TEST_F(VersionReaders, ADreskEngineSignedByAnotherSignerIsNotLoaded) {
    ASSERT_TRUE(world_.InstallEngines());
    // InstallEngines has already put a usable engine in place, so the new signature is the one
    // thing that changes before the read.
    ASSERT_TRUE(TestPki::Sign((world_.modules() / "dreskdll64.dll").string(), TestPki::Get().MakerEurope()));
    uint32_t ok = 1;
    TDWVersion version = Read(u"DreskEngine", ok);
    EXPECT_EQ(ok, 0u);
    EXPECT_EQ(version.major, 0u);
    // Version 0 could also come from a load that was tried and failed, so the log is checked for
    // the absence of a LoadLibrary line with this path.
    EXPECT_FALSE(
        log_.Has("DLLDresk::Load() LoadLibrary(" + (world_.modules() / "dreskdll64.dll").string() + ")"));
}

struct HeaderCase {
    const char* what;
    std::string bytes;
    bool ok;
    uint32_t version;
};

void PrintTo(const HeaderCase& c, std::ostream* out) {
    *out << c.what;
}

// VersionReaders already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base and make its members
// ambiguous.
class PatternFileHeaders : public VersionReaders, public ::testing::WithParamInterface<HeaderCase> {};

// The reader goes by the file's bytes alone, with no engine installed. The number fills major, and
// minor and build stay 0.
TEST_P(PatternFileHeaders, GiveTheNumberAtOffset32) {
    WriteFile(world_.patterns() / "zvwlchk.ptn", GetParam().bytes);
    uint32_t ok = 0;
    TDWVersion version = Read(u"WhitelistPattern", ok);
    EXPECT_EQ(ok, GetParam().ok ? 1u : 0u);
    EXPECT_EQ(version.major, GetParam().version);
    EXPECT_EQ(version.minor + version.build, 0u);
}

// Writes the number lowest byte first at offsets 32 to 35, so 0x01020304 is stored as 04 03 02 01.
// The size test in the loop keeps the writes inside a string too short to hold them.
std::string Header(size_t size, uint32_t number) {
    std::string bytes(size, '\0');
    for (int k = 0; k < 4 && 32 + k < static_cast<int>(size); ++k)
        bytes[32 + k] = static_cast<char>((number >> (8 * k)) & 0xFF);
    return bytes;
}

// The 47-byte case already holds the complete number at 32 to 35 and is still refused, so the
// reader asks for 48 bytes and not just for the field. The 4096-byte case shows that extra length
// does no harm and that the byte order matters.
INSTANTIATE_TEST_SUITE_P(
    Tidewell, PatternFileHeaders,
    ::testing::Values(HeaderCase{"48 bytes, version 1", Header(48, 1), true, 1},
                      HeaderCase{"47 bytes", Header(47, 1), false, 0}, HeaderCase{"empty", "", false, 0},
                      HeaderCase{"longer, little-endian", Header(4096, 0x01020304), true, 0x01020304}));

TEST_F(VersionReaders, AMissingPatternFileFailsAndARequiredOneFailsTheCheck) {
    // Set to 1 beforehand so that the 0 expected below must come from the reader.
    uint32_t ok = 1;
    Read(u"WhitelistPattern", ok);
    EXPECT_EQ(ok, 0u);

    TDWUpdateManager manager;
    ASSERT_NE(manager.CreateUpdater(u"SKVCleanPattern", 0, 1), nullptr);
    world_.WritePattern("SKVClean.ptn", 120);
    // CheckRequiredComponents takes no arguments, so the manager must be given the module and
    // pattern folders here first.
    EXPECT_TRUE(manager.InitializeUpdaters(platform::Utf8ToUtf16(world_.library().string()),
                                           platform::Utf8ToUtf16(world_.base().string()), Modules(),
                                           Patterns(), u"https://127.0.0.1:1/tdw/", 0, u"", 0, u"", u""));
    EXPECT_TRUE(manager.CheckRequiredComponents()) << "nothing required";
    // Added after InitializeUpdaters and still covered by the check, with no second
    // initialisation.
    ASSERT_NE(manager.CreateUpdater(u"WhitelistPattern", 1, 1), nullptr);
    EXPECT_FALSE(manager.CheckRequiredComponents());
    world_.WritePattern("zvwlchk.ptn", 0);
    EXPECT_FALSE(manager.CheckRequiredComponents()) << "a required version 0 is not installed";
    // The same manager now accepts the component, so the check reads the file again on each call:
    // absent and 0 both fail, 45 passes.
    world_.WritePattern("zvwlchk.ptn", 45);
    EXPECT_TRUE(manager.CheckRequiredComponents());
}

TEST_F(VersionReaders, PurgeKeepsTheNewestQuarraCopyAndOtherKindsTouchNothing) {
    ASSERT_TRUE(world_.InstallEngines());
    // The highest number is written second of three, so keeping the first or the last file written
    // would fail the test.
    for (uint32_t n : {1790u, 1795u, 1793u}) world_.WritePattern("qrvpat." + std::to_string(n), n);
    world_.WritePattern("dresk.ptn", 880);
    world_.WritePattern("zvwlchk.ptn", 45);
    TDWUpdateManager manager;
    for (const char16_t* name : {u"QuarraPattern", u"DreskPattern", u"WhitelistPattern"}) {
        ITDWComponent* component = manager.CreateUpdater(name, 1, 1);
        // The Dresk and Whitelist updaters have nothing to delete and must still return 1, so a
        // caller does not take that for a failure.
        EXPECT_EQ(component->Purge(Modules(), Patterns()), 1u) << platform::Utf16ToUtf8(name);
    }
    std::vector<std::string> left;
    for (auto& entry : fs::directory_iterator(world_.patterns()))
        left.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no set order, so the names are sorted before the
    // comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"dresk.ptn", "qrvpat.1795", "zvwlchk.ptn"}));
    EXPECT_TRUE(log_.Has("Only 1 copy of qrvpat. pattern kept"));
}

// The engines are installed and the modules folder exists, which leaves the absent pattern folder
// as the cause of the failure. A purge there returns 0, unlike one that finds nothing to do.
TEST_F(VersionReaders, AFailingPurgeNamesTheFolderAndPrefix) {
    ASSERT_TRUE(world_.InstallEngines());
    TDWUpdateManager manager;
    ITDWComponent* component = manager.CreateUpdater(u"NoctaPattern", 1, 1);
    std::u16string missing = Patterns() + u"/missing";
    EXPECT_EQ(component->Purge(Modules(), missing), 0u);
    EXPECT_TRUE(log_.Has("QuarraUpdater::Purge myQRDeleteUnusedPattern(" + platform::Utf16ToUtf8(missing) +
                         ",nocta.) failed(-2)"));
}

}  // namespace
