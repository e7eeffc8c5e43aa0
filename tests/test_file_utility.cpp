#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/FileUtility.h"
#include "common/Logger.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/Text.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;

namespace {

using skvtest::ReadFile;
using skvtest::WriteFile;

// A real folder tree in a fresh temporary folder, and the log lines written while the test runs.
class FileUtilityTest : public ::testing::Test {
protected:
    // Tests work below tree_, while root_ has room for siblings such as "outside", where damage
    // done through a followed link would show.
    void SetUp() override { fs::create_directory(tree_); }

    // The line with this level mark and message.
    bool Logged(char mark, const std::string& message) const {
        // Both parts must hold on the same line: for mark 'W' the line contains "[W] ", and its
        // message equals the given text exactly, so a longer message with the same beginning does
        // not count.
        for (const std::string& line : log_->Lines()) {
            if (line.find(std::string("[") + mark + "] ") != std::string::npos &&
                skvtest::LogCapture::Message(line) == message) {
                return true;
            }
        }
        return false;
    }

    static std::u16string W(const fs::path& path) { return platform::Utf8ToUtf16(path.string()); }
    // Follows links. A failed stat gives 0xFFFF, which no real result can equal because the mask
    // limits those to 07777 (0xFFF).
    static unsigned Mode(const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFFu;
    }

    // The order of these members matters: root_ is initialised from dir_, and tree_ from root_.
    skvtest::TempDir dir_;
    const fs::path root_ = dir_.path();
    const fs::path tree_ = root_ / "tree";
    // Held by pointer so that a test can end one capture and start another with different log
    // flags.
    std::unique_ptr<skvtest::LogCapture> log_ = std::make_unique<skvtest::LogCapture>();
};

// ---- CreateDirectoryRecursiveW ----

TEST_F(FileUtilityTest, CreatesEveryMissingFolderAndAcceptsExistingOnes) {
    const fs::path deep = tree_ / "A" / "B" / "C";
    // The second W(deep) meets a path where every folder already exists, and the third path ends
    // in a slash.
    for (const std::u16string& path : {W(deep), W(deep), W(tree_ / "T" / "U") + u"/"}) {
        platform::SetLastError(0);
        EXPECT_TRUE(CreateDirectoryRecursiveW(path, 0, 0)) << platform::Utf16ToUtf8(path);
    }
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(fs::is_directory(tree_ / "T" / "U"));
    // Folders that are already there must not be logged as failures, even though the walk passes
    // them on the way down.
    EXPECT_EQ(log_->Text().find("CreateDirectoryW("), std::string::npos) << log_->Text();
}

TEST_F(FileUtilityTest, StopsAtTheFirstFailureUnlessToldToContinue) {
    // A plain file stands where a folder would be needed, so neither "sub" nor "deeper" can be
    // created below it.
    WriteFile(tree_ / "file", "x");
    const fs::path blocked = tree_ / "file" / "sub";
    EXPECT_FALSE(CreateDirectoryRecursiveW(W(blocked / "deeper"), 0, 0));
    EXPECT_EQ(platform::GetLastError(), platform::kErrPathNotFound);
    EXPECT_TRUE(Logged('W', "CreateDirectoryW(" + blocked.string() + ") error=3")) << log_->Text();
    // A walk that went on to "deeper" would have added a second line.
    EXPECT_EQ(log_->Lines().size(), 1u) << "went on after the first failure";

    // With the second argument set, the call returns true although nothing was created. The log is
    // then the sign of the failure, and the line for "deeper" proves the walk went past "sub".
    EXPECT_TRUE(CreateDirectoryRecursiveW(W(blocked / "deeper"), 1, 0));
    EXPECT_TRUE(Logged('W', "CreateDirectoryW(" + (blocked / "deeper").string() + ") error=3"));
}

TEST_F(FileUtilityTest, NetworkPathFailsAtItsEmptyFirstPart) {
    // Here "//x" would name the local "/x": no part of such a path may be created.
    const std::string share = "skv-no-such-server-" + std::to_string(::getpid());
    // Each spelling starts with two separators, so its first part is empty. With 0 the call fails
    // there; with 1 it moves on to the server name, which gives error 161, and still returns true.
    for (const std::string& path : {"//" + share + "/share/dir", "\\\\" + share + "\\share\\dir"}) {
        EXPECT_FALSE(CreateDirectoryRecursiveW(platform::Utf8ToUtf16(path), 0, 0)) << path;
        EXPECT_TRUE(CreateDirectoryRecursiveW(platform::Utf8ToUtf16(path), 1, 0)) << path;
    }
    // These lines are searched for among the output of all four calls, so they do not tell which
    // spelling produced them.
    EXPECT_TRUE(Logged('W', "CreateDirectoryW() error=3")) << log_->Text();
    EXPECT_TRUE(Logged('W', "CreateDirectoryW(//" + share + ") error=161")) << log_->Text();
    // The process id in the name makes it very unlikely that such a folder existed in the root
    // folder before the test.
    EXPECT_FALSE(fs::exists("/" + share));
    EXPECT_FALSE(fs::exists("\\")) << "a folder named after a backslash in the current folder";
}

TEST_F(FileUtilityTest, SecureFoldersGetExactModeWhateverTheUmaskAndExistingOnesKeepTheirs) {
    fs::create_directory(tree_ / "old");
    ::chmod((tree_ / "old").c_str(), 0700);
    // The umask belongs to the whole process. Results are kept in variables and asserted after it
    // is restored, since an ASSERT returning in between would leave 077 in force for later tests.
    mode_t saved = ::umask(077);
    bool secured = CreateDirectoryRecursiveW(W(tree_ / "old" / "new" / "newer"), 0, 1);
    bool plain = CreateDirectoryRecursiveW(W(tree_ / "plain"), 0, 0);
    ::umask(saved);
    ASSERT_TRUE(secured);
    ASSERT_TRUE(plain);
    // The secure call walked through "old" to reach "new", yet must not apply its own mode to a
    // folder it did not create.
    EXPECT_EQ(Mode(tree_ / "old"), 0700u);
    // Under umask 077 an ordinary mkdir with 0755 would end up as 0700, so 0755 here shows the
    // mode was set apart from the umask.
    EXPECT_EQ(Mode(tree_ / "old" / "new"), 0755u);
    EXPECT_EQ(Mode(tree_ / "old" / "new" / "newer"), 0755u);
    EXPECT_EQ(Mode(tree_ / "plain"), 0700u) << "default security follows the umask";
}

TEST_F(FileUtilityTest, SomethingOtherThanARealFolderInItsPlaceIsNotCreated) {
    const fs::path outside = root_ / "outside";
    fs::create_directory(outside);
    ::chmod(outside.c_str(), 0711);
    // Each case pairs a name, used both as the entry's name and in failure messages, with a
    // function that puts the obstacle in place. The lambdas capture nothing, which lets them
    // convert to plain function pointers.
    const struct {
        const char* name;
        void (*plant)(const fs::path& where, const fs::path& outside);
    } cases[] = {
        {"file", [](const fs::path& where, const fs::path&) { WriteFile(where, "x"); }},
        {"fifo", [](const fs::path& where, const fs::path&) { ASSERT_EQ(::mkfifo(where.c_str(), 0600), 0); }},
        {"dangling link",
         [](const fs::path& where, const fs::path& outside) { fs::create_symlink(outside / "none", where); }},
        {"link to a folder others can write",
         [](const fs::path& where, const fs::path& outside) {
             // The folder lies beside "outside", outside the tree. Its 0777 mode is what rules the
             // link out: a link to a folder that only root or the user can change is accepted.
             fs::create_directory(outside.parent_path() / "open");
             ::chmod((outside.parent_path() / "open").c_str(), 0777);
             fs::create_directory_symlink(outside.parent_path() / "open", where);
         }},
    };
    for (const auto& c : cases) {
        const fs::path where = tree_ / "parent" / c.name;
        fs::create_directories(where.parent_path());
        c.plant(where, outside);
        // A trailing slash normally makes the system resolve a link to its target. The answer has
        // to be the same with and without it.
        for (const std::u16string& path : {W(where), W(where) + u"/"}) {
            // Clearing the code first ensures that the value checked below comes from this call
            // and not from the round before.
            platform::SetLastError(0);
            EXPECT_FALSE(CreateDirectoryRecursiveW(path, 0, 1)) << c.name;
            EXPECT_EQ(platform::GetLastError(), platform::kErrAlreadyExists) << c.name;
        }
        EXPECT_TRUE(Logged('W', "CreateDirectoryW(" + where.string() + ") error=183")) << c.name;
        EXPECT_TRUE(CreateDirectoryRecursiveW(W(where), 1, 0)) << "continueOnError still returns true";
    }
    EXPECT_FALSE(fs::exists(outside / "none")) << "nothing created through a link";
    EXPECT_EQ(Mode(outside), 0711u) << "a link's target keeps its security";

    // A link above the last folder leads on as usual.
    fs::create_directory_symlink(outside, tree_ / "via");
    EXPECT_TRUE(CreateDirectoryRecursiveW(W(tree_ / "via" / "made"), 0, 0));
    EXPECT_TRUE(fs::is_directory(outside / "made"));
}

// A folder an administrator moved to another disk and replaced by a link stays usable, as long as no
// one but root or the running user could change where the link leads. Run as an unprivileged user, so
// that "someone else" exists.
TEST_F(FileUtilityTest, ALinkToAFolderOnlyRootOrTheUserCanChangeCountsAsTheFolder) {
    if (!skvtest::CanDropPrivileges()) GTEST_SKIP() << "needs to run a child as another user";
    const skvtest::UserIds user = skvtest::UnprivilegedUser();
    // This test uses its own folder with mode 0755, so that the unprivileged child can pass
    // through it to the cases.
    skvtest::TempDir dir;
    const fs::path base = dir.path();
    ::chmod(base.c_str(), 0755);
    // The explicit chmod is needed because create_directories applies the umask. The owner's
    // number serves as the group too, and existing parents are kept, so "open" must be set up
    // before "open/inner".
    auto folder = [&](const char* name, uid_t owner, mode_t mode) {
        fs::create_directories(base / name);
        EXPECT_EQ(::chown((base / name).c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod((base / name).c_str(), mode), 0);
    };
    folder("mine", user.uid, 0755);
    folder("roots", 0, 0755);
    folder("open", 0, 0777);
    folder("open/inner", 0, 0755);
    // Owner 4242 plays a third user, neither root nor the one the child runs as.
    folder("stranger", 4242, 0755);
    folder("group-writable", user.uid, 0775);
    WriteFile(base / "file", "x");
    folder("links", user.uid, 0755);
    // The last column tells whether the link should count as a folder. "under-open" is refused
    // although "inner" itself is root's with mode 0755: its parent is 0777, so anyone could rename
    // "inner" and put something else in its place.
    const struct {
        const char* link;
        const char* target;
        bool folder;
    } cases[] = {
        {"mine", "mine", true},          {"roots", "roots", true},
        {"open", "open", false},         {"under-open", "open/inner", false},
        {"stranger", "stranger", false}, {"group-writable", "group-writable", false},
        {"file", "file", false},         {"dangling", "none", false},
    };
    // Builds text such as "mine=1 roots=1 open=0 ", which the child must reproduce in the same
    // order. One comparison then covers every case and shows which one differs.
    std::string expected;
    for (const auto& c : cases) {
        fs::create_symlink(base / c.target, base / "links" / c.link);
        // lchown changes the owner of the link itself; chown would follow it and alter the target
        // set up above.
        EXPECT_EQ(::lchown((base / "links" / c.link).c_str(), user.uid, user.gid), 0);
        expected += std::string(c.link) + "=" + (c.folder ? "1" : "0") + " ";
    }
    skvtest::SubjectResult result = skvtest::RunUnprivileged([&](std::string& detail) {
        for (const auto& c : cases) {
            const bool made = CreateDirectoryRecursiveW(W(base / "links" / c.link), 0, 0);
            detail += std::string(c.link) + "=" + (made ? "1" : "0") + " ";
            // A refusal with another error code adds extra text, which makes the comparison with
            // the expected string fail.
            if (!made && platform::GetLastError() != platform::kErrAlreadyExists) detail += "(wrong error) ";
        }
        return true;
    });
    // Tells a child that could not run from one that ran and gave wrong answers.
    ASSERT_TRUE(result.ran) << result.detail;
    EXPECT_EQ(result.detail, expected);
    EXPECT_FALSE(fs::exists(base / "none")) << "nothing created through a dangling link";
}

// Full access for BA becomes the owner's 7, and read access for AU becomes 5 for group and others,
// hence 0755. The two deny entries take nothing away from that.
TEST(FolderSecurity, AccessListBecomesOwnerFullAndOthersReadAndEnter) {
    platform::FolderSecurity security;
    ASSERT_TRUE(platform::ConvertSddlToFolderSecurity(
        u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GR;;;AU)(A;OICI;GA;;;BA)", security));
    EXPECT_EQ(security.mode, 0755u);
    // Without an entry for AU, group and others get nothing. The same object is reused, so the
    // call must replace the 0755 left from before.
    ASSERT_TRUE(platform::ConvertSddlToFolderSecurity(u"D:P(A;;GA;;;BA)", security));
    EXPECT_EQ(security.mode, 0700u);

    // The malformed texts include one without a D: part, one with no closing bracket, unknown
    // rights (ZZ), an unknown entry type (X), an entry with five fields instead of six, an entry
    // with no account, and a stray letter before the bracket.
    for (const char16_t* bad : {u"", u"O:BA", u"D:(A;;GR;;;AU", u"D:(A;;ZZ;;;AU)", u"D:(X;;GR;;;AU)",
                                u"D:(A;;GR;;AU)", u"D:(A;;GR;;;)", u"D:x(A;;GR;;;AU)"}) {
        platform::SetLastError(0);
        EXPECT_FALSE(platform::ConvertSddlToFolderSecurity(bad, security)) << platform::Utf16ToUtf8(bad);
        EXPECT_EQ(platform::GetLastError(), platform::kErrInvalidParameter);
    }
}

// ---- RemoveDirectoryRecursiveW ----

TEST_F(FileUtilityTest, RemovesReadOnlyEntriesAndHonoursKeepTop) {
    const fs::path outside = root_ / "outside";
    fs::create_directory(outside);
    WriteFile(outside / "precious", "keep me");
    // The first round empties the folder but keeps it. The second fills it again, since
    // create_directories accepts an existing folder, and then removes it too.
    for (uint32_t keepTop : {1u, 0u}) {
        const fs::path top = tree_ / "top";
        fs::create_directories(top / "locked" / "inner");
        WriteFile(top / "readonly.txt", "r");
        WriteFile(top / "locked" / "inner" / "f", "f");
        ::chmod((top / "readonly.txt").c_str(), 0444);
        ::chmod((top / "locked").c_str(), 0555);
        // A removal that went through this link would delete "precious", which is read back after
        // both rounds.
        fs::create_directory_symlink(outside, top / "link");

        ASSERT_TRUE(RemoveDirectoryRecursiveW(W(top), keepTop)) << "keepTop " << keepTop;
        EXPECT_EQ(fs::exists(top), keepTop != 0);
        if (keepTop) {
            EXPECT_TRUE(fs::is_empty(top));
        }
    }
    EXPECT_EQ(ReadFile(outside / "precious"), "keep me") << "a link was followed";

    platform::SetLastError(0);
    // A missing folder is a failure here, whereas copying from a missing source counts as success.
    EXPECT_FALSE(RemoveDirectoryRecursiveW(W(tree_ / "missing"), 0));
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
}

TEST_F(FileUtilityTest, ATreeRemovalClearsTheReadOnlyAttributeOfWhatItMeets) {
    // Root may empty a folder without its write bit anyway: the tree's owner, an ordinary user, removes it.
    if (!skvtest::CanDropPrivileges()) GTEST_SKIP() << "needs root to play the tree's owner";
    const skvtest::UserIds nobody = skvtest::UnprivilegedUser();
    // The unprivileged child must be able to pass through the temporary folder to reach its tree.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    const fs::path theirs = tree_ / "theirs", top = theirs / "top";
    fs::create_directories(top / "locked" / "inner");
    WriteFile(top / "locked" / "inner" / "f", "f");
    WriteFile(top / "readonly.txt", "r");
    // "theirs" belongs to the user as well, because removing "top" itself needs write access to
    // the folder that holds it.
    for (const fs::path& path : {tree_, theirs, top, top / "locked", top / "locked" / "inner",
                                 top / "locked" / "inner" / "f", top / "readonly.txt"})
        ASSERT_EQ(::chown(path.c_str(), nobody.uid, nobody.gid), 0) << path;
    // Deleting an entry needs the write bit of its parent folder. With 0555 the owner cannot
    // delete "f" or "inner" until the removal gives that bit back.
    for (const fs::path& path : {top / "locked" / "inner", top / "locked"})
        ASSERT_EQ(::chmod(path.c_str(), 0555), 0);
    for (const fs::path& path : {top / "locked" / "inner" / "f", top / "readonly.txt"})
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    // The tree is not rebuilt between rounds: the first does the real work and leaves "top" empty,
    // and the second checks that the empty folder goes as well.
    for (uint32_t keepTop : {1u, 0u}) {
        const std::u16string folder = W(top);
        auto removed = skvtest::RunUnprivileged(
            [&folder, keepTop](std::string&) { return RemoveDirectoryRecursiveW(folder, keepTop); });
        ASSERT_TRUE(removed.ran) << removed.detail;
        EXPECT_TRUE(removed.value) << "keepTop " << keepTop;
        EXPECT_EQ(fs::exists(top), keepTop != 0);
        if (keepTop) {
            EXPECT_TRUE(fs::is_empty(top));
        }
    }
}

TEST_F(FileUtilityTest, NeverFollowsALinkAtAnyDepth) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside / "sub");
    WriteFile(outside / "precious", "keep me");
    WriteFile(outside / "sub" / "deep", "keep me too");
    ::chmod((outside / "precious").c_str(), 0444);
    auto outsideIntact = [&] {
        return ReadFile(outside / "precious") == "keep me" &&
               ReadFile(outside / "sub" / "deep") == "keep me too" && Mode(outside / "precious") == 0444u;
    };

    // The top itself a link: removed as a link, or kept with keepTop; its target untouched either way.
    for (const char16_t* suffix : {u"", u"/"}) {
        const fs::path top = tree_ / "toplink";
        fs::create_directory_symlink(outside, top);
        EXPECT_TRUE(RemoveDirectoryRecursiveW(W(top) + suffix, 1));
        EXPECT_TRUE(fs::is_symlink(top)) << "kept with keepTop";
        EXPECT_TRUE(RemoveDirectoryRecursiveW(W(top) + suffix, 0));
        EXPECT_FALSE(fs::is_symlink(top)) << "removed as a link";
        EXPECT_TRUE(outsideIntact()) << "through the top link";
    }

    // Links inside, at several depths: to a folder, to a read-only file, dangling.
    const fs::path top = tree_ / "top";
    fs::create_directories(top / "a" / "b" / "c");
    fs::create_directory_symlink(outside, top / "a" / "b" / "c" / "dir-link");
    fs::create_directory_symlink(outside / "sub", top / "a" / "sub-link");
    fs::create_symlink(outside / "precious", top / "a" / "b" / "file-link");
    fs::create_symlink(outside / "none", top / "dangling");
    ::chmod((top / "a" / "b").c_str(), 0555);
    ASSERT_TRUE(RemoveDirectoryRecursiveW(W(top), 0));
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    EXPECT_TRUE(outsideIntact()) << "through a link inside";
    EXPECT_FALSE(fs::exists(outside / "none"));
}

// ---- CopyDirectoryRecursiveW ----

TEST_F(FileUtilityTest, CopiesTheTreeOverwritingFiles) {
    const fs::path source = tree_ / "src";
    const fs::path target = tree_ / "dst";
    fs::create_directories(source / "sub" / "deep");
    fs::create_directory(target);
    WriteFile(source / "top.txt", "new top");
    // The explicit length is needed because the content starts with a zero byte, at which a plain
    // C string would end.
    WriteFile(source / "sub" / "a.bin", std::string("\0\1\2", 3));
    WriteFile(source / "sub" / "deep" / "b.txt", "deep");
    // The old text has 22 characters and the new one 7, so overwriting without cutting the file
    // short would leave a visible tail.
    WriteFile(target / "top.txt", "old top that is longer");

    ASSERT_TRUE(CopyDirectoryRecursiveW(W(source), W(target)));
    EXPECT_EQ(ReadFile(target / "top.txt"), "new top");
    EXPECT_EQ(ReadFile(target / "sub" / "a.bin"), std::string("\0\1\2", 3));
    EXPECT_EQ(ReadFile(target / "sub" / "deep" / "b.txt"), "deep");
    size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it)
        ++entries;
    // The five are top.txt, sub, sub/a.bin, sub/deep and sub/deep/b.txt.
    EXPECT_EQ(entries, 5u) << "stray temporary files";
}

TEST_F(FileUtilityTest, CopyFailsOnAnExistingSubfolderOrReadOnlyFile) {
    const fs::path source = tree_ / "src";
    const fs::path target = tree_ / "dst";
    fs::create_directories(source / "sub");
    fs::create_directories(target / "sub");
    // The target folder itself may exist beforehand, but a subfolder that is already there makes
    // the copy fail, so a tree with subfolders cannot be copied twice to the same place.
    EXPECT_FALSE(CopyDirectoryRecursiveW(W(source), W(target)));
    EXPECT_TRUE(Logged('-', "CreateDirectoryRecursiveW(" + (target / "sub").string() + ") failed"))
        << log_->Text();

    // With "sub" gone from the source, the next failure can come only from the read-only file.
    fs::remove(source / "sub");
    WriteFile(source / "f", "new");
    WriteFile(target / "f", "old");
    ::chmod((target / "f").c_str(), 0444);
    // The test also runs as root, whom a missing write bit does not stop, so the refusal cannot be
    // left to the system's permission check.
    EXPECT_FALSE(CopyDirectoryRecursiveW(W(source), W(target)));
    EXPECT_EQ(platform::GetLastError(), platform::kErrAccessDenied);
    EXPECT_EQ(ReadFile(target / "f"), "old");
    EXPECT_TRUE(Logged('-', "CopyFile(" + (target / "f").string() + ") failed")) << log_->Text();

    // Both lines belong to the shared utilities' category, which the default setting leaves out.
    log_.reset();
    log_ = std::make_unique<skvtest::LogCapture>(LOG_DEFAULT_FLAGS);
    // The same failure as before, with the same return value: the log flags affect the lines
    // written and not the outcome.
    EXPECT_FALSE(CopyDirectoryRecursiveW(W(source), W(target)));
    EXPECT_TRUE(log_->Lines().empty()) << log_->Text();
}

TEST_F(FileUtilityTest, ASubfolderThatFailsDoesNotStopTheCopyOfItsSiblings) {
    const fs::path source = tree_ / "src";
    const fs::path target = tree_ / "dst";
    fs::create_directories(target);
    // Siblings first: listed before or after the failing subfolders, some follow one of them.
    for (int i = 0; i < 12; ++i) WriteFile(source / ("file" + std::to_string(i)), std::to_string(i));
    for (int i = 0; i < 4; ++i) {
        const fs::path sub = source / ("sub" + std::to_string(i));
        fs::create_directories(sub);
        // The link leads nowhere, so there is no content to open and each of the four subfolders
        // fails.
        fs::create_symlink(tree_ / "nowhere", sub / "dangling");  // cannot be copied
        WriteFile(sub / "kept", "kept");
    }
    (void)CopyDirectoryRecursiveW(W(source), W(target));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(ReadFile(target / ("file" + std::to_string(i))), std::to_string(i)) << i;
    // Every subfolder must exist, including those handled after another had failed. Nothing is
    // asserted about "kept", since it may be listed before or after the link that fails beside it.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::is_directory(target / ("sub" + std::to_string(i)))) << i;
}

TEST_F(FileUtilityTest, CopyFromMissingSourceSucceedsAndCopiesNothing) {
    fs::create_directory(tree_ / "dst");
    // The return value does not reveal a missing source, so a caller who cares has to check for it
    // beforehand.
    EXPECT_TRUE(CopyDirectoryRecursiveW(W(tree_ / "missing"), W(tree_ / "dst")));
    EXPECT_TRUE(fs::is_empty(tree_ / "dst"));
}

// ---- OpenForReadKeepTimes ----

struct Times {
    struct timespec access, modify;
};

// If stat fails, both times stay zero, which differs from the old times the tests set.
Times TimesOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return {info.st_atim, info.st_mtim};
}

// Nanoseconds are compared too, so a change within the same second is noticed.
bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void SetOldTimes(const fs::path& path) {
    // Both stamps are equal on purpose: Linux file systems mounted with relatime update the access
    // time on a read when it is not later than the modification time, or is more than a day old.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001, so any read would move atime
    ::utimensat(AT_FDCWD, path.c_str(), old, 0);
}

// The 7-byte buffer forces several reads: a text of 19 bytes arrives as 7, 7 and 5, then 0 ends
// the loop. A failed read ends it as well and just gives a shorter text, so callers compare the
// contents. The handle stays open for the caller to close.
std::string ReadAll(FileHandle file) {
    std::string text;
    char buffer[7];
    uint32_t got = 0;
    while (platform::ReadFile(file, buffer, sizeof buffer, got) && got > 0) text.append(buffer, got);
    return text;
}

TEST_F(FileUtilityTest, OpenForReadKeepsTheTimeStamps) {
    const fs::path file = tree_ / "data.bin";
    WriteFile(file, "payload of the file");

    // Without the guard a read moves the access time, or this file system never records it.
    SetOldTimes(file);
    ReadFile(file);
    // If a plain read leaves the access time alone, the check below would pass whatever the helper
    // did, so the test skips.
    if (SameTime(TimesOf(file).access, timespec{1000000000, 0}))
        GTEST_SKIP() << "access times are not kept here";

    // The plain read above moved the access time, so it is set back before the guarded one.
    SetOldTimes(file);
    const Times before = TimesOf(file);
    FileHandle handle =
        OpenForReadKeepTimes(W(file), platform::kFileShareRead, platform::kFileAttributeNormal);
    ASSERT_NE(handle, INVALID_FILE_HANDLE);
    EXPECT_EQ(ReadAll(handle), "payload of the file");
    // The handle is closed before the times are read again, so a change made on closing would be
    // caught as well.
    platform::CloseHandle(handle);
    const Times after = TimesOf(file);
    EXPECT_TRUE(SameTime(before.access, after.access));
    EXPECT_TRUE(SameTime(before.modify, after.modify));

    platform::SetLastError(0);
    EXPECT_EQ(OpenForReadKeepTimes(W(tree_ / "missing"), 0, 0), INVALID_FILE_HANDLE);
    EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
}

// A reader who may not change the file's times still reads it. As root (who may change any file's times)
// the reader is a child process that drops to an unprivileged user.
TEST_F(FileUtilityTest, OpenForReadFallsBackWhenTimesCannotBeKept) {
    fs::path file = tree_ / "owned-by-root";
    // An ordinary user cannot create a file owned by someone else, so a system file that is
    // readable but foreign takes its place.
    if (::geteuid() != 0) {
        file = "/etc/passwd";
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0 || info.st_uid == ::geteuid()) GTEST_SKIP() << "no foreign file";
    } else {
        WriteFile(file, "root's text");
        ::chmod(root_.c_str(), 0755);
        ::chmod(tree_.c_str(), 0755);
        ::chmod(file.c_str(), 0644);
    }
    const std::string expected = ReadFile(file);
    // ReadAll returns an empty text when reading fails, so an empty expectation would let a broken
    // handle pass.
    ASSERT_FALSE(expected.empty());

    // Returns a number instead of using expectations, because as root it runs in a forked child
    // whose exit status is all the parent sees.
    auto readAsReader = [&]() -> int {
        if (::geteuid() == 0) {
            const uid_t nobody = 65534;
            // The order is essential: once the user id is given up, the process may no longer
            // change its groups. Setting the real, effective and saved ids together leaves no way
            // back to root.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0) {
                return 10;
            }
        }
        const std::u16string path = platform::Utf8ToUtf16(file.string());
        // Proves the situation is the intended one: asking for the right to write attributes is
        // refused, so a handle obtained below must come from an open without it.
        FileHandle guarded =
            platform::CreateFileForRead(path, platform::kGenericRead | platform::kFileWriteAttributes, 0, 0);
        if (guarded != platform::kInvalidFileHandle) return 11;  // the first attempt must fail here
        FileHandle handle = OpenForReadKeepTimes(path, platform::kFileShareRead, 0);
        if (handle == INVALID_FILE_HANDLE) return 12;
        bool same = ReadAll(handle) == expected;
        platform::CloseHandle(handle);
        return same ? 0 : 13;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(readAsReader(), 0);
        return;
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running destructors or exit handlers inherited from the parent,
    // which could otherwise remove the temporary folder while the parent still uses it.
    if (child == 0) ::_exit(readAsReader());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to interpret, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10 cannot drop privileges, 11 guarded open worked, 12 no handle, 13 content";
}

// ---- RecordFolderContents, RemoveEntriesAddedSince ----

// What was added since the record goes, with all it holds; what was there stays as it is now. An entry
// that changed its kind (a folder where a file was, or the reverse) counts as added. Links are entries,
// never followed.
TEST_F(FileUtilityTest, RemovesWhatWasAddedSinceTheRecordAndNothingElse) {
    const fs::path outside = root_ / "outside";
    WriteFile(outside / "precious", "keep me");
    WriteFile(tree_ / "kept.txt", "before");
    WriteFile(tree_ / "sub/kept.txt", "before");
    WriteFile(tree_ / "was-file", "a file");
    fs::create_directories(tree_ / "was-folder/inner");
    fs::create_directory_symlink(outside, tree_ / "old-link");
    FolderContents before;
    ASSERT_TRUE(RecordFolderContents(W(tree_), before));
    // Names are relative to the recorded folder with "/" between parts, and the flag is true for a
    // folder. "old-link" is false although it leads to a folder, and nothing from "outside" is
    // listed beneath it.
    const FolderContents expected = {{u"kept.txt", false},       {u"old-link", false}, {u"sub", true},
                                     {u"sub/kept.txt", false},   {u"was-file", false}, {u"was-folder", true},
                                     {u"was-folder/inner", true}};
    EXPECT_EQ(before, expected);

    WriteFile(tree_ / "kept.txt", "changed");
    WriteFile(tree_ / "sub/new.txt", "new");
    WriteFile(tree_ / "new/deep/file", "new");
    // The recorded name now belongs to a folder, so name and flag no longer match, and the folder
    // goes together with "inside".
    fs::remove(tree_ / "was-file");
    WriteFile(tree_ / "was-file/inside", "a folder now");
    fs::remove_all(tree_ / "was-folder");
    WriteFile(tree_ / "was-folder", "a file now");
    fs::create_directory_symlink(outside, tree_ / "new-link");
    // This file and the 0555 folder "new/deep" show that read-only additions are removed as well.
    WriteFile(tree_ / "read-only", "new");
    ::chmod((tree_ / "read-only").c_str(), 0444);
    ::chmod((tree_ / "new/deep").c_str(), 0555);

    ASSERT_TRUE(RemoveEntriesAddedSince(W(tree_), before));
    std::vector<std::string> left;
    // By default this iterator does not enter linked folders, so "old-link" appears as one entry
    // without the contents of "outside".
    for (const auto& entry : fs::recursive_directory_iterator(tree_))
        left.push_back(entry.path().lexically_relative(tree_).string());
    std::sort(left.begin(), left.end());
    // "was-file" and "was-folder" are absent: their replacements count as added and are removed,
    // but the record holds no contents from which the old ones could be restored.
    EXPECT_EQ(left, (std::vector<std::string>{"kept.txt", "old-link", "sub", "sub/kept.txt"}));
    EXPECT_EQ(ReadFile(tree_ / "kept.txt"), "changed");
    EXPECT_EQ(ReadFile(outside / "precious"), "keep me") << "through a link";

    // Nothing added: nothing to do.
    ASSERT_TRUE(RecordFolderContents(W(tree_), before));
    EXPECT_TRUE(RemoveEntriesAddedSince(W(tree_), before));
    EXPECT_TRUE(fs::exists(tree_ / "sub/kept.txt"));
}

// A record that misses part of the tree would make its entries look added: it is no record. A removal
// that fails goes on with the rest and reports the failure.
TEST_F(FileUtilityTest, RecordOrRemovalThatCannotBeCompleteFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play an unprivileged user";
    ::chmod(root_.c_str(), 0755);
    ::chmod(tree_.c_str(), 0755);
    // Owning the tree lets the unprivileged user delete entries directly in it, while "locked",
    // created next by root, stays out of reach.
    ASSERT_EQ(::chown(tree_.c_str(), skvtest::kNobody, skvtest::kNobody), 0);
    WriteFile(tree_ / "locked/kept.txt", "root's");
    ::chmod((tree_ / "locked").c_str(), 0700);
    // Exit code 0 means refused with the expected error, 1 that the record was wrongly reported as
    // complete, and 2 that another error was set.
    EXPECT_EQ(skvtest::RunAsNobody([&] {
                  FolderContents contents;
                  if (RecordFolderContents(W(tree_), contents)) return 1;
                  return platform::GetLastError() == platform::kErrAccessDenied ? 0 : 2;
              }),
              0);

    ::chmod((tree_ / "locked").c_str(), 0755);
    FolderContents before;
    // The record is taken as root and is complete, so the failure that follows can come only from
    // the removal. Mode 0755 lets the other user list "locked" but not delete anything in it.
    ASSERT_TRUE(RecordFolderContents(W(tree_), before));
    WriteFile(tree_ / "locked/new.txt", "added where nobody may not remove it");
    // The names sort before and after "locked", so whether entries are visited in rising or
    // falling order, one of the two comes after the failure and must still be removed.
    WriteFile(tree_ / "a-new.txt", "added");
    WriteFile(tree_ / "z-new.txt", "added");
    EXPECT_EQ(skvtest::RunAsNobody([&] {
                  if (RemoveEntriesAddedSince(W(tree_), before)) return 1;
                  return platform::GetLastError() == platform::kErrAccessDenied ? 0 : 2;
              }),
              0);
    EXPECT_TRUE(fs::exists(tree_ / "locked/new.txt"));
    EXPECT_FALSE(fs::exists(tree_ / "a-new.txt"));
    EXPECT_FALSE(fs::exists(tree_ / "z-new.txt"));
    // The file that was there at the time of the record has to survive a removal that failed in
    // its own folder.
    EXPECT_EQ(ReadFile(tree_ / "locked/kept.txt"), "root's");
}

}  // namespace
