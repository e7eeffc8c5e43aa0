/*
 * Puts small fixture libraries into a temporary folder, loads them through the signature check,
 * the plain load or the kernel32 binding, and checks which code ends up in the process. Deploy
 * copies a built library and may sign it, a binding's LoadAPI or a direct signature check followed
 * by LoadLibraryFromFile brings it in, and StillLoaded asks the dynamic linker whether it is
 * there. Captured log lines show how far a load got. The later tests change the file between check
 * and load, so the order of checking, replacing and loading is what they are about.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "common/DLLBase.h"
#include "common/DLLKernel32.h"
#include "common/SignVerifier.h"
#include "platform/AtomicFile.h"
#include "platform/EventTracing.h"
#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace {

using skvtest::SigningIdentity;
using skvtest::TestPki;

// Bindings and platform calls take UTF-16 text, while the file system helpers and the captured log
// lines are compared as UTF-8, so the tests convert at each border.
std::u16string W(const std::string& text) {
    return platform::Utf8ToUtf16(text);
}
std::string N(const std::u16string& text) {
    return platform::Utf16ToUtf8(text);
}

// The fixtures differ in what they export: the first has all three functions, the second has no
// FixtureThird, and the third has no IsWow64Process. Looking up FixtureThird therefore tells the
// first two apart after a load.
const std::string kThreeExports = std::string(SKV_BINARY_DIR) + "/lib/libfixture_three.so";
const std::string kTwoExports = std::string(SKV_BINARY_DIR) + "/lib/libfixture_two.so";
const std::string kKernel32WithoutIsWow64 = std::string(SKV_BINARY_DIR) + "/lib/libfixture_kernel32.so";

// A binding of the fixture library through the verified load.
class DLLFixture : public DLLBase {
public:
    // Only the pointer to the file name is kept, so the text must outlive the binding, as a string
    // literal does.
    explicit DLLFixture(bool direct = false, const char16_t* fileName = u"fixture.dll")
        : direct_(direct), fileName_(fileName) {}

    bool LoadAPI(const std::u16string& folder) override {
        // Counts the attempts, including failed ones, so that a test can tell a skipped load from
        // a repeated one.
        ++calls;
        // Pairs each export name with the slot that receives its address. After a load that misses
        // FixtureThird, the first two slots stay usable and the third is still null.
        const DLLExport exports[] = {
            {"FixtureFirst", first}, {"FixtureSecond", second}, {"FixtureThird", third}};
        return LoadVerifiedLibrary(
            {"DLLFixture", fileName_, direct_ ? Joining::Direct : Joining::AddSeparator, true}, folder,
            exports);
    }

    int (*first)() = nullptr;
    int (*second)() = nullptr;
    int (*third)() = nullptr;
    int calls = 0;

private:
    bool direct_;
    const char16_t* fileName_;
};

// Whether the process still has a fixture library loaded (one exporting FixtureFirst), by whatever
// name: a verified library is loaded from its sealed copy, not from its path.
bool StillLoaded() {
    // The names are gathered first and looked at afterwards, so that dlopen and dlclose are not
    // called from inside the linker's own walk over its list.
    std::vector<std::string> names;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* list) {
            static_cast<std::vector<std::string>*>(list)->push_back(info->dlpi_name);
            return 0;
        },
        &names);
    for (const auto& name : names) {
        // The linker lists the main program with an empty name, and that entry is no library to
        // look up.
        if (name.empty()) continue;
        // RTLD_NOLOAD gives a handle only for a library that is already in the process, so asking
        // never loads one. A handle obtained this way still counts as a reference and has to be
        // closed, or the probe itself would keep the library alive.
        void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!handle) continue;
        bool fixture = ::dlsym(handle, "FixtureFirst") != nullptr;
        ::dlclose(handle);
        if (fixture) return true;
    }
    return false;
}

class DllBindingTest : public ::testing::Test {
protected:
    skvtest::TrustedSystemRoot root;
    skvtest::LogCapture log;
    skvtest::TempDir dir;
    TestPki& pki = TestPki::Get();

    // Works on a copy, so signing never touches the built fixture. A null signer leaves the copy
    // as it was built, and overwriting lets a loop deploy under the same name again and again.
    std::string Deploy(const std::string& built, const std::string& name, const SigningIdentity* signer) {
        std::string path = (dir.path() / name).string();
        std::filesystem::copy_file(built, path, std::filesystem::copy_options::overwrite_existing);
        if (signer) TestPki::Sign(path, *signer);
        return path;
    }
};

TEST_F(DllBindingTest, ASignedLibraryLoadsAndItsExportsWork) {
    std::string path = Deploy(kThreeExports, "fixture.dll", &pki.Maker());
    {
        DLLFixture binding;
        ASSERT_TRUE(binding.LoadAPI(W(dir.str())));
        ASSERT_TRUE(binding.first && binding.second && binding.third);
        // FixtureThird returns 3 and the other two add up to 3, so 6 shows that the slots lead to
        // working code and not merely to non-null addresses.
        EXPECT_EQ(binding.first() + binding.second() + binding.third(), 6);
        EXPECT_TRUE(StillLoaded());
    }
    EXPECT_FALSE(StillLoaded()) << "the destructor frees the library";
    // A successful LoadAPI logs this line at its start and at its end, hence two; a failed one
    // leaves only the first.
    EXPECT_EQ(log.Count("DLLFixture::LoadAPI()"), 2u);
    EXPECT_EQ(log.Count("DLLFixture::Load() LoadLibrary(" + path + ")"), 1u);
}

TEST_F(DllBindingTest, TheFolderIsJoinedAsTheBindingSays) {
    Deploy(kThreeExports, "fixture.dll", &pki.Maker());
    struct Case {
        std::string folder;
        bool direct;
        const char16_t* fileName;
        std::string path;
    };
    // AddSeparator puts in a slash only where the folder lacks one, so "dir" and "dir/" both give
    // "dir/fixture.dll". Direct just appends, so "dir/" and "/fixture.dll" keep both slashes.
    const Case cases[] = {
        {dir.str(), false, u"fixture.dll", dir.str() + "/fixture.dll"},
        {dir.str() + "/", false, u"fixture.dll", dir.str() + "/fixture.dll"},
        {dir.str() + "/", true, u"/fixture.dll", dir.str() + "//fixture.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A capture of its own for each case, so that a line logged by an earlier case, whose path
        // may be the same, cannot satisfy this one.
        skvtest::LogCapture own;
        DLLFixture binding(c.direct, c.fileName);
        EXPECT_TRUE(binding.LoadAPI(W(c.folder)));
        EXPECT_TRUE(own.Has("DLLFixture::Load() LoadLibrary(" + c.path + ")"));
    }
}

TEST_F(DllBindingTest, AnUnsignedOrForeignSignedLibraryIsNeverLoaded) {
    struct Case {
        std::string name;
        const SigningIdentity* signer;
        std::string verifierLine;
    };
    // The first two cases fail in verifying the signature itself. The third has a signature that
    // verifies but carries another signer's name, so it is refused by the name comparison and logs
    // a different line. The percent sign marks where the path goes.
    const Case cases[] = {
        {"unsigned", nullptr, "Failed to verify file(%)"},
        {"untrusted root", &pki.MakerUntrusted(), "Failed to verify file(%)"},
        {"other signer", &pki.MakerEurope(),
         "Invalid library(%), acquired signer = Zorvik Labs, Inc. Europe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        skvtest::LogCapture own;
        std::string path = Deploy(kThreeExports, "fixture.dll", c.signer);
        DLLFixture binding;
        EXPECT_FALSE(binding.LoadAPI(W(dir.str())));
        EXPECT_EQ(binding.Module(), nullptr);
        EXPECT_FALSE(binding.first || binding.second || binding.third);
        // A refusal must come before loading, since a library's initialisers run as soon as it is
        // loaded. Besides the null module, the linker must not know the library and no load line
        // may be logged.
        EXPECT_FALSE(StillLoaded());
        std::string line = c.verifierLine;
        line.replace(line.find('%'), 1, path);
        EXPECT_TRUE(own.Has("DigitalSignVerifier::_FileSigMultiCheck() " + line));
        for (const auto& logged : own.Lines())
            EXPECT_EQ(logged.find("::Load() LoadLibrary("), std::string::npos);
    }
}

TEST_F(DllBindingTest, AMissingThirdExportLeavesTwoSlotsAndTheLibraryUntilDestruction) {
    std::string path = Deploy(kTwoExports, "fixture.dll", &pki.Maker());
    {
        DLLFixture binding;
        EXPECT_FALSE(binding.LoadAPI(W(dir.str())));
        // A missing export makes LoadAPI fail but undoes nothing: the resolved slots keep their
        // addresses and the module stays loaded until the destructor runs. Callers cannot take
        // false to mean that nothing was loaded.
        ASSERT_TRUE(binding.first && binding.second);
        EXPECT_EQ(binding.first() + binding.second(), 3);
        EXPECT_EQ(binding.third, nullptr);
        EXPECT_NE(binding.Module(), nullptr);
        EXPECT_TRUE(StillLoaded());
        EXPECT_EQ(log.Count("FixtureThird = NULL, Error = 127"), 1u);
        EXPECT_EQ(log.Count("DLLFixture::LoadAPI()"), 1u) << "no closing line after a failure";
    }
    EXPECT_FALSE(StillLoaded());
}

TEST_F(DllBindingTest, EnsureLoadedLoadsOnlyWhileNotLoaded) {
    std::string path = Deploy(kThreeExports, "fixture.dll", nullptr);
    DLLFixture binding;
    EXPECT_FALSE(binding.EnsureLoaded(W(dir.str())));
    EXPECT_FALSE(binding.EnsureLoaded(W(dir.str())));
    // Signing the same file in place turns the next attempt into a success, which shows that the
    // earlier failures were not remembered.
    TestPki::Sign(path, pki.Maker());
    EXPECT_TRUE(binding.EnsureLoaded(W(dir.str())));
    EXPECT_TRUE(binding.EnsureLoaded(W(dir.str())));
    // Two refused attempts and one successful one make three. The fourth EnsureLoaded found the
    // library loaded and did not call LoadAPI.
    EXPECT_EQ(binding.calls, 3);
    EXPECT_EQ(binding.IsLoaded(), 1u);
}

// What is loaded is what was checked: replacing the path after the check changes nothing.
TEST_F(DllBindingTest, TheCheckedDescriptorIsWhatGetsLoaded) {
    std::string path = Deploy(kThreeExports, "fixture.dll", &pki.Maker());
    std::vector<platform::PinnedFile> verified;
    // On success the verifier hands over the files it checked, still open, so that the load can go
    // by the open file instead of looking the path up again.
    ASSERT_TRUE(DigitalSignVerifier::_FileSigMultiCheck(W(dir.str() + "/"), {u"fixture.dll"},
                                                        MAKER_SIGNER_NAME, &verified));
    ASSERT_EQ(verified.size(), 1u);
    std::string impostor = Deploy(kTwoExports, "impostor.dll", nullptr);
    // A rename changes only which file the path names; the descriptor opened during the check
    // still refers to the old one. The impostor lacks FixtureThird, so finding that export below
    // proves that the path was not reopened.
    std::filesystem::rename(impostor, path);

    platform::ModuleHandle module = platform::LoadLibraryFromFile(verified.front());
    ASSERT_NE(module, nullptr);
    EXPECT_NE(platform::GetProcAddress(module, "FixtureThird"), nullptr);
    EXPECT_TRUE(platform::FreeLibrary(module));
}

TEST_F(DllBindingTest, ALibraryBaseFreesWhatItWasHandedOver) {
    std::string path = Deploy(kThreeExports, "plain.dll", nullptr);
    {
        // The owner takes over the handle and frees it in its destructor, so nothing else may free
        // it. This library is unsigned, as the plain load asks for no signature.
        ZvCommon::Library::Base owner(platform::LoadLibrary(W(path)));
        ASSERT_NE(owner.Handle(), nullptr);
        EXPECT_TRUE(StillLoaded());
    }
    EXPECT_FALSE(StillLoaded());
}

TEST_F(DllBindingTest, Kernel32ResolvesAllThirteenNamesFromThePlatformLayer) {
    std::string system = N(platform::GetSystemDirectory());
    DLLKernel32 kernel;
    ASSERT_TRUE(kernel.LoadAPI(W(system)));
    // The slots have different function types, so they are cast to plain pointers to be checked in
    // one loop.
    const void* slots[] = {reinterpret_cast<void*>(kernel.pGetNativeSystemInfo),
                           reinterpret_cast<void*>(kernel.pIsWow64Process),
                           reinterpret_cast<void*>(kernel.pGetProcessTimes),
                           reinterpret_cast<void*>(kernel.pQueryFullProcessImageNameW),
                           reinterpret_cast<void*>(kernel.pCreateJobObjectW),
                           reinterpret_cast<void*>(kernel.pAssignProcessToJobObject),
                           reinterpret_cast<void*>(kernel.pSetInformationJobObject),
                           reinterpret_cast<void*>(kernel.pGetFinalPathNameByHandleW),
                           reinterpret_cast<void*>(kernel.pGetSystemWindowsDirectoryW),
                           reinterpret_cast<void*>(kernel.pGetSystemWow64DirectoryW),
                           reinterpret_cast<void*>(kernel.pGetLongPathNameW),
                           reinterpret_cast<void*>(kernel.pWow64GetThreadContext),
                           reinterpret_cast<void*>(kernel.pWow64GetThreadSelectorEntry)};
    for (const void* slot : slots) EXPECT_NE(slot, nullptr);
    EXPECT_EQ(log.Count("DLLKernel32::Load() LoadLibrary(" + system + "/kernel32.dll)"), 1u);
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("= NULL"), std::string::npos) << line;

    // The shared instance is one object for each caller and is already loaded when it is handed
    // out; no LoadAPI call is made on it here.
    DLLKernel32& shared = DLLKernel32::Instance();
    EXPECT_EQ(&shared, &DLLKernel32::Instance());
    EXPECT_EQ(shared.IsLoaded(), 1u);

    // Those without a meaning here say so when called.
    namespace k32 = platform::kernel32;
    // The return types differ, being a handle, flags and lengths, so each call is wrapped to yield
    // one integer. In every case zero means failure.
    const std::function<uint64_t()> unimplemented[] = {
        [&] { return reinterpret_cast<uintptr_t>(kernel.pCreateJobObjectW(nullptr, u"job")); },
        [&] { return kernel.pAssignProcessToJobObject(nullptr, k32::CurrentProcess()); },
        [&] { return kernel.pSetInformationJobObject(nullptr, 9, nullptr, 0); },
        [&] {
            char16_t buffer[260];
            return kernel.pGetSystemWindowsDirectoryW(buffer, 260);
        },
        [&] {
            char16_t buffer[260];
            return kernel.pGetSystemWow64DirectoryW(buffer, 260);
        },
        [&] { return kernel.pWow64GetThreadContext(nullptr, nullptr); },
        [&] { return kernel.pWow64GetThreadSelectorEntry(nullptr, 0, nullptr); },
    };
    for (const auto& call : unimplemented) {
        // Reset before each call, since the code left by the previous function is the very one
        // expected and would hide a function that sets none.
        platform::SetLastError(0);
        EXPECT_EQ(call(), 0u);
        EXPECT_EQ(platform::GetLastError(), platform::kErrCallNotImplemented);
    }
}

TEST_F(DllBindingTest, Kernel32FunctionsWithAMeaningHereWork) {
    namespace k32 = platform::kernel32;
    DLLKernel32& kernel = DLLKernel32::Instance();

    k32::SystemInfo info{};
    kernel.pGetNativeSystemInfo(&info);
#if defined(__x86_64__)
    EXPECT_EQ(info.processorArchitecture, k32::kProcessorArchitectureAmd64);
#endif
    EXPECT_EQ(info.pageSize, static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_GE(info.numberOfProcessors, 1u);

    // Starts at 1, the opposite of the expected answer, so that the 0 read afterwards proves that
    // the call wrote it.
    k32::Bool wow64 = 1;
    EXPECT_EQ(kernel.pIsWow64Process(k32::CurrentProcess(), &wow64), 1);
    EXPECT_EQ(wow64, 0);

    char16_t buffer[4096];
    // Goes in as the buffer's capacity in characters and comes back as the length written, without
    // the terminator, which is why the string below is built from exactly that many characters.
    k32::Dword size = 4096;
    ASSERT_EQ(kernel.pQueryFullProcessImageNameW(k32::CurrentProcess(), 0, buffer, &size), 1);
    EXPECT_EQ(N(std::u16string(buffer, size)), std::filesystem::read_symlink("/proc/self/exe").string());

    std::string file = (dir.path() / "file.txt").string();
    skvtest::WriteFile(file, "x");
    platform::PinnedFile pinned;
    ASSERT_TRUE(pinned.Open(W(file)));
    k32::Dword length =
        kernel.pGetFinalPathNameByHandleW(k32::FileHandle(pinned.OriginalHandle()), buffer, 4096, 0);
    EXPECT_EQ(N(std::u16string(buffer, length)), std::filesystem::canonical(file).string());

    // On success the result is the length without the terminator; with too small a buffer it is
    // the size needed, terminator included. A path of 20 characters gives 20 and then 21. The
    // comparison with the UTF-8 size holds as long as the path is plain ASCII.
    EXPECT_EQ(kernel.pGetLongPathNameW(W(file).c_str(), buffer, 4096), file.size());
    EXPECT_EQ(kernel.pGetLongPathNameW(W(file).c_str(), buffer, 2), file.size() + 1)
        << "too small: the size needed";
    EXPECT_EQ(kernel.pGetLongPathNameW(W(file + ".missing").c_str(), buffer, 4096), 0u);
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);

    k32::FileTime creation{}, exit{}, kernelTime{}, user{};
    ASSERT_EQ(kernel.pGetProcessTimes(k32::CurrentProcess(), &creation, &exit, &kernelTime, &user), 1);
    // The high half is widened to 64 bits before the shift, as shifting a 32-bit value by 32 is
    // undefined.
    uint64_t created = uint64_t(creation.highDateTime) << 32 | creation.lowDateTime;
    // File times count steps of 100 nanoseconds from 1601, so the Unix seconds are multiplied by
    // 10,000,000 and added to the distance between 1601 and 1970.
    uint64_t now = 116444736000000000ull + static_cast<uint64_t>(::time(nullptr)) * 10000000ull;
    // The clock is read in whole seconds and may lag behind the finer creation time, so one
    // second, or 10,000,000 steps, is allowed.
    EXPECT_LE(created, now + 10000000ull);
    EXPECT_GT(created, now - 24ull * 3600 * 10000000ull) << "this test process started less than a day ago";
}

TEST_F(DllBindingTest, Kernel32WithoutAFunctionLogsItOnceAndStillLoads) {
    Deploy(kKernel32WithoutIsWow64, "kernel32.dll", nullptr);
    DLLKernel32 kernel;
    // Unlike the fixture binding, this one accepts an unsigned library and treats a missing
    // function as no failure. Its slot stays null, so callers must test a slot before they use it.
    EXPECT_TRUE(kernel.LoadAPI(W(dir.str())));
    EXPECT_EQ(kernel.pIsWow64Process, nullptr);
    EXPECT_NE(kernel.pGetNativeSystemInfo, nullptr);
    EXPECT_NE(kernel.pWow64GetThreadSelectorEntry, nullptr);
    size_t missing = 0;
    for (const auto& line : log.Lines()) missing += line.find("= NULL") != std::string::npos;
    EXPECT_EQ(missing, 1u);
    EXPECT_EQ(log.Count("IsWow64Process = NULL, Error = 127"), 1u);

    DLLKernel32 absent;
    // This folder is never created, so here the library itself is missing, and that does make
    // LoadAPI fail.
    std::string empty = (dir.path() / "empty").string();
    EXPECT_FALSE(absent.LoadAPI(W(empty)));
    EXPECT_EQ(log.Count("LoadLibrary(" + empty + "/kernel32.dll) = 126"), 1u);
}

}  // namespace

namespace {

// Rewrites the file in place, through a descriptor of its own, as its unprivileged owner would.
void RewriteAsOwner(const std::string& path, const std::string& content) {
    // Opening with O_TRUNC rewrites the same file instead of putting a new one in its place, so a
    // descriptor opened earlier sees the new content too. That makes this a harder case than a
    // rename. The result is 0 only if both the open and the complete write succeeded.
    int code = skvtest::RunAsNobody([&] {
        platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        return fd && platform::WriteAll(fd.Get(), content.data(), content.size()) ? 0 : 1;
    });
    ASSERT_EQ(code, 0) << "the owner could not rewrite " << path;
    // Reading the file back makes sure that the content really changed; otherwise the tests that
    // follow would pass without having tried anything.
    ASSERT_EQ(skvtest::ReadFile(path), content);
}

class VerifiedBytesTest : public DllBindingTest {
protected:
    void SetUp() override {
        // The deployment folder and the library belong to an unprivileged user, who may rewrite it.
        ::chmod(dir.path().c_str(), 0755);
        library = Deploy(kThreeExports, "fixture.dll", &pki.Maker());
        ASSERT_EQ(::chown(library.c_str(), skvtest::kNobody, skvtest::kNobody), 0);
        // These replacement bytes are a valid library without FixtureThird, so loading them would
        // succeed and only the missing export would give them away.
        other = skvtest::ReadFile(kTwoExports);
    }
    std::string library, other;
};

// Issue: a library rewritten in place by its owner after the check must not get its new bytes
// loaded, nor change a library already loaded.
TEST_F(VerifiedBytesTest, TheOwnerRewritingTheLibraryAfterTheCheckChangesNothingLoaded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the library to another user";
    std::vector<platform::PinnedFile> verified;
    ASSERT_TRUE(DigitalSignVerifier::_FileSigMultiCheck(W(dir.str() + "/"), {u"fixture.dll"},
                                                        MAKER_SIGNER_NAME, &verified));
    // Holding the descriptor is no protection here, because the file behind it is the one being
    // rewritten. The load below can give the old code only if it uses bytes set aside during the
    // check.
    RewriteAsOwner(library, other);
    platform::ModuleHandle module = platform::LoadLibraryFromFile(verified.front());
    ASSERT_NE(module, nullptr);
    auto third = reinterpret_cast<int (*)()>(platform::GetProcAddress(module, "FixtureThird"));
    ASSERT_NE(third, nullptr) << "the rewritten bytes were loaded";

    // Rewritten once more while loaded: the code that runs stays the verified one.
    RewriteAsOwner(library, std::string(other.size(), '\xCC'));
    EXPECT_EQ(third(), 3);
    EXPECT_TRUE(platform::FreeLibrary(module));
}

// Plays the tracing controller to act at one moment of the verified load: right after the
// primary signature was checked, before the library is loaded.
class BetweenCheckAndLoad : public platform::IEventTracing {
public:
    // Runs at most once, at the moment that TraceEvent recognises; while it is empty, records are
    // only accepted.
    std::function<void()> action;
    uint32_t Register(platform::TraceControlCallback cb, void* context,
                      platform::TraceHandle& handle) override {
        // The callback and its context are kept so that the test can call them itself, in the part
        // of the controller.
        callback = cb;
        this->context = context;
        handle = 1;
        return 0;
    }
    uint32_t Unregister(platform::TraceHandle) override { return 0; }
    platform::TraceHandle LoggerHandleFromBuffer(void*) override { return 1; }
    uint32_t TraceEvent(platform::TraceHandle, const void* record, size_t) override {
        // The message is read as NUL-terminated text that starts 52 bytes into the record, so this
        // offset must follow the layout of the records the logger writes.
        std::string text = static_cast<const char*>(record) + 52;
        // The action is taken out of its member before it runs, so neither a record traced during
        // the action nor a later matching one can start it again.
        if (action && text.find("Verifying primary signature") != std::string::npos)
            std::exchange(action, {})();
        return 0;
    }
    platform::TraceControlCallback callback = nullptr;
    void* context = nullptr;
};

TEST_F(VerifiedBytesTest, DLLBaseLoadsTheBytesItChecked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the library to another user";
    BetweenCheckAndLoad tracing;
    // The controller lives on this test's stack, so the previous one is kept and put back at the
    // end, before the pointer would dangle.
    platform::IEventTracing* previous = platform::SetEventTracing(&tracing);
    {
        skvtest::LogCapture traced(0xA2000FFF);
        platform::TraceHandle logger = 1;
        // Register must have been called by now, as it is what sets this callback.
        tracing.callback(4, tracing.context, &logger);
        bool replaced = false;
        tracing.action = [&] {
            RewriteAsOwner(library, other);
            replaced = true;
        };
        DLLFixture binding;
        EXPECT_TRUE(binding.LoadAPI(W(dir.str())));
        // Without this check the test would also pass if the hook never fired, since the library
        // would then simply load unchanged.
        EXPECT_TRUE(replaced) << "the check no longer traces its primary signature: move the hook";
        ASSERT_NE(binding.third, nullptr) << "the library written after the check was loaded";
        EXPECT_EQ(binding.third(), 3);
    }
    platform::SetEventTracing(previous);
}

// Each verified library is its own, even when the second is opened on the descriptor number the
// first one had.
TEST_F(DllBindingTest, TwoVerifiedLibrariesLoadedOneAfterTheOtherStayApart) {
    Deploy(kThreeExports, "a.dll", &pki.Maker());
    Deploy(kTwoExports, "b.dll", &pki.Maker());
    platform::ModuleHandle modules[2] = {};
    for (int k = 0; k < 2; ++k) {
        // The list lives for one round only, so its descriptor is closed before the next file is
        // opened and the number can be used again. The linker recognises loaded libraries by name,
        // so a name made from that number alone could bring back the first library.
        std::vector<platform::PinnedFile> verified;
        ASSERT_TRUE(DigitalSignVerifier::_FileSigMultiCheck(
            W(dir.str() + "/"), {k == 0 ? u"a.dll" : u"b.dll"}, MAKER_SIGNER_NAME, &verified));
        modules[k] = platform::LoadLibraryFromFile(verified.front());
        ASSERT_NE(modules[k], nullptr);
    }  // the checked file is closed after each load
    EXPECT_NE(modules[0], modules[1]);
    EXPECT_NE(platform::GetProcAddress(modules[0], "FixtureThird"), nullptr);
    // The second library must not answer with the first one's export, and FixtureFirst, which both
    // have, must sit at two different addresses.
    EXPECT_EQ(platform::GetProcAddress(modules[1], "FixtureThird"), nullptr);
    EXPECT_NE(platform::GetProcAddress(modules[0], "FixtureFirst"),
              platform::GetProcAddress(modules[1], "FixtureFirst"));
    for (platform::ModuleHandle module : modules) EXPECT_TRUE(platform::FreeLibrary(module));
    // Both handles are freed by now, so a library still found here would mean that a load took a
    // reference nobody gives back.
    EXPECT_FALSE(StillLoaded());
}

}  // namespace
