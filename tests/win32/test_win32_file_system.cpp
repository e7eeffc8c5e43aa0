// Files and folders on Windows: secured folders, the read-only attribute, whole-or-nothing copies,
// and removal that never follows a reparse point out of the tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Win32TestSupport.h"
#include "common/FileUtility.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"

namespace {

using win32test::ToU16;

// Makes `link` a junction to `target` (a folder); false when this system cannot.
bool MakeJunction(const std::wstring& link, const std::wstring& target) {
    // A junction is reparse data set on an existing empty folder, so the folder has to be made
    // first.
    if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; the other flag opens the
    // entry itself instead of following a link.
    HANDLE folder = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    // The mount-point reparse buffer: substitute name "\??\target", print name "target".
    const std::wstring substitute = L"\\??\\" + target;
    // Both names are stored with their terminating zero. For the target "C:\a" (4 letters) the
    // substitute name has 8, so the names take (8 + 1 + 4 + 1) * 2 = 28 bytes.
    const size_t names = (substitute.size() + 1 + target.size() + 1) * sizeof(wchar_t);
    // The 16 bytes ahead of the names are the tag (4), the data length (2), a reserved field (2)
    // that stays zero, and four 16-bit offsets and lengths. The example needs 44 bytes.
    std::vector<BYTE> buffer(16 + names);
    // Writes the low byte first, as the structure requires, and holds values up to 65535.
    auto put16 = [&](size_t at, size_t value) {
        buffer[at] = static_cast<BYTE>(value & 0xFF);
        buffer[at + 1] = static_cast<BYTE>(value >> 8);
    };
    const DWORD tag = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT
    memcpy(buffer.data(), &tag, 4);
    // Counts what follows the first 8 bytes, that is the four offset and length fields and the
    // names: 28 + 8 = 36 in the example.
    put16(4, names + 8);                                   // ReparseDataLength
    put16(8, 0);                                           // SubstituteNameOffset
    // Lengths leave out the terminating zero while the next offset steps over it: 16 bytes of
    // substitute name, then the print name at 18. Offsets count from the start of the names, not
    // of the buffer.
    put16(10, substitute.size() * sizeof(wchar_t));        // SubstituteNameLength
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // PrintNameOffset
    put16(14, target.size() * sizeof(wchar_t));            // PrintNameLength
    memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), target.c_str(),
           (target.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    BOOL ok = ::DeviceIoControl(folder, 0x000900A4 /* FSCTL_SET_REPARSE_POINT */, buffer.data(),
                                static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    ::CloseHandle(folder);
    // The call's own success is not enough: the entry must also show up as a reparse point, or
    // tests would take a plain folder for a link.
    return ok && (::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A link to the folder `target` at `link`: a junction, else a directory symbolic link.
bool MakeFolderLink(const std::wstring& link, const std::wstring& target) {
    // A failed attempt can leave the plain folder behind. It is removed next, because the symbolic
    // link needs the same name to be free.
    if (MakeJunction(link, target)) return true;
    ::RemoveDirectoryW(link.c_str());
    const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2;  // allow without the privilege (developer mode)
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
    DWORD attributes = ::GetFileAttributesW(link.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so the mask alone would accept a link that does
    // not exist.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Holds the layout shared by the link tests: a folder "outside" that must survive, and a "tree"
// whose nested link leads to it. ExpectOutsideIntact is called after each removal to show that
// nothing went through the link.
class Win32FileSystem : public win32test::ScratchFolder {
protected:
    // A folder outside the tree with one file in it, and the tree with a link to it.
    void MakeTreeWithLinkOutside() {
        ASSERT_TRUE(::CreateDirectoryW(Path(L"outside").c_str(), nullptr));
        WriteBytes(Path(L"outside\\precious.txt"), "keep me");
        ASSERT_TRUE(::CreateDirectoryW(Path(L"tree").c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW(Path(L"tree\\sub").c_str(), nullptr));
        WriteBytes(Path(L"tree\\sub\\file.txt"), "remove me");
        WriteBytes(Path(L"tree\\readonly.txt"), "remove me too");
        // A read-only file refuses plain deletion, so removing the whole tree has to deal with the
        // attribute too.
        ASSERT_TRUE(::SetFileAttributesW(Path(L"tree\\readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));
        // The link lies one folder below the top, so a removal meets it while descending and not
        // only at the start.
        if (!MakeFolderLink(Path(L"tree\\sub\\link"), Path(L"outside"))) {
            // GTEST_SKIP returns from this helper alone, which is why each caller asks IsSkipped()
            // before it goes on.
            GTEST_SKIP() << "this system (Wine 8) creates neither junctions nor folder symbolic links";
        }
    }
    void ExpectOutsideIntact() {
        EXPECT_EQ(ReadBytes(Path(L"outside\\precious.txt")), "keep me");
        // Comparing the whole list of names also catches a file added to the folder, not only a
        // lost one.
        EXPECT_EQ(Names(Path(L"outside")), std::vector<std::wstring>{L"precious.txt"});
    }
};

TEST_F(Win32FileSystem, RemovingATreeRemovesALinkInsideItButNotWhatItLeadsTo) {
    MakeTreeWithLinkOutside();
    if (IsSkipped()) return;
    // With 0 the top folder goes as well, as the next check shows.
    ASSERT_TRUE(RemoveDirectoryRecursiveW(Path16(L"tree"), 0)) << platform::GetLastError();
    EXPECT_EQ(::GetFileAttributesW(Path(L"tree").c_str()), INVALID_FILE_ATTRIBUTES);
    ExpectOutsideIntact();
}

TEST_F(Win32FileSystem, ATopThatIsALinkIsRemovedAsALink) {
    MakeTreeWithLinkOutside();
    if (IsSkipped()) return;
    ASSERT_TRUE(RemoveDirectoryRecursiveW(Path16(L"tree\\sub\\link"), 1));  // kept: nothing to do
    ExpectOutsideIntact();
    // Here the path given is itself the link, so this covers the check at the top of the removal,
    // apart from the one made for entries found inside.
    ASSERT_TRUE(RemoveDirectoryRecursiveW(Path16(L"tree\\sub\\link"), 0));
    EXPECT_EQ(::GetFileAttributesW(Path(L"tree\\sub\\link").c_str()), INVALID_FILE_ATTRIBUTES);
    ExpectOutsideIntact();
}

TEST_F(Win32FileSystem, ALinkIsListedAsAReparsePointAndNeverEntered) {
    MakeTreeWithLinkOutside();
    if (IsSkipped()) return;
    // Win32 itself sets both the directory and the reparse bit on a link to a folder. The platform
    // layer reports only the reparse bit, so code that descends wherever it sees a directory
    // passes the link by.
    const uint32_t attributes = platform::GetFileAttributes(Path16(L"tree\\sub\\link"));
    EXPECT_TRUE(attributes & platform::kFileAttributeReparsePoint);
    EXPECT_FALSE(attributes & platform::kFileAttributeDirectory);

    platform::FolderListing sub;
    ASSERT_TRUE(sub.OpenNoFollow(Path16(L"tree\\sub")));
    bool listed = false;
    platform::FolderEntry entry;
    // Next returns false both at the end and on failure; the last error checked after the loop
    // tells the two apart.
    while (sub.Next(entry)) {
        // Other entries, such as file.txt, are passed over, and the flag proves that the link was
        // really seen.
        if (entry.name != u"link") continue;
        listed = true;
        EXPECT_EQ(
            entry.attributes & (platform::kFileAttributeReparsePoint | platform::kFileAttributeDirectory),
            platform::kFileAttributeReparsePoint);
    }
    EXPECT_EQ(platform::GetLastError(), 18u);  // ERROR_NO_MORE_FILES
    EXPECT_TRUE(listed);

    platform::FolderListing through;
    // The link is refused both as a child of an open listing and by its full path, so neither way
    // leads into the outside folder.
    EXPECT_FALSE(through.OpenChild(sub, u"link"));
    EXPECT_FALSE(through.OpenNoFollow(Path16(L"tree\\sub\\link")));
    // A link counts as an entry and not as a folder: RemoveEntryFolder refuses it and DeleteEntry
    // takes it away. A caller that walks a tree has to choose between them by the attributes.
    EXPECT_FALSE(sub.RemoveEntryFolder(u"link"));
    ASSERT_TRUE(sub.DeleteEntry(u"link"));
    EXPECT_EQ(::GetFileAttributesW(Path(L"tree\\sub\\link").c_str()), INVALID_FILE_ATTRIBUTES);
    ExpectOutsideIntact();
}

TEST_F(Win32FileSystem, AFolderBeingWalkedCannotBeSwappedOut) {
    ASSERT_TRUE(::CreateDirectoryW(Path(L"tree").c_str(), nullptr));
    platform::FolderListing listing;
    ASSERT_TRUE(listing.OpenNoFollow(Path16(L"tree")));
    // The open listing keeps the folder from being renamed or removed, so the name cannot come to
    // mean another folder during a walk.
    EXPECT_FALSE(::MoveFileExW(Path(L"tree").c_str(), Path(L"moved").c_str(), 0));
    EXPECT_FALSE(::RemoveDirectoryW(Path(L"tree").c_str()));
    listing.Close();
    // The same move succeeds once the listing is closed, which shows that the listing alone had
    // blocked it.
    EXPECT_TRUE(::MoveFileExW(Path(L"tree").c_str(), Path(L"moved").c_str(), 0));
}

TEST_F(Win32FileSystem, EntriesAreRemovedThroughTheirFolder) {
    ASSERT_TRUE(::CreateDirectoryW(Path(L"tree").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(Path(L"tree\\full").c_str(), nullptr));
    WriteBytes(Path(L"tree\\full\\inner"), "x");
    WriteBytes(Path(L"tree\\file"), "x");
    platform::FolderListing listing;
    ASSERT_TRUE(listing.OpenNoFollow(Path16(L"tree")));
    // Each call takes only its own kind: DeleteEntry refuses a folder, and RemoveEntryFolder
    // refuses a file and also a folder that still has entries. A removal therefore has to empty a
    // folder before taking it away.
    EXPECT_FALSE(listing.DeleteEntry(u"full"));
    EXPECT_EQ(platform::GetLastError(), platform::kErrAccessDenied);
    EXPECT_FALSE(listing.RemoveEntryFolder(u"full"));
    EXPECT_EQ(platform::GetLastError(), platform::kErrDirNotEmpty);
    EXPECT_FALSE(listing.RemoveEntryFolder(u"file"));
    ASSERT_TRUE(listing.SetEntryAttributes(u"file", platform::kFileAttributeReadOnly));
    EXPECT_TRUE(platform::GetFileAttributes(Path16(L"tree\\file")) & platform::kFileAttributeReadOnly);
    EXPECT_FALSE(listing.DeleteEntry(u"file"));  // read-only
    // Attributes of 0 clear the read-only bit, after which the same deletion succeeds.
    ASSERT_TRUE(listing.SetEntryAttributes(u"file", 0));
    EXPECT_TRUE(listing.DeleteEntry(u"file"));
    EXPECT_EQ(Names(Path(L"tree")), std::vector<std::wstring>{L"full"});
    // A failed open also gives up the folder held before: Next then reports an invalid handle
    // instead of going on with the entries of "tree".
    EXPECT_FALSE(listing.OpenNoFollow(Path16(L"tree\\missing")));
    platform::FolderEntry none;
    EXPECT_FALSE(listing.Next(none));
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidHandle);
}

TEST_F(Win32FileSystem, TheReadOnlyAttributeGuardsAFile) {
    WriteBytes(Path(L"file"), "guarded");
    ASSERT_TRUE(platform::SetFileAttributes(Path16(L"file"), platform::kFileAttributeReadOnly));
    EXPECT_TRUE(platform::GetFileAttributes(Path16(L"file")) & platform::kFileAttributeReadOnly);
    EXPECT_FALSE(platform::DeleteFile(Path16(L"file")));
    EXPECT_EQ(platform::GetLastError(), platform::kErrAccessDenied);
    WriteBytes(Path(L"source"), "new");
    // The target's read-only attribute stops a copy as well as a deletion, and the old content
    // must still be there afterwards.
    EXPECT_FALSE(platform::CopyFile(Path16(L"source"), Path16(L"file")));
    EXPECT_EQ(platform::GetLastError(), platform::kErrAccessDenied);
    EXPECT_EQ(ReadBytes(Path(L"file")), "guarded");
    ASSERT_TRUE(platform::SetFileAttributes(Path16(L"file"), 0));
    EXPECT_FALSE(platform::GetFileAttributes(Path16(L"file")) & platform::kFileAttributeReadOnly);
    EXPECT_TRUE(platform::DeleteFile(Path16(L"file")));
    // A missing file is told by the invalid value together with the last error, so callers should
    // read the error before making another call.
    EXPECT_EQ(platform::GetFileAttributes(Path16(L"file")), platform::kInvalidFileAttributes);
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
}

// Downloads land in streams opened by their UTF-16 name: a narrow name would pass through the ANSI
// code page, which holds neither Cyrillic nor CJK letters on most systems.
TEST_F(Win32FileSystem, ANewStreamTakesANameOutsideTheAnsiCodePage) {
    // Written as escapes, the Cyrillic and Chinese letters do not depend on the encoding the
    // compiler assumes for this source.
    const std::wstring folder = L"\u0437\u0430\u0433\u0440\u0443\u0437\u043a\u0430-\u4e0b\u8f7d";
    ASSERT_TRUE(::CreateDirectoryW(Path(folder).c_str(), nullptr));
    // The old content is longer than the new so that a missing truncation would show: writing
    // "new" over it would leave "newolder, longer content".
    WriteBytes(Path(folder + L"\\package.tmp"), "an older, longer content");
    std::FILE* stream = platform::OpenNewStream(Path16(folder + L"\\package.tmp"));
    ASSERT_NE(stream, nullptr) << platform::GetLastError();
    EXPECT_EQ(std::fwrite("new", 1, 3, stream), 3u);
    // Closing writes out what the stream still buffers, so it has to come before the file is read
    // back.
    EXPECT_EQ(std::fclose(stream), 0);
    EXPECT_EQ(ReadBytes(Path(folder + L"\\package.tmp")), "new");
    EXPECT_EQ(Names(Path(folder)), std::vector<std::wstring>{L"package.tmp"});

    // The folder is not created on the way; a missing one gives a null stream and the path error.
    EXPECT_EQ(platform::OpenNewStream(Path16(L"missing\\package.tmp")), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrPathNotFound);
}

TEST_F(Win32FileSystem, ACopyReplacesTheTargetWholeWithTheSourcesTimeOrNotAtAll) {
    const std::string content(100000, 's');
    WriteBytes(Path(L"source"), content);
    // The low half comes first, so this is 0x01D0000012345678, a fixed time in the past that a
    // target written just now could not have by chance.
    FILETIME old{0x12345678, 0x01D00000};
    // Setting a time needs only the right to write attributes, so the content is not opened for
    // writing.
    HANDLE source = ::CreateFileW(Path(L"source").c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    // The two null arguments leave the creation and access times alone; only the last write time
    // is set and later compared.
    ASSERT_TRUE(::SetFileTime(source, nullptr, nullptr, &old));
    ::CloseHandle(source);
    WriteBytes(Path(L"target"), "previous");

    ASSERT_TRUE(platform::CopyFile(Path16(L"source"), Path16(L"target")));
    EXPECT_EQ(ReadBytes(Path(L"target")), content);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(::GetFileAttributesExW(Path(L"target").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, old.dwLowDateTime);
    EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, old.dwHighDateTime);

    // A missing source leaves the target and the folder as they were.
    WriteBytes(Path(L"target"), "previous");
    EXPECT_FALSE(platform::CopyFile(Path16(L"missing"), Path16(L"target")));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
    EXPECT_EQ(ReadBytes(Path(L"target")), "previous");
    // Listing the whole scratch folder shows that the failed copy left no partial or temporary
    // file beside the target.
    EXPECT_EQ(Names(root_), (std::vector<std::wstring>{L"source", L"target"}));
}

TEST_F(Win32FileSystem, SecuredFoldersGetTheLaunchersAccessList) {
    // Denies guests and anonymous logons everything, then lets authenticated users read and
    // administrators do anything; OICI passes each entry on to files and folders inside. Windows
    // goes through the entries in order, so the denials have to come first.
    const std::u16string sddl = u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GR;;;AU)(A;OICI;GA;;;BA)";
    platform::FolderSecurity security;
    ASSERT_TRUE(platform::ConvertSddlToFolderSecurity(sddl, security));
    ASSERT_TRUE(platform::CreateDirectory(Path16(L"secured"), &security)) << platform::GetLastError();
    // A second creation finds the folder there.
    EXPECT_FALSE(platform::CreateDirectory(Path16(L"secured"), &security));
    EXPECT_EQ(platform::GetLastError(), platform::kErrAlreadyExists);
    // Skipped only here, so that creating the folder and refusing a second creation are still
    // checked under Wine.
    if (win32test::RunningUnderWine()) GTEST_SKIP() << "Wine 8 gives a new folder its default access list";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(Path(L"secured").c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, &descriptor),
              DWORD{ERROR_SUCCESS});
    LPWSTR text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::wstring dacl = text;
    ::LocalFree(text);
    ::LocalFree(descriptor);
    for (const wchar_t* ace :
         {L"(D;OICI;GA;;;BG)", L"(D;OICI;GA;;;AN)", L"(A;OICI;GR;;;AU)", L"(A;OICI;GA;;;BA)"}) {
        // Each entry is looked for by itself, so further entries or flags in the list do not fail
        // the test, but a lost or altered entry does.
        EXPECT_NE(dacl.find(ace), std::wstring::npos) << std::string(dacl.begin(), dacl.end());
    }
}

TEST_F(Win32FileSystem, AccessListsThatAreNotOneAreRefused) {
    // Among these, "O:BAG:BA" names an owner and a group but has no D: part, and the rest carry an
    // unknown account, an unknown entry type or an unclosed bracket. All must give the same error,
    // so that no folder is made with a list understood only in part.
    for (const char16_t* sddl :
         {u"", u"O:BAG:BA", u"D:(A;;GA;;;NOBODY)", u"D:(X;;GA;;;BA)", u"D:(A;;GA;;;BA"}) {
        platform::FolderSecurity security;
        EXPECT_FALSE(platform::ConvertSddlToFolderSecurity(sddl, security));
        EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidParameter);
    }
}

TEST_F(Win32FileSystem, FilesReadThroughAHandleKeepTheirTimes) {
    WriteBytes(Path(L"file"), "0123456789");
    platform::FileHandle file =
        platform::CreateFileForRead(Path16(L"file"), platform::kGenericRead | platform::kFileWriteAttributes,
                                    platform::kFileShareRead, 0);
    ASSERT_NE(file, platform::kInvalidFileHandle);
    EXPECT_TRUE(platform::SuspendTimeUpdates(file));
    uint64_t size = 0;
    ASSERT_TRUE(platform::GetFileSize(file, size));
    EXPECT_EQ(size, 10u);
    // From position 6 of 10 bytes only 4 are left, so asking for 8 succeeds with got = 4: a short
    // read at the end is no failure.
    ASSERT_TRUE(platform::SetFilePointer(file, 6));
    char buffer[8] = {};
    uint32_t got = 0;
    ASSERT_TRUE(platform::ReadFile(file, buffer, sizeof buffer, got));
    // The length is passed along because ReadFile reports a count and the text is not taken as
    // zero-terminated.
    EXPECT_EQ(std::string(buffer, got), "6789");
    EXPECT_FALSE(platform::SetFilePointer(file, -1));
    EXPECT_EQ(platform::GetLastError(), 131u);  // ERROR_NEGATIVE_SEEK
    platform::CloseHandle(file);

    // Asking for the attribute right without the right to read is refused as a wrong parameter,
    // although the file exists.
    EXPECT_EQ(platform::CreateFileForRead(Path16(L"file"), platform::kFileWriteAttributes, 0, 0),
              platform::kInvalidFileHandle);
    EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidParameter);
    ASSERT_TRUE(::CreateDirectoryW(Path(L"folder").c_str(), nullptr));
    // A folder is refused with access denied, so this error does not by itself mean that a file's
    // rights are missing.
    EXPECT_EQ(
        platform::CreateFileForRead(Path16(L"folder"), platform::kGenericRead, platform::kFileShareRead, 0),
        platform::kInvalidFileHandle);
    EXPECT_EQ(platform::GetLastError(), platform::kErrAccessDenied);
}

TEST_F(Win32FileSystem, NewFilesAreNeverOpenedOverExistingOnes) {
    platform::FileHandle file = platform::CreateNewFileForWrite(Path16(L"new"));
    ASSERT_NE(file, platform::kInvalidFileHandle);
    ASSERT_TRUE(platform::WriteFile(file, "abc", 3));
    ASSERT_TRUE(platform::FlushFileBuffers(file));
    // Closed before the second attempt, so that the refusal comes from the file's existence and
    // not from a handle still open on it.
    platform::CloseHandle(file);
    EXPECT_EQ(platform::CreateNewFileForWrite(Path16(L"new")), platform::kInvalidFileHandle);
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileExists);
    WriteBytes(Path(L"old"), "old");
    // MoveFileReplace is the way to put a new file over an old one: the target takes the content
    // "abc" and the source name disappears, leaving "old" as the only entry.
    ASSERT_TRUE(platform::MoveFileReplace(Path16(L"new"), Path16(L"old")));
    EXPECT_EQ(ReadBytes(Path(L"old")), "abc");
    EXPECT_EQ(Names(root_), std::vector<std::wstring>{L"old"});
}

}  // namespace
