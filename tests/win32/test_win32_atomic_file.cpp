// The whole-file replacement on Windows: a temporary file beside the target, flushed and moved over
// it; a write that fails at any point leaves the target byte for byte as it was and no temporary.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Win32TestSupport.h"
#include "platform/AtomicFile.h"
#include "platform/LastError.h"

namespace {

// Each test starts from a folder holding data.xml with kOld and nothing else, so another name
// found there later was made by the test or by the writer under test.
class Win32AtomicFile : public win32test::ScratchFolder {
protected:
    void SetUp() override {
        // The base goes first, because the target is written into the folder it sets up.
        ScratchFolder::SetUp();
        WriteBytes(Path(L"data.xml"), kOld);
    }
    // The folder holds the target alone: no temporary file was left behind.
    void ExpectOnlyTarget() { EXPECT_EQ(Names(root_), std::vector<std::wstring>{L"data.xml"}); }

    // The length is given because construction from the bare literal would stop at the embedded
    // null after 13 bytes. The 19 bytes are 11 of text, CR LF, the null, "kept" and the literal's
    // own terminator, so newline translation or C-string handling would show up as a difference.
    static inline const std::string kOld = std::string("old content\r\n\0kept", 19);
};

TEST_F(Win32AtomicFile, AReplacementIsCompleteAndLeavesNoTemporary) {
    const std::string fresh(300000, 'n');
    // Starts at -1 so that the 0 expected below must have been stored by the call.
    int systemError = -1;
    ASSERT_TRUE(platform::ReplaceFile(PathUtf8(L"data.xml"), fresh.data(), fresh.size(), {}, &systemError));
    EXPECT_EQ(systemError, 0);
    // Compared inside EXPECT_TRUE, here and below, so that a mismatch does not print hundreds of
    // thousands of bytes.
    EXPECT_TRUE(ReadBytes(Path(L"data.xml")) == fresh);
    ExpectOnlyTarget();
    // A target that did not exist is created the same way.
    ASSERT_TRUE(platform::ReplaceFile(PathUtf8(L"new.xml"), "x", 1));
    EXPECT_EQ(ReadBytes(Path(L"new.xml")), "x");
}

TEST_F(Win32AtomicFile, TheTemporaryFileIsBesideTheTargetAndHeldByTheWriter) {
    platform::AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(PathUtf8(L"data.xml")));
    const std::string temporary = writer.TemporaryPath();
    // rfind from position 0 can match only at the start, so this is a prefix test: the temporary's
    // name is the target's full path, a dot and an ending that is left open.
    EXPECT_EQ(temporary.rfind(PathUtf8(L"data.xml."), 0), 0u) << temporary;
    // The target and the temporary: the second file exists as soon as Open returns, before a byte
    // is written.
    EXPECT_EQ(Names(root_).size(), 2u);
    // Nobody else writes into it meanwhile.
    HANDLE other = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    // If the open does succeed, its handle is closed so that it cannot hold the temporary when the
    // writer cleans up.
    if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
}

// Each way a write can stop part-way: the target keeps every byte and the temporary goes.
TEST_F(Win32AtomicFile, AWriteThatStopsPartWayLeavesTheTargetAsItWas) {
    // One chunk is 64 KiB, so the abandoned write below has handed over 131072 bytes, far more
    // than the 19 of the old content.
    const std::string chunk(65536, 'p');

    {  // abandoned after some chunks
        platform::AtomicFileWriter writer;
        ASSERT_TRUE(writer.Open(PathUtf8(L"data.xml")));
        ASSERT_TRUE(writer.Write(chunk.data(), chunk.size()));
        ASSERT_TRUE(writer.Write(chunk.data(), chunk.size()));
        writer.Abandon();
        // After Abandon the writer names no temporary any more; the folder check after the block
        // shows that the file itself is gone too.
        EXPECT_TRUE(writer.TemporaryPath().empty());
    }
    EXPECT_TRUE(ReadBytes(Path(L"data.xml")) == kOld);
    ExpectOnlyTarget();

    {  // dropped without a commit
        // The block's end destroys the writer with neither Commit nor Abandon called, so the
        // cleanup checked after it is the destructor's work.
        platform::AtomicFileWriter writer;
        ASSERT_TRUE(writer.Open(PathUtf8(L"data.xml")));
        ASSERT_TRUE(writer.Write(chunk.data(), chunk.size()));
    }
    EXPECT_TRUE(ReadBytes(Path(L"data.xml")) == kOld);
    ExpectOnlyTarget();
}

// Every byte is written and flushed, then the move over the target is refused: the target keeps
// its content and the temporary goes.
TEST_F(Win32AtomicFile, AReplacementRefusedAtTheMoveLeavesTheTargetAsItWas) {
    const std::string fresh(200000, 'r');
    // Each row is one reason for Windows to refuse the move. The target is put into that state
    // before the writer opens, yet Open and Write must still succeed, as they touch only the
    // temporary.
    const struct {
        const char* label;
        bool windowsOnly;  // Wine 8 replaces the target all the same
        DWORD attributes;  // given to the target
        bool holdTarget;   // open without delete sharing
    } cases[] = {{"read-only target", true, FILE_ATTRIBUTE_READONLY, false},
                 {"target in use", true, FILE_ATTRIBUTE_NORMAL, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both rows set windowsOnly, so under Wine each round ends here, before the target is
        // changed.
        if (c.windowsOnly && win32test::RunningUnderWine()) continue;
        ASSERT_TRUE(::SetFileAttributesW(Path(L"data.xml").c_str(), c.attributes));
        // Sharing reading but not deletion is what blocks the move: replacing a file removes the
        // old one, which Windows refuses while a handle without delete sharing is open.
        HANDLE holder = c.holdTarget ? ::CreateFileW(Path(L"data.xml").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                                     : INVALID_HANDLE_VALUE;
        platform::AtomicFileWriter writer;
        ASSERT_TRUE(writer.Open(PathUtf8(L"data.xml")));
        ASSERT_TRUE(writer.Write(fresh.data(), fresh.size()));
        EXPECT_FALSE(writer.Commit());
        // Both refusals must surface as the same error, once as the platform's code and once as
        // the errno value kept by the writer.
        EXPECT_EQ(platform::GetLastError(), platform::kErrAccessDenied);
        EXPECT_EQ(writer.SystemError(), EACCES);
        // A failed Commit also ends the writer; there is no second try with the same temporary.
        EXPECT_FALSE(writer.IsOpen());
        // The holder is closed and the read-only attribute cleared before the content is checked,
        // so neither state reaches the next round or the folder's removal.
        if (holder != INVALID_HANDLE_VALUE) ::CloseHandle(holder);
        ASSERT_TRUE(::SetFileAttributesW(Path(L"data.xml").c_str(), FILE_ATTRIBUTE_NORMAL));
        EXPECT_TRUE(ReadBytes(Path(L"data.xml")) == kOld);
        ExpectOnlyTarget();
    }
}

TEST_F(Win32AtomicFile, AReplacementOfAFolderIsRefusedAtTheMoveAndLeavesNothing) {
    ASSERT_TRUE(::CreateDirectoryW(Path(L"folder").c_str(), nullptr));
    // A file inside makes the folder non-empty and shows afterwards that its contents were not
    // touched.
    WriteBytes(Path(L"folder\\inside"), kOld);
    const std::string fresh(200000, 'f');
    int systemError = 0;
    EXPECT_FALSE(platform::ReplaceFile(PathUtf8(L"folder"), fresh.data(), fresh.size(), {}, &systemError));
    // Only a nonzero value is required, as the test does not fix which error the refused move
    // gives.
    EXPECT_NE(systemError, 0);
    EXPECT_TRUE(ReadBytes(Path(L"folder\\inside")) == kOld);
    // The exact list matters here: a temporary left beside the folder would be a third name.
    EXPECT_EQ(Names(root_), (std::vector<std::wstring>{L"data.xml", L"folder"}));
}

TEST_F(Win32AtomicFile, AFolderIsNoTarget) {
    ASSERT_TRUE(::CreateDirectoryW(Path(L"folder").c_str(), nullptr));
    // The same folder in three spellings: bare, and with either separator at the end, where no
    // file name follows.
    for (const char* suffix : {"folder", "folder\\", "folder/"}) {
        SCOPED_TRACE(suffix);
        platform::FileReplaceOptions keep;
        // Unlike the test above, which passes default options, this one asks for the existing
        // target's security to be kept, so the refusal must hold with that option as well.
        keep.keepExistingModeAndOwner = true;
        // The suffix is appended after the path is built, so a trailing separator reaches
        // ReplaceFile just as listed.
        const std::string target = PathUtf8(L"") + suffix;
        EXPECT_FALSE(platform::ReplaceFile(target, "x", 1, keep));
        EXPECT_EQ(::GetFileAttributesW(Path(L"folder").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
                  DWORD{FILE_ATTRIBUTE_DIRECTORY});
    }
    EXPECT_EQ(Names(root_).size(), 2u);  // data.xml and the folder, nothing else
}

// A target given an access list of its own passes it on to its replacement.
TEST_F(Win32AtomicFile, KeepingTheTargetsAccessListCarriesItOver) {
    // Read for the guests: an entry no default list holds.
    PSECURITY_DESCRIPTOR wanted = nullptr;
    // A protected list (P) with three allow entries: generic read for the built-in guests (BG),
    // full access for the system (SY) and for the owner (OW). The last keeps the file usable for
    // the account that owns it.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;GR;;;BG)(A;;GA;;;SY)(A;;GA;;;OW)", SDDL_REVISION_1, &wanted, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    // Will point into the descriptor rather than to a copy, so the descriptor may be freed only
    // after the list has been set on the file.
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted));
    std::wstring target = Path(L"data.xml");
    // The PROTECTED flag keeps the folder's inheritable entries out of the file's list. The
    // function returns its error code directly, hence the comparison with ERROR_SUCCESS.
    ASSERT_EQ(::SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, dacl, nullptr),
              DWORD{ERROR_SUCCESS});
    ::LocalFree(wanted);
    auto accessList = [](const std::wstring& path) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        std::wstring text = L"<none>";
        if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
            LPWSTR sddl = nullptr;
            if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
                    descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
                text = sddl;
                ::LocalFree(sddl);
            }
            ::LocalFree(descriptor);
        }
        return text;
    };
    const std::wstring before = accessList(target);
    // Looks only for the end of the guest entry, because the system may spell the rights
    // differently from the string that was set. Under Wine a missing entry skips the test; on
    // Windows the assertion after it fails instead.
    if (before.find(L";;;BG)") == std::wstring::npos && win32test::RunningUnderWine()) {
        GTEST_SKIP() << "Wine 8 keeps no access list of a file's own";
    }
    ASSERT_NE(before.find(L";;;BG)"), std::wstring::npos) << std::string(before.begin(), before.end());

    platform::FileReplaceOptions keep;
    keep.keepExistingModeAndOwner = true;
    ASSERT_TRUE(platform::ReplaceFile(PathUtf8(L"data.xml"), "kept", 4, keep)) << platform::GetLastError();
    // The whole text is compared, flags and order of entries included, against what the system
    // reported before and not against the string set above.
    EXPECT_EQ(accessList(target), before);
    EXPECT_EQ(ReadBytes(target), "kept");
    // Without the option the replacement has the folder's security again.
    ASSERT_TRUE(platform::ReplaceFile(PathUtf8(L"data.xml"), "plain", 5));
    EXPECT_EQ(accessList(target).find(L";;;BG)"), std::wstring::npos);
    EXPECT_EQ(ReadBytes(target), "plain");
}

// Adds nothing to the scratch folder, so there is no data.xml here and each test makes its own
// files.
class Win32ReadWholeFile : public win32test::ScratchFolder {};

TEST_F(Win32ReadWholeFile, AFileUpToTheCapIsReadWholeAndALargerOneNotAtAll) {
    const std::string content(4096, 'c');
    WriteBytes(Path(L"file"), content);
    std::vector<uint8_t> bytes;
    // The cap is inclusive: 4096 bytes pass with a cap of 4096, while the call below with 4095
    // fails.
    ASSERT_TRUE(platform::ReadWholeFile(PathUtf8(L"file"), content.size(), bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);

    // Filled beforehand to show that a refused read neither clears the caller's buffer nor leaves
    // part of the file in it.
    std::vector<uint8_t> untouched{1, 2, 3};
    int systemError = 0;
    EXPECT_FALSE(platform::ReadWholeFile(PathUtf8(L"file"), content.size() - 1, untouched, &systemError));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileTooLarge);
    EXPECT_EQ(systemError, EFBIG);
    EXPECT_EQ(untouched, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(Win32ReadWholeFile, OnlyFilesAreRead) {
    ASSERT_TRUE(::CreateDirectoryW(Path(L"folder").c_str(), nullptr));
    const std::wstring pipeName = L"\\\\.\\pipe\\" + win32test::UniqueName(L"skv-read");
    // The pipe exists only while this handle is open, so it is closed after the loop that tries to
    // read it.
    HANDLE pipe =
        ::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // Copies each wide character into one char, which gives valid UTF-8 as long as the name is
    // plain ASCII.
    std::string pipeUtf8(pipeName.begin(), pipeName.end());
    const struct {
        std::string path;
        uint32_t error;
    } cases[] = {{PathUtf8(L"missing"), platform::kErrFileNotFound},
                 {PathUtf8(L"folder"), platform::kErrInvalidParameter},
                 {pipeUtf8, platform::kErrInvalidParameter}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<uint8_t> bytes{9};
        // The cap of 1 MiB is far above anything here, so size cannot be the reason for the
        // refusal.
        EXPECT_FALSE(platform::ReadWholeFile(c.path, 1 << 20, bytes));
        EXPECT_EQ(platform::GetLastError(), c.error);
        EXPECT_EQ(bytes, std::vector<uint8_t>{9});
    }
    ::CloseHandle(pipe);
}

TEST_F(Win32ReadWholeFile, AnOpenHandleIsReadFromItsStartWhereverItStands) {
    WriteBytes(Path(L"file"), "0123456789");
    HANDLE file = ::CreateFileW(Path(L"file").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // From here owned holds the handle, so the test does not close it; the raw value stays usable
    // for ReadFile while owned lives.
    platform::UniqueFd owned(platform::win32::FromHandle(file));
    char skipped[4];
    DWORD got = 0;
    // Moves the file pointer to 4. A read that went on from there would return "456789" instead of
    // all ten digits.
    ASSERT_TRUE(::ReadFile(file, skipped, sizeof skipped, &got, nullptr));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(platform::ReadWholeDescriptor(owned.Get(), 10, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
    // A cap one below the file's size fails: the limit is held against the whole file, not against
    // what is left after the current position.
    EXPECT_FALSE(platform::ReadWholeDescriptor(owned.Get(), 9, bytes));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileTooLarge);
}

}  // namespace
