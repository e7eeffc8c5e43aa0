// Library loading through the system loader: its failure numbers reach the caller unchanged, and a
// bare name is looked for in the system folder only.
#include <gtest/gtest.h>

#include <filesystem>

#include "Win32TestSupport.h"
#include "platform/LastError.h"
#include "platform/Library.h"
#include "platform/PinnedFile.h"
#include "platform/Text.h"
#include "support/TestSupport.h"

namespace {

std::u16string Wide(const std::filesystem::path& path) {
    return path.u16string();
}

TEST(Win32Library, LoadFailuresKeepTheLoadersNumbers) {
    skvtest::TempDir dir;
    skvtest::WriteFile(dir.path() / "notalibrary.dll", "this is text, not a program\n");
    skvtest::WriteFile(dir.path() / "empty.dll", "");
    const struct {
        std::u16string path;
        uint32_t error;
    } cases[] = {
        {Wide(dir.path() / "missing.dll"), platform::kErrModNotFound},
        {Wide(dir.path() / "nofolder" / "x.dll"), platform::kErrModNotFound},
        {Wide(dir.path() / "notalibrary.dll"), platform::kErrBadExeFormat},
        {u"", platform::kErrModNotFound},
    };
    for (const auto& c : cases) {
        platform::SetLastError(0);
        EXPECT_EQ(platform::LoadLibrary(c.path), nullptr) << platform::Utf16ToUtf8(c.path);
        EXPECT_EQ(platform::GetLastError(), c.error) << platform::Utf16ToUtf8(c.path);
    }
    // An empty file is no program either; Windows and Wine differ in the number they give.
    EXPECT_EQ(platform::LoadLibrary(Wide(dir.path() / "empty.dll")), nullptr);
    EXPECT_NE(platform::GetLastError(), 0u);
}

TEST(Win32Library, ABareNameIsASystemModuleOnly) {
    platform::ModuleHandle kernel = platform::LoadLibrary(u"kernel32.dll");
    ASSERT_NE(kernel, nullptr) << platform::GetLastError();
    EXPECT_TRUE(platform::FreeLibrary(kernel));
    // A file of a bare name in the current folder is not picked up: no search outside the system folder.
    skvtest::TempDir dir;
    std::filesystem::copy_file(std::filesystem::path(platform::GetSystemDirectory()) / "version.dll",
                               dir.path() / "skvplanted.dll");
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    platform::SetLastError(0);
    platform::ModuleHandle planted = platform::LoadLibrary(u"skvplanted.dll");
    const uint32_t error = platform::GetLastError();
    std::filesystem::current_path(saved);
    EXPECT_EQ(planted, nullptr);
    EXPECT_EQ(error, platform::kErrModNotFound);
    if (planted) (void)platform::FreeLibrary(planted);
    // The same file by its path loads.
    platform::ModuleHandle byPath = platform::LoadLibrary(Wide(dir.path() / "skvplanted.dll"));
    EXPECT_NE(byPath, nullptr) << platform::GetLastError();
    if (byPath) {
        EXPECT_TRUE(platform::FreeLibrary(byPath));
    }
}

TEST(Win32Library, ExportsAndFreeing) {
    platform::ModuleHandle kernel = platform::LoadLibrary(platform::GetSystemDirectory() + u"\\kernel32.dll");
    ASSERT_NE(kernel, nullptr);
    EXPECT_NE(platform::GetProcAddress(kernel, "GetNativeSystemInfo"), nullptr);
    platform::SetLastError(0);
    EXPECT_EQ(platform::GetProcAddress(kernel, "NoSuchFunctionAnywhere"), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrProcNotFound);
    EXPECT_EQ(platform::GetProcAddress(kernel, nullptr), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrProcNotFound);
    EXPECT_EQ(platform::GetProcAddress(nullptr, "GetNativeSystemInfo"), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidHandle);
    EXPECT_TRUE(platform::FreeLibrary(kernel));
    EXPECT_FALSE(platform::FreeLibrary(nullptr));
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidHandle);
}

// A held library is loaded by the name its handle has when it is loaded, and only if the loader mapped
// that very file. Windows refuses to rename a folder above an open file; Wine allows it, and then
// names the held file by its old path, where another library now lies: the load is refused (1006)
// rather than the other library loaded.
TEST(Win32Library, WhatLoadsIsTheHeldFileOrNothing) {
    skvtest::TempDir dir;
    std::filesystem::create_directory(dir.path() / "checked");
    std::filesystem::copy_file(std::filesystem::path(SKV_CODESIG_DIR) / "signed.dll",
                               dir.path() / "checked" / "probe.dll");
    platform::PinnedFile held;
    ASSERT_TRUE(held.Open(Wide(dir.path() / "checked" / "probe.dll"))) << platform::GetLastError();

    std::error_code refused;
    std::filesystem::rename(dir.path() / "checked", dir.path() / "moved", refused);
    if (!refused) {
        // Another library where the held one was.
        std::filesystem::create_directory(dir.path() / "checked");
        std::filesystem::copy_file(std::filesystem::path(SKV_CODESIG_DIR) / "unsigned.dll",
                                   dir.path() / "checked" / "probe.dll");
    }
    platform::ModuleHandle module = platform::LoadLibraryFromFile(held);
    if (!module) {
        EXPECT_FALSE(refused) << "only a moved folder may keep the held file from loading";
        EXPECT_EQ(platform::GetLastError(), uint32_t{ERROR_FILE_INVALID});
        EXPECT_EQ(::GetModuleHandleW((dir.path() / "checked" / "probe.dll").wstring().c_str()), nullptr);
        return;
    }
    wchar_t loaded[MAX_PATH] = {};
    DWORD length = ::GetModuleFileNameW(static_cast<HMODULE>(module), loaded, MAX_PATH);
    std::filesystem::path expected = dir.path() / (refused ? "checked" : "moved") / "probe.dll";
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(std::wstring(loaded, length)), expected))
        << std::filesystem::path(std::wstring(loaded, length)).string();
    EXPECT_TRUE(platform::FreeLibrary(module));
}

// A held library named like a system module: Windows maps the file named; Wine maps its own built-in
// module of that name instead, which is not the held file, so the load is refused (1006) and the
// built-in is let go.
TEST(Win32Library, AHeldLibraryIsKeptOnlyIfItIsWhatTheLoaderMapped) {
    skvtest::TempDir dir;
    std::filesystem::copy_file(std::filesystem::path(SKV_CODESIG_DIR) / "signed.dll",
                               dir.path() / "version.dll");
    platform::PinnedFile held;
    ASSERT_TRUE(held.Open(Wide(dir.path() / "version.dll"))) << platform::GetLastError();
    platform::ModuleHandle module = platform::LoadLibraryFromFile(held);
    if (win32test::RunningUnderWine()) {
        EXPECT_EQ(module, nullptr);
        EXPECT_EQ(platform::GetLastError(), uint32_t{ERROR_FILE_INVALID});
        return;
    }
    ASSERT_NE(module, nullptr) << platform::GetLastError();
    EXPECT_NE(platform::GetProcAddress(module, "SkvProbeBuild"), nullptr);
    EXPECT_TRUE(platform::FreeLibrary(module));
}

TEST(Win32Library, NothingIsLoadedFromAFileNotHeld) {
    platform::PinnedFile closed;
    EXPECT_EQ(platform::LoadLibraryFromFile(closed), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidHandle);
}

}  // namespace
