#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/DLLBase.h"
#include "common/DLLKernel32.h"
#include "common/SignVerifier.h"
#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/Text.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace {

using skvtest::SigningIdentity;
using skvtest::TestPki;

std::u16string W(const std::string& text) {
    return platform::Utf8ToUtf16(text);
}
std::string N(const std::u16string& text) {
    return platform::Utf16ToUtf8(text);
}

const std::string kThreeExports = std::string(SKV_BINARY_DIR) + "/lib/libfixture_three.so";
const std::string kTwoExports = std::string(SKV_BINARY_DIR) + "/lib/libfixture_two.so";
const std::string kKernel32WithoutIsWow64 = std::string(SKV_BINARY_DIR) + "/lib/libfixture_kernel32.so";

// A binding of the fixture library through the verified load.
class DLLFixture : public DLLBase {
public:
    explicit DLLFixture(bool direct = false, const char16_t* fileName = u"fixture.dll")
        : direct_(direct), fileName_(fileName) {}

    bool LoadAPI(const std::u16string& folder) override {
        ++calls;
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

// Whether the process still has the library at path loaded.
bool StillLoaded(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

class DllBindingTest : public ::testing::Test {
protected:
    skvtest::TrustedSystemRoot root;
    skvtest::LogCapture log;
    skvtest::TempDir dir;
    TestPki& pki = TestPki::Get();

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
        EXPECT_EQ(binding.first() + binding.second() + binding.third(), 6);
        EXPECT_TRUE(StillLoaded(path));
    }
    EXPECT_FALSE(StillLoaded(path)) << "the destructor frees the library";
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
    const Case cases[] = {
        {dir.str(), false, u"fixture.dll", dir.str() + "/fixture.dll"},
        {dir.str() + "/", false, u"fixture.dll", dir.str() + "/fixture.dll"},
        {dir.str() + "/", true, u"/fixture.dll", dir.str() + "//fixture.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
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
        EXPECT_FALSE(StillLoaded(path));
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
        ASSERT_TRUE(binding.first && binding.second);
        EXPECT_EQ(binding.first() + binding.second(), 3);
        EXPECT_EQ(binding.third, nullptr);
        EXPECT_NE(binding.Module(), nullptr);
        EXPECT_TRUE(StillLoaded(path));
        EXPECT_EQ(log.Count("FixtureThird = NULL, Error = 127"), 1u);
        EXPECT_EQ(log.Count("DLLFixture::LoadAPI()"), 1u) << "no closing line after a failure";
    }
    EXPECT_FALSE(StillLoaded(path));
}

TEST_F(DllBindingTest, EnsureLoadedLoadsOnlyWhileNotLoaded) {
    std::string path = Deploy(kThreeExports, "fixture.dll", nullptr);
    DLLFixture binding;
    EXPECT_FALSE(binding.EnsureLoaded(W(dir.str())));
    EXPECT_FALSE(binding.EnsureLoaded(W(dir.str())));
    TestPki::Sign(path, pki.Maker());
    EXPECT_TRUE(binding.EnsureLoaded(W(dir.str())));
    EXPECT_TRUE(binding.EnsureLoaded(W(dir.str())));
    EXPECT_EQ(binding.calls, 3);
    EXPECT_EQ(binding.IsLoaded(), 1u);
}

// What is loaded is what was checked: replacing the path after the check changes nothing.
TEST_F(DllBindingTest, TheCheckedDescriptorIsWhatGetsLoaded) {
    std::string path = Deploy(kThreeExports, "fixture.dll", &pki.Maker());
    std::vector<platform::PinnedFile> verified;
    ASSERT_TRUE(DigitalSignVerifier::_FileSigMultiCheck(W(dir.str() + "/"), {u"fixture.dll"},
                                                        MAKER_SIGNER_NAME, &verified));
    ASSERT_EQ(verified.size(), 1u);
    std::string impostor = Deploy(kTwoExports, "impostor.dll", nullptr);
    std::filesystem::rename(impostor, path);

    platform::ModuleHandle module = platform::LoadLibraryFromFile(verified.front());
    ASSERT_NE(module, nullptr);
    EXPECT_NE(platform::GetProcAddress(module, "FixtureThird"), nullptr);
    EXPECT_TRUE(platform::FreeLibrary(module));
}

TEST_F(DllBindingTest, ALibraryBaseFreesWhatItWasHandedOver) {
    std::string path = Deploy(kThreeExports, "plain.dll", nullptr);
    {
        ZvCommon::Library::Base owner(platform::LoadLibrary(W(path)));
        ASSERT_NE(owner.Handle(), nullptr);
        EXPECT_TRUE(StillLoaded(path));
    }
    EXPECT_FALSE(StillLoaded(path));
}

TEST_F(DllBindingTest, Kernel32ResolvesAllThirteenNamesFromThePlatformLayer) {
    std::string system = N(platform::GetSystemDirectory());
    DLLKernel32 kernel;
    ASSERT_TRUE(kernel.LoadAPI(W(system)));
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

    DLLKernel32& shared = DLLKernel32::Instance();
    EXPECT_EQ(&shared, &DLLKernel32::Instance());
    EXPECT_EQ(shared.IsLoaded(), 1u);

    // Those without a meaning here say so when called.
    namespace k32 = platform::kernel32;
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

    k32::Bool wow64 = 1;
    EXPECT_EQ(kernel.pIsWow64Process(k32::CurrentProcess(), &wow64), 1);
    EXPECT_EQ(wow64, 0);

    char16_t buffer[4096];
    k32::Dword size = 4096;
    ASSERT_EQ(kernel.pQueryFullProcessImageNameW(k32::CurrentProcess(), 0, buffer, &size), 1);
    EXPECT_EQ(N(std::u16string(buffer, size)), std::filesystem::read_symlink("/proc/self/exe").string());

    std::string file = (dir.path() / "file.txt").string();
    skvtest::WriteFile(file, "x");
    platform::PinnedFile pinned;
    ASSERT_TRUE(pinned.Open(W(file)));
    k32::Dword length = kernel.pGetFinalPathNameByHandleW(k32::FileHandle(pinned.Handle()), buffer, 4096, 0);
    EXPECT_EQ(N(std::u16string(buffer, length)), std::filesystem::canonical(file).string());

    EXPECT_EQ(kernel.pGetLongPathNameW(W(file).c_str(), buffer, 4096), file.size());
    EXPECT_EQ(kernel.pGetLongPathNameW(W(file).c_str(), buffer, 2), file.size() + 1)
        << "too small: the size needed";
    EXPECT_EQ(kernel.pGetLongPathNameW(W(file + ".missing").c_str(), buffer, 4096), 0u);
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);

    k32::FileTime creation{}, exit{}, kernelTime{}, user{};
    ASSERT_EQ(kernel.pGetProcessTimes(k32::CurrentProcess(), &creation, &exit, &kernelTime, &user), 1);
    uint64_t created = uint64_t(creation.highDateTime) << 32 | creation.lowDateTime;
    uint64_t now = 116444736000000000ull + static_cast<uint64_t>(::time(nullptr)) * 10000000ull;
    EXPECT_LE(created, now + 10000000ull);
    EXPECT_GT(created, now - 24ull * 3600 * 10000000ull) << "this test process started less than a day ago";
}

TEST_F(DllBindingTest, Kernel32WithoutAFunctionLogsItOnceAndStillLoads) {
    Deploy(kKernel32WithoutIsWow64, "kernel32.dll", nullptr);
    DLLKernel32 kernel;
    EXPECT_TRUE(kernel.LoadAPI(W(dir.str())));
    EXPECT_EQ(kernel.pIsWow64Process, nullptr);
    EXPECT_NE(kernel.pGetNativeSystemInfo, nullptr);
    EXPECT_NE(kernel.pWow64GetThreadSelectorEntry, nullptr);
    size_t missing = 0;
    for (const auto& line : log.Lines()) missing += line.find("= NULL") != std::string::npos;
    EXPECT_EQ(missing, 1u);
    EXPECT_EQ(log.Count("IsWow64Process = NULL, Error = 127"), 1u);

    DLLKernel32 absent;
    std::string empty = (dir.path() / "empty").string();
    EXPECT_FALSE(absent.LoadAPI(W(empty)));
    EXPECT_EQ(log.Count("LoadLibrary(" + empty + "/kernel32.dll) = 126"), 1u);
}

}  // namespace
