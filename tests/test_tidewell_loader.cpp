// The update-library loader: result codes, the reference count, wrapped and unwrapped calls with
// nothing loaded, "tdwcfg.ini" and the signer allow list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "TidewellLoader/TidewellLoader.h"
#include "platform/NamedMutex.h"
#include "platform/PinnedFile.h"
#include "platform/Process.h"
#include "support/ScopedCurrentDirectory.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

// The variant is spliced into the file name, so "scripted" gives
// lib/libfixture_tidewell_scripted.so below the build folder. A variant that was not built shows
// up in LibraryFolder, where copy_file throws.
std::string Fixture(const std::string& variant) {
    return std::string(SKV_BINARY_DIR) + "/lib/libfixture_tidewell_" + variant + ".so";
}

// The loader's count and loaded library belong to the process, not to the test object, so every
// suite that loads a library from a plain folder derives from this class to get its TearDown.
class TidewellLoaderTest : public ::testing::Test {
protected:
    // Releases one reference per turn, so a test that ends with two loads open takes two turns.
    // The loop runs only while the count is positive, because a release with nothing loaded would
    // push it below zero.
    void TearDown() override {
        // Nothing a test loaded may leak into the next one.
        while (TidewellReferenceCount() > 0) ReleaseTidewellLibrary();
        // Asked after the count has been drained, so a library that stays loaded although nobody
        // holds a reference fails the test that caused it.
        EXPECT_FALSE(TidewellIsLoaded());
    }
    // A library folder holding the given fixture as "RuRoruve64.dll".
    fs::path LibraryFolder(const std::string& variant, const std::string& name = "tdw") {
        // The folder lies in the test's own temporary directory. Tests resize, sign and chown the
        // library afterwards, which must reach this copy and not the built fixture that the other
        // tests share.
        fs::path folder = dir_.path() / name;
        fs::create_directories(folder);
        fs::copy_file(Fixture(variant), folder / "RuRoruve64.dll", fs::copy_options::overwrite_existing);
        return folder;
    }
    TempDir dir_;
    TrustedSystemRoot root_;
};

struct LoadCase {
    const char* what;
    const char* variant;  // null: no library in the folder
    // Read only when variant is null; a row with a fixture gets a folder whatever stands here.
    // Missing matches none of the test's branches, so nothing is created at the path.
    enum { Folder, File, Missing } place;
    uint32_t expected;
};

// GoogleTest finds this overload through the parameter's namespace and names the row with it in
// its output. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.what;
}

class LoadCodes : public TidewellLoaderTest, public ::testing::WithParamInterface<LoadCase> {};

// Each row prepares the same path, "tdw", in one of four ways: a folder with a fixture, a plain
// file, an empty folder, or nothing at all. The load's answer then decides which state is
// expected.
TEST_P(LoadCodes, AnswerWithTheirCodeAndLeaveNothingLoadedOnFailure) {
    const LoadCase& c = GetParam();
    fs::path folder = dir_.path() / "tdw";
    if (c.variant) {
        folder = LibraryFolder(c.variant);
    } else if (c.place == LoadCase::File) {
        WriteFile(folder, "a file, not a folder");
    } else if (c.place == LoadCase::Folder) {
        fs::create_directories(folder);
    }
    EXPECT_EQ(LoadTidewellLibrary(folder.c_str()), c.expected) << c.what;
    if (c.expected == TDW_LOAD_OK) {
        EXPECT_EQ(TidewellReferenceCount(), 1);
        EXPECT_TRUE(TidewellIsLoaded());
    } else {
        // A failure may come late, after the library was already opened, as with a missing export
        // or a refused property. All three traces must be gone then: the library, the resolved
        // slots and the reference.
        EXPECT_FALSE(TidewellIsLoaded());
        EXPECT_FALSE(TidewellAnySlotResolved()) << "no slot may point into an unloaded library";
        EXPECT_EQ(TidewellReferenceCount(), 0);
    }
}

// A path that is a file and a path that does not exist share one code, while an existing folder
// without the library has another. The last three rows hold a library whose fixture lacks an
// export or refuses one property.
INSTANTIATE_TEST_SUITE_P(
    Tidewell, LoadCodes,
    ::testing::Values(
        LoadCase{"complete library", "scripted", LoadCase::Folder, TDW_LOAD_OK},
        LoadCase{"folder is a file", nullptr, LoadCase::File, TDW_LOAD_BAD_FOLDER},
        LoadCase{"folder missing", nullptr, LoadCase::Missing, TDW_LOAD_BAD_FOLDER},
        LoadCase{"no library in the folder", nullptr, LoadCase::Folder, TDW_LOAD_NOT_LOADABLE},
        LoadCase{"last export missing", "without_last", LoadCase::Folder, TDW_LOAD_MISSING_EXPORT},
        LoadCase{"library property refused", "refuse_lib", LoadCase::Folder, TDW_LOAD_LIB_PROPERTY_REFUSED},
        LoadCase{"path property refused", "refuse_path", LoadCase::Folder, TDW_LOAD_PATH_PROPERTY_REFUSED}));

// The lock's file lives below XDG_RUNTIME_DIR, so pointing that variable at a folder that does not
// exist keeps the lock from being made. The library itself is complete, which leaves the lock as
// the only reason to refuse.
TEST_F(TidewellLoaderTest, WithoutItsLockTheLoaderLoadsNothing) {
    fs::path folder = LibraryFolder("scripted");
    // The variable must be set when the test starts, since a std::string cannot be built from
    // null. The value is copied because the setenv below may invalidate the pointer that getenv
    // returned.
    std::string runtime = std::getenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "no-such-folder").c_str(), 1);
    // The answer is kept in a variable so that the environment is restored before anything is
    // checked; later tests in this process read the same variable.
    uint32_t code = LoadTidewellLibrary(folder.c_str());
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_EQ(code, TDW_LOAD_NO_LOCK);
    EXPECT_FALSE(TidewellIsLoaded());
}

TEST_F(TidewellLoaderTest, TheLockIsNamedAfterTheProcess) {
    fs::path folder = LibraryFolder("scripted");
    ASSERT_EQ(LoadTidewellLibrary(folder.c_str()), TDW_LOAD_OK);
    char name[64];
    // The process id is appended in lower-case hexadecimal without padding, so process 4660 looks
    // for "ZV_TDW_///LOADER_1234". The slashes belong to the name, and LockFilePath turns the
    // whole of it into a usable path.
    std::snprintf(name, sizeof name, "ZV_TDW_///LOADER_%x", platform::GetCurrentProcessId());
    std::string lockFile;
    ASSERT_TRUE(platform::NamedMutex::LockFilePath(name, lockFile));
    // Checked while the library is still loaded; the reference is given back only in TearDown.
    EXPECT_TRUE(fs::exists(lockFile)) << name;
}

TEST_F(TidewellLoaderTest, ReferencesAreCountedAcrossLoadsAndReleases) {
    fs::path folder = LibraryFolder("scripted");
    ASSERT_EQ(LoadTidewellLibrary(folder.c_str()), TDW_LOAD_OK);
    // A loaded library answers any further load without looking at the folder.
    EXPECT_EQ(LoadTidewellLibrary((dir_.path() / "nowhere").c_str()), TDW_LOAD_OK);
    // Two loads, two references, although the second named a folder that does not exist. The first
    // release below therefore leaves the library in place and only the second unloads it.
    EXPECT_EQ(TidewellReferenceCount(), 2);
    ReleaseTidewellLibrary();
    EXPECT_TRUE(TidewellIsLoaded());
    EXPECT_EQ(TidewellReferenceCount(), 1);
    ReleaseTidewellLibrary();
    EXPECT_FALSE(TidewellIsLoaded());
    EXPECT_FALSE(TidewellAnySlotResolved());
    // Unwrapped calls after the last release answer without calling anything.
    EXPECT_EQ(TidewellLoader::ZvuSetPropertyEx("CachePath", dir_.str().c_str(), nullptr), 0);
    EXPECT_EQ(TidewellLoader::ZvuCreateContext(nullptr), nullptr);
    // A release while nothing is loaded only counts down; the next load starts again at 1.
    ReleaseTidewellLibrary();
    // The count does not stop at zero. The load that follows must set it to 1 afresh, as adding
    // one to -1 would give 0 for a loaded library.
    EXPECT_EQ(TidewellReferenceCount(), -1);
    ASSERT_EQ(LoadTidewellLibrary(folder.c_str()), TDW_LOAD_OK);
    EXPECT_EQ(TidewellReferenceCount(), 1);
}

TEST_F(TidewellLoaderTest, WrappedCallsWithNothingLoadableGiveTheirFailureValues) {
    // Wrapped calls look for the library in the current folder, so moving into the empty temporary
    // directory makes each call's own load fail.
    ScopedCurrentDirectory cwd(dir_.path());  // holds no library
    EXPECT_EQ(TidewellLoader::ZvuUpdateEx(nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr),
              ZVU_LOADER_FAILED);
    // The text is a sentinel: finding it unchanged after a call proves that the failed call did
    // not touch the caller's buffer, not even to write a terminating zero.
    char buffer[8] = "keep";
    EXPECT_EQ(TidewellLoader::ZvuGetErrorString(4, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "keep");
    TDWVersion version = TidewellLoader::ZvuMakeVersionBuild("6.0.1195");
    EXPECT_EQ(version.major + version.minor + version.build, 0u);
    TidewellLoader::ZvuMakeQuarraPtnVersionString(&version, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "keep");
    // A wrapped call whose load failed must not release anything either. One release too many in
    // the four calls above would leave a negative count here.
    EXPECT_EQ(TidewellReferenceCount(), 0);
}

TEST_F(TidewellLoaderTest, AWrappedCallLoadsFromTheCurrentFolderAndReleasesAfterwards) {
    fs::path folder = LibraryFolder("scripted");
    ScopedCurrentDirectory cwd(folder);
    // The buffer starts zeroed, so the comparison below can only succeed on text the library
    // wrote. The fixture puts the requested code into that text, which shows that the argument 7
    // arrived as well.
    char buffer[32] = {};
    EXPECT_GT(TidewellLoader::ZvuGetErrorString(7, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "fixture code 7");
    EXPECT_FALSE(TidewellIsLoaded()) << "the call's own reference was the only one";
}

struct IniCase {
    const char* text;
    bool demanded;
};

// Prints the text escaped, so that line ends, tabs and form feeds, which are what many rows differ
// in, can be seen in a failure message.
void PrintTo(const IniCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(std::string(c.text));
}

// The function under test takes the file's text, so these rows need neither a folder nor a library
// and leave the loader's state alone.
class TidewellConfig : public ::testing::TestWithParam<IniCase> {};

TEST_P(TidewellConfig, DemandsTheSignatureCheckOnlyForANonZeroDigitBeforeAnySection) {
    EXPECT_EQ(TidewellConfigDemandsSignatureCheck(GetParam().text), GetParam().demanded) << GetParam().text;
}

// The value counts by its leading digits: "10" and "1x" demand the check, while "00", "yes" and an
// empty value do not. Key case and surrounding blanks do not matter, and a line with an empty key
// is passed over. In the last row the 0 after "[s]" cannot undo the 2 before it.
INSTANTIATE_TEST_SUITE_P(
    Tidewell, TidewellConfig,
    ::testing::Values(IniCase{"check_file_signature=1\n", true}, IniCase{"check_file_signature=0\n", false},
                      IniCase{"check_file_signature=yes\n", false}, IniCase{"check_file_signature=\n", false},
                      IniCase{"[main]\ncheck_file_signature=1\n", false},
                      IniCase{"  CHECK_FILE_SIGNATURE  =  1  \r\n", true},
                      IniCase{"check_file_signature=10\n", true}, IniCase{"check_file_signature=00\n", false},
                      IniCase{"check_file_signature=1x\n", true},
                      IniCase{"; check_file_signature=1\n", false},
                      IniCase{"=1\ncheck_file_signature=1", true}, IniCase{"other=1\n[s]\n", false},
                      IniCase{"", false},
                      IniCase{"\f\tcheck_file_signature=2\f\n[s]\ncheck_file_signature=0\n", true}));

TEST(TidewellSigners, TheAllowListHoldsExactlySevenNames) {
    for (const char16_t* name :
         {u"Zorvik Labs, Inc.", u"Zorvik", u"Zorvik Labs", u"Zorvik Labs Inc.", u"Zorvik Labs Incorporated",
          u"Patchwork Tools Ltd.", u"Zorvik Labs Affiliate Co., Ltd."})
        EXPECT_TRUE(TidewellSignerAllowed(name));
    // Near misses, each one step away from a listed name: other letter case, a longer name that
    // begins with a listed one, no name, and the final full stop missing. Names must match whole.
    for (const char16_t* name : {u"zorvik labs, inc.", u"Zorvik Labs, Inc. Europe", u"", u"Zorvik Labs, Inc"})
        EXPECT_FALSE(TidewellSignerAllowed(name));
}

struct SignedCase {
    const char* what;
    const char* primary;    // common name of the first signer; null: unsigned
    const char* secondary;  // a further signer, or null
    // Applies to the primary signer's certificate only; the secondary is issued without it. It has
    // no effect in the unsigned row.
    bool trusted;
    uint32_t expected;
};

void PrintTo(const SignedCase& c, std::ostream* out) {
    *out << c.what;
}

class SignedLibraries : public TidewellLoaderTest, public ::testing::WithParamInterface<SignedCase> {};

TEST_P(SignedLibraries, LoadOnlyWhenAnAllowedSignerVouchesForThem) {
    const SignedCase& c = GetParam();
    fs::path folder = LibraryFolder("scripted");
    // Switches the signature check on. Without this line the unsigned library would load and the
    // refusing rows would fail.
    WriteFile(folder / "tdwcfg.ini", "check_file_signature=1\n");
    std::string library = (folder / "RuRoruve64.dll").string();
    // Signing is asserted, not merely expected: a library left unsigned by a failed step would be
    // refused too, and the refusing rows would pass for the wrong reason.
    if (c.primary) {
        ASSERT_TRUE(
            TestPki::Sign(library, TestPki::Get().Issue(c.primary, CertUsage::CodeSigning, c.trusted)));
    }
    if (c.secondary) {
        ASSERT_TRUE(TestPki::AddSigner(library, TestPki::Get().Issue(c.secondary)));
    }
    EXPECT_EQ(LoadTidewellLibrary(folder.c_str()), c.expected) << c.what;
    EXPECT_EQ(TidewellIsLoaded(), c.expected == TDW_LOAD_OK) << c.what;
}

// The last row carries the same name twice. Only the first certificate hangs under an untrusted
// root, so the load succeeds through the second signer: one acceptable signature is enough, in
// whatever position.
INSTANTIATE_TEST_SUITE_P(
    Tidewell, SignedLibraries,
    ::testing::Values(SignedCase{"unsigned", nullptr, nullptr, true, TDW_LOAD_NOT_LOADABLE},
                      SignedCase{"the maker", "Zorvik Labs, Inc.", nullptr, true, TDW_LOAD_OK},
                      SignedCase{"a listed variant", "Zorvik Labs", nullptr, true, TDW_LOAD_OK},
                      SignedCase{"a configured signer", "Patchwork Tools Ltd.", nullptr, true, TDW_LOAD_OK},
                      SignedCase{"a signer outside the list", "Someone Else Ltd.", nullptr, true,
                                 TDW_LOAD_NOT_LOADABLE},
                      SignedCase{"the maker's name from an untrusted root", "Zorvik Labs, Inc.", nullptr,
                                 false, TDW_LOAD_NOT_LOADABLE},
                      SignedCase{"an untrusted primary, the maker as secondary", "Zorvik Labs, Inc.",
                                 "Zorvik Labs, Inc.", false, TDW_LOAD_OK}));

TEST_F(TidewellLoaderTest, OnlyTheBytesReadAtTheOpenLoadNeverThePathAgain) {
    // A library that another user could change and that is too large to keep a sealed copy of cannot
    // be loaded from the bytes read at the open; its path still names a loadable library, which no
    // fallback may load in their place.
    if (!skvtest::CanDropPrivileges()) GTEST_SKIP() << "needs root to hand the library to another user";
    fs::path folder = LibraryFolder("scripted");
    const fs::path library = folder / "RuRoruve64.dll";
    // One byte above the limit for a sealed copy. The added bytes are zeros behind the library's
    // own content, so the file can still be loaded by its path.
    fs::resize_file(library, platform::PinnedFile::kMaxSealedSize + 1);
    const auto other = skvtest::UnprivilegedUser();
    // Handing the file to another user supplies the second condition; the size alone would not
    // make the library changeable by someone else. This is the step that needs root.
    ASSERT_EQ(::chown(library.c_str(), other.uid, other.gid), 0);
    EXPECT_EQ(LoadTidewellLibrary(folder.c_str()), TDW_LOAD_NOT_LOADABLE);
    EXPECT_FALSE(TidewellIsLoaded());
    EXPECT_FALSE(TidewellAnySlotResolved());
}

TEST_F(TidewellLoaderTest, WithoutTheConfigurationAnUnsignedLibraryLoads) {
    fs::path folder = LibraryFolder("scripted");
    // The flag stands below a section heading, where it does not count, so the check stays off.
    // This runs through a real folder what the "[main]" row above tests on the text alone.
    WriteFile(folder / "tdwcfg.ini", "[loader]\ncheck_file_signature=1\n");
    EXPECT_EQ(LoadTidewellLibrary(folder.c_str()), TDW_LOAD_OK);
}

}  // namespace
