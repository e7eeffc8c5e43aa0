// The publishing tool's parts: the component names it takes, the manifests and filter answers it
// writes (checked against the libraries' own readers), and the folder it puts in place whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "maker/libs/RuRoruve64/TidewellManifest.h"
#include "support/MinimalPe.h"
#include "support/TestSupport.h"
#include "tools/publish/Authenticode.h"
#include "tools/publish/PublishedFiles.h"
#include "tools/publish/StagedFolder.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

// Both are 64 hex digits, the length of a SHA-256, so entries made with them are well formed
// unless a test breaks something else on purpose. Two different hashes let a test notice a hash
// that ended up beside the wrong file name.
const std::string kHashA(64, 'a'), kHashB(64, 'b');

// The lookup yields the type and class that the other publishing calls take, and the version rule
// then follows from the class: three dotted numbers for the engine of class 2, one plain number
// for the pattern set of class 3.
TEST(PublishComponents, NamesAreTheConfigurationsAndVersionsSuitTheirClass) {
    struct Known {
        const char* name;
        uint32_t type, klass;
    } const known[] = {{"QuarraEngine", 0x20000100, 2},
                       {"DreskEngine", 0x40020000, 2},
                       {"QuarraPattern", 4, 3},
                       {"SKVCleanPattern", 0x48040030, 3},
                       {"WhitelistPattern", 0x40800000, 3}};
    for (const Known& k : known) {
        auto kind = publish::FindComponent(k.name);
        ASSERT_TRUE(kind) << k.name;
        EXPECT_EQ(kind->type, k.type) << k.name;
        EXPECT_EQ(kind->klass, k.klass) << k.name;
    }
    // Near misses of real names: wrong case, a trailing space, nothing at all, and a bare prefix.
    // The lookup has to match the whole name exactly.
    for (const char* unknown : {"quarrapattern", "QuarraPattern ", "", "Quarra"})
        EXPECT_FALSE(publish::FindComponent(unknown)) << unknown;
    // The folder name is the type as eight hex digits, padded with zeros on the left, so 4 becomes
    // 00000004 while 0x20000100 already fills the width.
    EXPECT_EQ(publish::TypeFolder(4), "00000004");
    EXPECT_EQ(publish::TypeFolder(0x20000100), "20000100");

    const publish::ComponentKind engine{0x20000100, 2}, pattern{4, 3};
    // What suits one class is refused for the other: 1795 passes for the pattern set and fails for
    // the engine. A leading 0 fails for both (0.1.2 and 0), and ten digits are too many for a
    // pattern version.
    struct Version {
        const publish::ComponentKind& kind;
        const char* text;
        bool good;
    } const versions[] = {
        {engine, "6.0.1195", true}, {engine, "6.0", false},  {engine, "0.1.2", false},
        {engine, "1795", false},    {pattern, "1795", true}, {pattern, "0", false},
        {pattern, "17.95", false},  {pattern, "", false},    {pattern, "1234567890", false}};
    // The check answers with the reason for refusing, so an empty string means that the version is
    // good.
    for (const Version& v : versions)
        EXPECT_EQ(publish::CheckComponentVersion(v.kind, v.text).empty(), v.good) << v.text;
}

TEST(PublishComponents, TheManifestListsTheFilesSortedAndTheLibraryReadsItBack) {
    std::string text, error;
    // The files go in with qrvpat.1796 first, and the writer has to put extra.dat ahead of it,
    // moving each name together with its own hash and size.
    ASSERT_TRUE(publish::ComponentManifest("QuarraPattern", {4, 3}, "1796",
                                           {{"qrvpat.1796", kHashB, 20}, {"extra.dat", kHashA, 10}}, text,
                                           error))
        << error;
    // Compared byte for byte: a format line, the version line, then one line per file with hash,
    // size and name in that order, each ended by a newline.
    EXPECT_EQ(text, "skv-tdw-manifest 1\nversion 1796\nfile " + kHashA + " 10 extra.dat\nfile " + kHashB +
                        " 20 qrvpat.1796\n");
    // Reading the text back with the library's parser shows that writer and reader agree on the
    // format. The single number 1796 comes back as the major part of the version.
    auto read = tidewell::ParseManifest(text, 4);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version.major, 1796u);
    ASSERT_EQ(read->files.size(), 2u);
    EXPECT_EQ(read->files[1].sha256, kHashB);
    EXPECT_EQ(read->files[1].size, 20u);
}

// Each list breaks one rule of the update library's manifest reader, and is refused with its reason.
TEST(PublishComponents, FilesTheUpdateLibraryWouldRefuseAreRefusedWithTheReason) {
    std::vector<publish::HashedFile> tooMany;
    // The bound is inclusive, so k runs from 0 to 256 and makes 257 files, one above the limit.
    // The names differ and the sizes are 1, which leaves the count as the one rule broken.
    for (int k = 0; k <= 256; ++k) tooMany.push_back({"p" + std::to_string(k), kHashA, 1});
    struct Case {
        const char* what;
        std::vector<publish::HashedFile> files;
        // Each reason is a fragment of the expected message, not the whole text. In the size case
        // two files of 2^30 bytes make exactly 2 GiB and the third adds one byte, so it is the sum
        // that is refused, not a single file.
        const char* reason;
    } const cases[] = {
        {"no files", {}, "no files"},
        {"a path", {{"sub/qrvpat.1", kHashA, 1}}, "cannot be installed"},
        {"a leading dot", {{".qrvpat.1", kHashA, 1}}, "cannot be installed"},
        {"a control character", {{"qrv\tpat", kHashA, 1}}, "cannot be installed"},
        {"too long a name", {{std::string(201, 'q'), kHashA, 1}}, "cannot be installed"},
        {"an engine's library", {{"Quarra64.dll", kHashA, 1}}, "another component"},
        {"another pattern set's prefix", {{"nimoth.1", kHashA, 1}}, "another component"},
        {"the update library", {{"RuRoruve64.dll", kHashA, 1}}, "another component"},
        {"one name in two cases", {{"qrvpat.1", kHashA, 1}, {"QRVPAT.1", kHashB, 1}}, "ignores case"},
        {"more than 256 files", tooMany, "at most 256"},
        {"more than 2 GiB",
         {{"a", kHashA, 1ull << 30}, {"b", kHashA, 1ull << 30}, {"c", kHashA, 1}},
         "2 GiB"},
    };
    for (const Case& c : cases) {
        std::string text, error;
        EXPECT_FALSE(publish::ComponentManifest("QuarraPattern", {4, 3}, "1795", c.files, text, error))
            << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        // Searching backwards from position 0 can match at the very start or not at all, so this
        // demands that the message opens with the component's name.
        EXPECT_EQ(error.rfind("QuarraPattern: ", 0), 0u) << error;
    }
    // The same names are the engine's own.
    std::string text, error;
    // Quarra64.dll was refused above for QuarraPattern. Accepting it here shows that the refusal
    // depends on which component is being published, not on the file name alone.
    EXPECT_TRUE(publish::ComponentManifest("QuarraEngine", {0x20000100, 2}, "6.0.1195",
                                           {{"Quarra64.dll", kHashA, 1}}, text, error))
        << error;
}

TEST(PublishFilter, VersionsAndSizesTheFilterLibraryTakes) {
    // The largest version taken is 4294967294; the very last 32-bit value, 4294967295, is refused,
    // as is 0. Signs, exponents and leading spaces are refused too, although common number parsers
    // let some of them through.
    struct Version {
        const char* text;
        bool good;
    } const versions[] = {{"1", true}, {"4294967294", true}, {"4294967295", false}, {"0", false},
                          {"", false}, {"-1", false},        {"1e3", false},        {" 7", false}};
    for (const Version& v : versions)
        EXPECT_EQ(publish::ParseFilterVersion(v.text).has_value(), v.good) << v.text;
    EXPECT_EQ(*publish::ParseFilterVersion("42"), 42u);

    std::string text, error;
    ASSERT_TRUE(publish::FilterInfo(42, 262144, text, error)) << error;
    EXPECT_EQ(text, "version=42\nsize=262144\n");
    // A size of 0 is refused as empty. The upper limit is inclusive: 256 << 20 is 268435456 bytes
    // and passes, and one byte more fails.
    EXPECT_FALSE(publish::FilterInfo(42, 0, text, error));
    EXPECT_NE(error.find("empty"), std::string::npos) << error;
    EXPECT_TRUE(publish::FilterInfo(42, 256ull << 20, text, error)) << error;
    EXPECT_FALSE(publish::FilterInfo(42, (256ull << 20) + 1, text, error));
    EXPECT_NE(error.find("at most"), std::string::npos) << error;
}

TEST(PublishFolder, ChecksumListIsSha256sumsFormatSortedByPath) {
    // The entries go in with tdw/b first and come out with nimbra/info first. Each line is the
    // hash, two spaces and the path, and the size is left out, because sha256sum has no place for
    // it.
    EXPECT_EQ(publish::ChecksumList({{"tdw/b", kHashB, 1}, {"nimbra/info", kHashA, 2}}),
              kHashA + "  nimbra/info\n" + kHashB + "  tdw/b\n");
    publish::HashedFile hashed;
    std::string error;
    TempDir dir;
    WriteFile(dir.path() / "abc", "abc");
    ASSERT_TRUE(publish::HashFile((dir.path() / "abc").string(), hashed, error)) << error;
    // This is the well-known SHA-256 test value for the three bytes "abc", so the hashing is
    // checked against the standard and not against itself.
    EXPECT_EQ(hashed.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hashed.size, 3u);
    // A folder can be opened on some systems but has no content to hash, so it has to be refused
    // by its kind, with a message that says so.
    EXPECT_FALSE(publish::HashFile(dir.str(), hashed, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// A folder iterator gives its entries in no fixed order, hence the sort. Names with a leading dot
// are listed too, so a staging folder left beside the target would show up, whatever its name.
std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PublishFolder, ACommittedFolderReplacesTheEarlierOneWholeAndAnAbandonedOneLeavesNoTrace) {
    // The permission checks further down depend on the process-wide mask. With 022 a folder can
    // come out as 0755 and a file as 0644, whatever mask the test runner was started with.
    const mode_t previousMask = ::umask(022);
    TempDir dir;
    // Neither site nor out exists yet, so the publication also has to create the missing parent
    // folder.
    const fs::path target = dir.path() / "site/out";
    std::string error;
    {
        publish::StagedFolder staged;
        ASSERT_TRUE(staged.Create(target.string(), error)) << error;
        publish::HashedFile hashed;
        WriteFile(dir.path() / "source", "pattern");
        ASSERT_TRUE(staged.CopyIn((dir.path() / "source").string(), "nimbra/pattern/1", hashed, error))
            << error;
        // The name recorded is the path inside the published folder, not that of the source file,
        // because this is what a checksum list has to show. The size 7 is the length of "pattern".
        EXPECT_EQ(hashed.name, "nimbra/pattern/1");
        EXPECT_EQ(hashed.size, 7u);
        ASSERT_TRUE(staged.WriteText("SHA256SUMS", "first\n", error)) << error;
        EXPECT_FALSE(fs::exists(target)) << "nothing is in place before the commit";
        ASSERT_TRUE(staged.Commit(error)) << error;
    }
    // The StagedFolder has been destroyed by now, so this also shows that its destructor leaves a
    // committed folder alone.
    EXPECT_EQ(ReadFile(target / "nimbra/pattern/1"), "pattern");
    // Nothing but out may remain in the parent: the working copy has to be gone once it is in
    // place.
    EXPECT_EQ(Entries(target.parent_path()), (std::vector<std::string>{"out"}));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u) << "the web server's user reads the folder";
    ASSERT_EQ(::stat((target / "nimbra/pattern/1").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    {
        // This one goes out of scope without a Commit. Its destructor must clear away what was
        // staged and leave the first publication as it was, which the two checks after the block
        // confirm.
        publish::StagedFolder staged;
        ASSERT_TRUE(staged.Create(target.string(), error)) << error;
        ASSERT_TRUE(staged.WriteText("SHA256SUMS", "abandoned\n", error)) << error;
    }
    EXPECT_EQ(ReadFile(target / "SHA256SUMS"), "first\n");
    EXPECT_EQ(Entries(target.parent_path()), (std::vector<std::string>{"out"}));

    {
        publish::StagedFolder staged;
        ASSERT_TRUE(staged.Create(target.string(), error)) << error;
        ASSERT_TRUE(staged.WriteText("SHA256SUMS", "second\n", error)) << error;
        ASSERT_TRUE(staged.Commit(error)) << error;
    }
    // The second publication holds one file. If it had been merged into the first, the nimbra
    // folder would still be listed here.
    EXPECT_EQ(Entries(target), (std::vector<std::string>{"SHA256SUMS"}));
    EXPECT_EQ(ReadFile(target / "SHA256SUMS"), "second\n");
    EXPECT_EQ(Entries(target.parent_path()), (std::vector<std::string>{"out"}));
    ::umask(previousMask);
}

TEST(PublishFolder, OnlyAnEmptyFolderOrAnEarlierPublicationIsReplaced) {
    TempDir dir;
    std::string error;
    struct Case {
        const char* what;
        // Builds whatever stands at the target path before Create sees it; for the absent case it
        // does nothing.
        std::function<void(const fs::path&)> make;
        const char* reason;  // empty: accepted
    } const cases[] = {
        {"absent", [](const fs::path&) {}, ""},
        {"empty folder", [](const fs::path& p) { fs::create_directories(p); }, ""},
        {"earlier publication", [](const fs::path& p) { WriteFile(p / "tdw/x/manifest", "m"); }, ""},
        {"a foreign file", [](const fs::path& p) { WriteFile(p / "index.html", "x"); }, "holds index.html"},
        {"a file", [](const fs::path& p) { WriteFile(p, "x"); }, "is not a folder"},
        {"a link to a folder",
         [&](const fs::path& p) {
             fs::create_directories(dir.path() / "elsewhere");
             fs::create_directory_symlink(dir.path() / "elsewhere", p);
         },
         "is not a folder"},
    };
    int k = 0;
    for (const Case& c : cases) {
        // Each case gets a parent of its own, t1 to t6, so nothing made for one case can be found
        // by the next. The parent is created here, and the target itself is left to the case.
        const fs::path target = dir.path() / ("t" + std::to_string(++k)) / "out";
        fs::create_directories(target.parent_path());
        c.make(target);
        publish::StagedFolder staged;
        const bool accepted = staged.Create(target.string(), error);
        EXPECT_EQ(accepted, std::string(c.reason).empty()) << c.what << ": " << error;
        if (!accepted) {
            EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        }
    }
    publish::StagedFolder staged;
    EXPECT_FALSE(staged.Create("/", error));
    EXPECT_FALSE(staged.Create(".", error));
}

// skv-publish's Windows mode counts a PE file as signed when its security directory names a
// certificate table; each case differs from a counted one in the one thing the check reads.
TEST(PublishAuthenticode, ACertificateTableIsSeenInPe32AndPe32PlusFilesOnly) {
    // Fills in the security directory's entry, two little-endian 32-bit numbers: the bytes 00 02
    // give the offset 0x200 and 08 gives the size. The eight bytes appended at the end are the
    // table it points to.
    const auto withTable = [](bool pe32) {
        std::string pe = MinimalPe(pe32);
        const size_t directory = SecurityDirectoryOf(pe32);
        pe[directory] = 0x00, pe[directory + 1] = 0x02;  // at 0x200
        pe[directory + 4] = 0x08;                        // 8 bytes
        return pe + std::string(8, '\x01');
    };
    // A file with a table, one byte changed.
    const auto changed = [&](bool pe32, size_t at, char value) {
        std::string pe = withTable(pe32);
        pe[at] = value;
        return pe;
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool table;
    };
    // The offsets follow the PE layout with the PE signature at 0x40 and the optional header at
    // 0x58. Byte 0x59 turns the magic from 0x10B into 0x20B, which moves the directories 16 bytes
    // further on. At 0x58 + 108 stands the number of directories: with 4, the indexes end at 3,
    // while the security directory has index 4. A cut at 0x60 leaves eight bytes of the optional
    // header.
    const Case cases[] = {
        {"PE32+ with a table", withTable(false), true},
        {"PE32 with a table", withTable(true), true},
        {"PE32+ without", MinimalPe(false), false},
        {"PE32 without", MinimalPe(true), false},
        {"PE32 read as PE32+", changed(true, 0x59, 0x02), false},
        {"fewer than five directories", changed(false, 0x58 + 108, 4), false},
        {"no PE signature", changed(false, 0x41, 'X'), false},
        {"no MZ", changed(false, 0, 'Z'), false},
        {"cut inside the headers", withTable(false).substr(0, 0x60), false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const fs::path file = dir.path() / "file.exe";
        WriteFile(file, c.bytes);
        EXPECT_EQ(publish::HasCertificateTable(file.string()), c.table) << c.what;
    }
}

}  // namespace
