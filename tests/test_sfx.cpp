// The self-extractor stand-in: it unpacks only what stays inside its folder, and a damaged or unsafe
// archive leaves the folder as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "maker/SfxEntryPaths.h"
#include "support/ProcessRunner.h"
#include "support/SmallDisk.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

// A package of the self-extractor with the given archive bytes and its footer, signed.
fs::path MakeSfx(const fs::path& folder, const std::string& archive) {
    std::string bytes = ReadFile(BuiltProgram("skv-sfx"));
    bytes += archive;
    uint64_t length = archive.size();
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(length >> (8 * i)));
    bytes += "SKVSFX01";
    fs::path package = folder / "package.exe";
    WriteFile(package, bytes);
    fs::permissions(package, fs::perms::owner_all);
    EXPECT_TRUE(TestPki::Sign(package.string(), TestPki::Get().Maker()));
    fs::permissions(package, fs::perms::owner_all);
    return package;
}

// A gzip-compressed tar made by tar itself from the entries under source (names as given).
// With absoluteNames, tar keeps names as written (and as transform makes them).
std::string Tar(const fs::path& source, const std::vector<std::string>& names, bool absoluteNames = false,
                const std::string& transform = {}) {
    std::vector<std::string> args = {"-C", source.string(), "-czf", (source / "out.tar.gz").string()};
    if (absoluteNames) args.push_back("--absolute-names");
    if (!transform.empty()) args.push_back("--transform=" + transform);
    args.insert(args.end(), names.begin(), names.end());
    auto made = RunProcess("/bin/tar", args, source.string());
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return ReadFile(source / "out.tar.gz");
}

std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SelfExtractor, UnpacksIntoItsCurrentFolderOverwritingOldFiles) {
    TempDir dir;
    WriteFile(dir.path() / "src/a.txt", "new a");
    WriteFile(dir.path() / "src/sub/b.txt", "b");
    fs::path package = MakeSfx(dir.path(), Tar(dir.path() / "src", {"a.txt", "sub"}));
    WriteFile(dir.path() / "target/a.txt", "old a");
    WriteFile(dir.path() / "target/keep.txt", "kept");
    auto run = RunProcess(package.string(), {"-y"}, (dir.path() / "target").string());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(ReadFile(dir.path() / "target/a.txt"), "new a");
    EXPECT_EQ(ReadFile(dir.path() / "target/sub/b.txt"), "b");
    EXPECT_EQ(Listing(dir.path() / "target"),
              (std::vector<std::string>{"a.txt", "keep.txt", "sub", "sub/b.txt"}));
}

TEST(SelfExtractor, BadInputLeavesTheFolderAsItWas) {
    TempDir dir;
    const fs::path src = dir.path() / "src";
    WriteFile(src / "inside.txt", "fine");
    WriteFile(src / "x/y.txt", "fine");
    fs::create_symlink("/etc", src / "out");
    fs::create_symlink("../../elsewhere", src / "up");
    struct Case {
        const char* what;
        std::string archive;
        int code;
    };
    std::vector<Case> cases = {
        {"archive damaged", std::string(300, 'g'), 3},
        {"truncated archive", Tar(src, {"inside.txt", "x"}).substr(0, 40), 3},
        {"link to an absolute folder", Tar(src, {"inside.txt", "out"}), 4},
        {"link leading up", Tar(src, {"inside.txt", "up"}), 4},
        {"name with ..", Tar(src, {"x"}, true, "s,^x/y,x/../../y,"), 4},
        {"absolute name", Tar(src, {(src / "inside.txt").string()}, true), 4},
    };
    for (const auto& c : cases) {
        TempDir run;
        WriteFile(run.path() / "target/old.txt", "old");
        fs::path package = MakeSfx(run.path(), c.archive);
        auto result = RunProcess(package.string(), {"-y"}, (run.path() / "target").string());
        EXPECT_EQ(result.exitCode, c.code) << c.what << ": " << result.output;
        EXPECT_EQ(Listing(run.path() / "target"), (std::vector<std::string>{"old.txt"})) << c.what;
        EXPECT_EQ(Listing(run.path()), (std::vector<std::string>{"package.exe", "target", "target/old.txt"}))
            << c.what;
    }
}

TEST(SelfExtractor, WithoutAnArchiveOrWithoutMinusY) {
    TempDir dir;
    fs::copy_file(BuiltProgram("skv-sfx"), dir.path() / "bare.exe");
    EXPECT_EQ(RunProcess((dir.path() / "bare.exe").string(), {"-y"}, dir.str()).exitCode, 2);
    EXPECT_EQ(RunProcess((dir.path() / "bare.exe").string(), {}, dir.str()).exitCode, 1);
    EXPECT_EQ(RunProcess((dir.path() / "bare.exe").string(), {"--help"}, dir.str()).exitCode, 0);
    // A footer that claims more than the file holds.
    std::string bytes = ReadFile(dir.path() / "bare.exe");
    bytes += std::string("\xff\xff\xff\x7f\0\0\0\0", 8) + "SKVSFX01";
    WriteFile(dir.path() / "lying.exe", bytes);
    fs::permissions(dir.path() / "lying.exe", fs::perms::owner_all);
    EXPECT_EQ(RunProcess((dir.path() / "lying.exe").string(), {"-y"}, dir.str()).exitCode, 2);
}

// A root run unpacks into the main program folder: a device node or FIFO there would be a door
// into the system. Such an archive is unsafe, and nothing of it is unpacked.
TEST(SelfExtractor, RefusesDevicesAndFifos) {
    struct Case {
        const char* what;
        mode_t type;  // of the node made for the archive
    };
    const Case cases[] = {
        {"FIFO", S_IFIFO},
        {"character device", S_IFCHR},
        {"block device", S_IFBLK},
    };
    for (const auto& c : cases) {
        TempDir run;
        const fs::path src = run.path() / "src";
        WriteFile(src / "inside.txt", "fine");
        if (c.type != S_IFIFO && ::geteuid() != 0) continue;  // only root makes devices
        if (::mknod((src / "node").c_str(), c.type | 0666, c.type == S_IFIFO ? 0 : ::makedev(1, 3)) != 0) {
            ADD_FAILURE() << c.what << ": cannot make the node (" << std::strerror(errno) << ")";
            continue;
        }
        WriteFile(run.path() / "target/old.txt", "old");
        fs::path package = MakeSfx(run.path(), Tar(src, {"inside.txt", "node"}));
        auto result = RunProcess(package.string(), {"-y"}, (run.path() / "target").string());
        EXPECT_EQ(result.exitCode, 4) << c.what << ": " << result.output;
        EXPECT_EQ(Listing(run.path() / "target"), (std::vector<std::string>{"old.txt"})) << c.what;
    }
}

// Whatever modes the archive gives, nothing unpacked runs as its owner or is anyone's to change,
// even under a mask that would allow it.
TEST(SelfExtractor, DropsSetIdAndWorldWritableBits) {
    TempDir dir;
    const fs::path src = dir.path() / "src";
    struct Entry {
        const char* name;
        fs::perms mode;
    };
    const Entry entries[] = {
        {"open.txt", fs::perms::all},
        {"setuid",
         fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec | fs::perms::set_uid},
        {"setgid",
         fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec | fs::perms::set_gid},
        {"open", fs::perms::all},  // a folder
        {"open/inner.txt", fs::perms::all},
        // "deep" and "deep/er" have no entries of their own: the extractor makes them on the way.
        {"deep/er/file.txt", fs::perms::owner_read | fs::perms::owner_write},
    };
    for (const auto& e : entries) {
        if (std::string(e.name) == "open")
            fs::create_directories(src / e.name);
        else
            WriteFile(src / e.name, "x");
    }
    for (const auto& e : entries) fs::permissions(src / e.name, e.mode);
    const std::string archive = Tar(src, {"open.txt", "setuid", "setgid", "open", "deep/er/file.txt"});
    fs::path package = MakeSfx(dir.path(), archive);
    fs::create_directories(dir.path() / "target");

    const mode_t mask = ::umask(0);
    auto run = RunProcess(package.string(), {"-y"}, (dir.path() / "target").string());
    ::umask(mask);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::string> names = Listing(dir.path() / "target");
    EXPECT_EQ(names, (std::vector<std::string>{"deep", "deep/er", "deep/er/file.txt", "open", "open.txt",
                                               "open/inner.txt", "setgid", "setuid"}));
    for (const auto& name : names) {
        struct stat info {};
        ASSERT_EQ(::lstat((dir.path() / "target" / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID | S_IWOTH), 0u)
            << name << std::oct << " " << info.st_mode;
    }
    // What is not dropped stays.
    EXPECT_TRUE(fs::status(dir.path() / "target/setuid").permissions() ==
                (fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec));
    EXPECT_TRUE((fs::status(dir.path() / "target/open.txt").permissions() & fs::perms::group_write) !=
                fs::perms::none);
}

// A full disk makes a write fail, which libarchive reports as a mere warning (and the file, grown
// back to its size, looks whole): the extractor fails and the folder stays as it was.
TEST(SelfExtractor, FullDiskFailsAndLeavesTheFolderAsItWas) {
    if (!CanMountSmallDisk()) GTEST_SKIP() << "needs the right to mount a tmpfs";
    TempDir dir;
    WriteFile(dir.path() / "src/a.txt", "new a");
    WriteFile(dir.path() / "src/zeros.bin", std::string(4 << 20, '\0'));
    fs::path package = MakeSfx(dir.path(), Tar(dir.path() / "src", {"a.txt", "zeros.bin"}));
    const fs::path target = dir.path() / "target";
    WriteFile(target / "a.txt", "old a");
    SubjectResult run = RunInChild([&](std::string& detail) {
        if (!MountSmallDisk(target, 1 << 20, detail)) return false;
        auto result = RunProcess(package.string(), {"-y"}, target.string());
        detail = std::to_string(result.exitCode) + " " + ReadFile(target / "a.txt");
        for (const auto& name : Listing(target)) detail += " " + name;
        return true;
    });
    ASSERT_TRUE(run.ran && run.value) << run.detail;
    EXPECT_EQ(run.detail, "5 old a a.txt");
}

// The names the Windows build refuses: what the system there would read as another place or a device.
// The Linux rules take them as plain names (a backslash or colon is just a character here).
TEST(SelfExtractorNames, WindowsRulesRefuseWhatWindowsReadsAsAnotherPlace) {
    struct Case {
        const char* name;
        bool windows;  // stays inside under the Windows rules
        bool posix;    // under the Linux rules
    };
    const Case cases[] = {
        {"a.txt", true, true},         {"./sub/b.txt", true, true},
        {"sub/.hidden", true, true},   {"console.txt", true, true},
        {"COM10", true, true},         {"nul", false, true},
        {"sub/Con.txt", false, true},  {"aux .log", false, true},
        {"LPT9", false, true},         {"COM\xC2\xB9", false, true},
        {"CONOUT$", false, true},      {"..", false, false},
        {"sub/../../x", false, false}, {"sub\\..\\..\\x", false, true},
        {"/x", false, false},          {"\\x", false, true},
        {"C:x", false, true},          {"C:\\x", false, true},
        {"a.txt:stream", false, true}, {"...", false, true},
        {".. /x", false, true},        {"x.", false, true},
        {"x /y", false, true},         {"a*b", false, true},
        {"a\x01b", false, true},       {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StaysInside(c.name, PathRules::kWindows), c.windows) << c.name;
        EXPECT_EQ(StaysInside(c.name, PathRules::kPosix), c.posix) << c.name;
    }
}

}  // namespace
