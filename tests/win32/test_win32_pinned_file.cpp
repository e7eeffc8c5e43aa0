// A pinned file is held so that nobody, another process included, can write, rename or delete it
// while it is checked and used; the check reads it through the held handle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Win32TestSupport.h"
#include "codesig/CodesigFiles.h"
#include "common/SignVerifier.h"
#include "platform/AtomicFile.h"
#include "platform/LastError.h"
#include "platform/Library.h"
#include "platform/PinnedFile.h"
#include "platform/Text.h"
#include "support/TestSupport.h"

namespace {

using platform::win32::ToHandle;
using win32test::ChildParameter;

// Does one thing to the file another process may have pinned; exits with 0 or the Windows error.
TEST(DISABLED_Win32Child, TouchesFile) {
    const std::wstring path = ChildParameter(L"SKV_FILE");
    const std::wstring operation = ChildParameter(L"SKV_OPERATION");
    BOOL ok = FALSE;
    // Both opens share reading, writing and deleting, so this handle refuses nothing itself. A
    // sharing violation therefore comes from the way another handle holds the file. The open alone
    // is the test; no byte is read or written.
    if (operation == L"read" || operation == L"write") {
        DWORD access = operation == L"read" ? GENERIC_READ : GENERIC_WRITE;
        HANDLE file =
            ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ok = file != INVALID_HANDLE_VALUE;
        if (ok) ::CloseHandle(file);
    } else if (operation == L"rename") {
        ok = ::MoveFileExW(path.c_str(), (path + L".moved").c_str(), 0);
    } else if (operation == L"replace") {
        // The replacement is a new empty file beside the target. If it ever took the target's
        // place, the content read by path would come back empty instead of matching.
        std::wstring other = path + L".other";
        HANDLE file = ::CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
        ok = ::MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
        // The error of the failed move is saved across the clean-up, because DeleteFileW may set
        // the last error itself and the exit code below is taken from it.
        if (!ok) {
            DWORD error = ::GetLastError();
            ::DeleteFileW(other.c_str());
            ::SetLastError(error);
        }
    } else if (operation == L"delete") {
        ok = ::DeleteFileW(path.c_str());
    }
    ::ExitProcess(ok ? 0 : ::GetLastError());
}

class Win32PinnedFile : public win32test::ScratchFolder {
protected:
    // Returns the child's exit code, which is 0 when the operation worked and otherwise the
    // Windows error, so callers can compare it directly with an ERROR_ constant.
    DWORD TouchFromAnotherProcess(const wchar_t* operation, const wchar_t* name = L"program.exe") {
        return win32test::RunChild(L"TouchesFile",
                                   {{L"SKV_FILE", Path(name)}, {L"SKV_OPERATION", operation}});
    }
    // The length must be given, since a string built from the pointer alone would stop at the
    // first zero byte. The 18 characters of text, the bytes 0, 1 and 2, and the literal's own
    // terminating zero make 22.
    const std::string content_ = std::string("MZ checked content\0\x01\x02", 22);
};

TEST_F(Win32PinnedFile, AnotherProcessCannotWriteRenameReplaceOrDeleteAHeldFile) {
    WriteBytes(Path(L"program.exe"), content_);
    platform::PinnedFile pinned;
    ASSERT_TRUE(pinned.Open(Path16(L"program.exe"))) << platform::GetLastError();
    // Replacing a file in use is refused as access denied rather than as a sharing violation.
    const struct {
        const wchar_t* operation;
        const char* label;
        DWORD error;
    } refused[] = {{L"write", "write", ERROR_SHARING_VIOLATION},
                   {L"rename", "rename", ERROR_SHARING_VIOLATION},
                   {L"replace", "replace", ERROR_ACCESS_DENIED},
                   {L"delete", "delete", ERROR_SHARING_VIOLATION}};
    for (const auto& c : refused) EXPECT_EQ(TouchFromAnotherProcess(c.operation), c.error) << c.label;
    // Holding the file does not shut readers out: another process may still open it for reading.
    EXPECT_EQ(TouchFromAnotherProcess(L"read"), 0u);
    // What the check reads through the handle is the file as it was opened.
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(platform::ReadWholeDescriptor(pinned.Handle(), 1 << 20, bytes));
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == content_);
    // This read goes by path, the one above through the handle. Both are needed: after a
    // replacement the handle would still show the old content while the name led to another file.
    EXPECT_TRUE(ReadBytes(Path(L"program.exe")) == content_);
}

TEST_F(Win32PinnedFile, OnceClosedTheFileCanBeChangedAgain) {
    WriteBytes(Path(L"program.exe"), content_);
    platform::PinnedFile pinned;
    ASSERT_TRUE(pinned.Open(Path16(L"program.exe")));
    pinned.Close();
    EXPECT_FALSE(pinned.IsOpen());
    // The write has to come before the rename, which leaves nothing under the name program.exe.
    EXPECT_EQ(TouchFromAnotherProcess(L"write"), 0u);
    EXPECT_EQ(TouchFromAnotherProcess(L"rename"), 0u);
}

TEST_F(Win32PinnedFile, AFileAlreadyOpenForWritingCannotBePinned) {
    WriteBytes(Path(L"program.exe"), content_);
    // The writer shares everything, so the refusal below is due to the pin, which does not accept
    // a handle with write access beside it.
    HANDLE writer = ::CreateFileW(Path(L"program.exe").c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    platform::PinnedFile pinned;
    EXPECT_FALSE(pinned.Open(Path16(L"program.exe")));
    EXPECT_EQ(platform::GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
    EXPECT_FALSE(pinned.IsOpen());
    ::CloseHandle(writer);
    // The same object is used again: a failed Open leaves it closed but usable, and the pin
    // succeeds once the writer is gone.
    EXPECT_TRUE(pinned.Open(Path16(L"program.exe")));
}

TEST_F(Win32PinnedFile, OnlyExistingFilesArePinned) {
    ASSERT_TRUE(::CreateDirectoryW(Path(L"folder").c_str(), nullptr));
    const struct {
        const wchar_t* name;
        uint32_t error;
    } cases[] = {{L"missing.exe", platform::kErrFileNotFound}, {L"folder", platform::kErrAccessDenied}};
    // Each case gets a fresh object, so the closed state and the handle value of -1 result from
    // this failed Open and not from an earlier one.
    for (const auto& c : cases) {
        platform::PinnedFile pinned;
        EXPECT_FALSE(pinned.Open(Path16(c.name)));
        EXPECT_EQ(platform::GetLastError(), c.error);
        EXPECT_FALSE(pinned.IsOpen());
        EXPECT_EQ(pinned.Handle(), -1);
    }
}

TEST_F(Win32PinnedFile, TheHandleIsTheFileItselfAndNamesIt) {
    WriteBytes(Path(L"program.exe"), content_);
    platform::PinnedFile pinned;
    ASSERT_TRUE(pinned.Open(Path16(L"program.exe")));
    // The pin works on the file itself, not on a sealed copy, so the handle used for checking and
    // the one first opened are the same.
    EXPECT_FALSE(pinned.IsSealed());
    EXPECT_EQ(pinned.Handle(), pinned.OriginalHandle());
    EXPECT_EQ(pinned.Path(), Path16(L"program.exe"));
    const std::string name = pinned.DescriptorPath();
    // The size is asserted first because size() - 12 would wrap around for a shorter name and
    // substr would throw. The tail compared is the backslash plus the 11 characters of
    // program.exe; how the path begins is left open.
    ASSERT_GE(name.size(), 12u);
    EXPECT_EQ(name.substr(name.size() - 12), "\\program.exe");
    // The same handle moves with the object: a second PinnedFile holds it, the first holds nothing.
    platform::PinnedFile moved(std::move(pinned));
    EXPECT_TRUE(moved.IsOpen());
    // If the move had closed the handle, the delete would succeed and the child would return 0.
    EXPECT_EQ(TouchFromAnotherProcess(L"delete"), DWORD{ERROR_SHARING_VIOLATION});
}

TEST_F(Win32PinnedFile, APinThatHoldsNoProgramStartsNothing) {
    WriteBytes(Path(L"program.exe"), content_);
    platform::PinnedFile pinned;
    ASSERT_TRUE(pinned.Open(Path16(L"program.exe")));
    // Starts at a value other than 0, so the check below proves that the failed start reset it
    // rather than left it alone.
    uint32_t processId = 7;
    EXPECT_FALSE(platform::StartPinnedProgram(pinned, {}, processId));
    EXPECT_NE(platform::GetLastError(), platform::kErrSuccess);
    EXPECT_EQ(processId, 0u);
    EXPECT_TRUE(platform::AllowExecution(pinned));
}

// The library check hands over the file it read, still held: until it is loaded, nobody can write,
// rename or delete it, and what loads is that file.
TEST_F(Win32PinnedFile, AVerifiedLibraryIsHeldUntilItIsTheOneLoaded) {
    ASSERT_TRUE(win32test::TrustTestRoot());
    const std::wstring signedLibrary = win32test::ToWide(win32test::CodesigFile("signed.dll"));
    ASSERT_TRUE(::CopyFileW(signedLibrary.c_str(), Path(L"probe.dll").c_str(), TRUE)) << ::GetLastError();
    // Taken before the check runs, so the later comparison covers the whole time from before the
    // check until just before loading.
    const std::string bytes = ReadBytes(Path(L"probe.dll"));
    skvtest::LogCapture log;
    std::vector<platform::PinnedFile> verified;
    // The folder is passed with its trailing backslash and the library by its bare name. On
    // success the pins are handed over in the vector, which must outlive the load below because
    // they keep the file held.
    ASSERT_TRUE(DigitalSignVerifier::_FileSigMultiCheck(win32test::ToU16(root_ + L"\\"), {u"probe.dll"},
                                                        MAKER_SIGNER_NAME, &verified))
        << log.Text();
    ASSERT_EQ(verified.size(), 1u);
    const struct {
        const wchar_t* operation;
        DWORD error;
    } refused[] = {{L"write", ERROR_SHARING_VIOLATION},
                   {L"rename", ERROR_SHARING_VIOLATION},
                   {L"replace", ERROR_ACCESS_DENIED},
                   {L"delete", ERROR_SHARING_VIOLATION}};
    for (const auto& c : refused) EXPECT_EQ(TouchFromAnotherProcess(c.operation, L"probe.dll"), c.error);
    EXPECT_TRUE(ReadBytes(Path(L"probe.dll")) == bytes);

    platform::ModuleHandle module = platform::LoadLibraryFromFile(verified.front());
    ASSERT_NE(module, nullptr) << platform::GetLastError();
    // Calling an export shows that the module was really mapped and can run, which a non-null
    // handle alone would not.
    auto build = reinterpret_cast<int (*)()>(platform::GetProcAddress(module, "SkvProbeBuild"));
    ASSERT_NE(build, nullptr);
    EXPECT_EQ(build(), 1717);
    wchar_t loaded[MAX_PATH] = {};
    // The returned length leaves out the terminating zero, so the string built from it compares
    // exactly with the path.
    DWORD length = ::GetModuleFileNameW(static_cast<HMODULE>(module), loaded, MAX_PATH);
    EXPECT_EQ(std::wstring(loaded, length), Path(L"probe.dll"));
    EXPECT_TRUE(platform::FreeLibrary(module));
}

}  // namespace
