// The machine GUID: the adapter rules over adapter lists, the registry sources in both views from a
// real hive, the cache file, and the architecture code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/GetGUIDInternal.h"
#include "platform/Kernel32.h"
#include "platform/NetworkAdapters.h"
#include "platform/OSVersion.h"
#include "support/ScopedCurrentDirectory.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;
using namespace Skyvane7::GUID;
using platform::AdapterInfo;

// The answer the tests accept when no registry key, cache or adapter gives a GUID. A cache file
// must not hold it: the tests expect such a file to be deleted and none to be written.
constexpr const char* kZero = "00000000-0000-0000-0000-000000000000";

// Fills the address from its first byte and leaves the bytes after the given ones at their initial
// value. The expected seeds count on those being zero, since the seed covers eight bytes while the
// length set here is 6.
AdapterInfo Adapter(uint32_t type, std::initializer_list<uint8_t> address, const char* ip) {
    AdapterInfo adapter;
    adapter.type = type;
    size_t i = 0;
    for (uint8_t byte : address) adapter.address[i++] = byte;
    adapter.addressLength = 6;
    adapter.ipAddress = ip;
    return adapter;
}

constexpr uint32_t kEth = platform::kAdapterTypeEthernet;
constexpr uint32_t kPpp = platform::kAdapterTypePpp;
constexpr uint32_t kWifi = platform::kAdapterTypeIeee80211;

// Ties the chain together for one adapter: the address bytes 00 11 22 33 44 55 are read with the
// last byte as the most significant, giving the seed 554433221100, and the GUID is derived from
// that seed alone.
TEST(AdapterGUID, KnownVector) {
    skvtest::LogCapture log;
    char guid[MACHINE_GUID_BUFFER];
    ASSERT_TRUE(
        ComputeAdapterGUID({Adapter(kEth, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "192.168.1.5")}, guid));
    EXPECT_STREQ(guid, "3184303B-00C4-00C8-008B-001DA75290AE");
    EXPECT_TRUE(log.Has("GETGUID:seed 554433221100"));
    EXPECT_TRUE(log.Has("GETGUID:GUID is 3184303B-00C4-00C8-008B-001DA75290AE"));
}

TEST(AdapterGUID, CandidateRules) {
    struct Case {
        const char* what;
        std::vector<AdapterInfo> adapters;
        std::optional<int64_t> seed;  // none: no usable candidate
    };
    const Case cases[] = {
        {"two Ethernet adapters with addresses: the smaller little-endian value",
         {Adapter(kEth, {0x02, 0, 0, 0, 0, 0x01}, "10.0.0.1"),
          Adapter(kEth, {0x01, 0, 0, 0, 0, 0x02}, "10.0.0.2")},
         0x010000000002},
        {"a Wi-Fi adapter with an address wins over an Ethernet adapter without one",
         {Adapter(kEth, {0x01, 0, 0, 0, 0, 0x01}, "0.0.0.0"),
          Adapter(kWifi, {0x09, 0, 0, 0, 0, 0x09}, "10.0.0.9")},
         0x090000000009},
        {"within a group the first non-empty type list decides, not the smallest seed",
         {Adapter(kWifi, {0x01, 0, 0, 0, 0, 0}, "10.0.0.1"),
          Adapter(kPpp, {0x07, 0, 0, 0, 0, 0}, "10.0.0.7")},
         0x07},
        {"a virtual-machine host adapter (00-50-56-C0) is never chosen",
         {Adapter(kEth, {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01}, "10.0.0.1"),
          Adapter(kEth, {0x00, 0x50, 0x57, 0xC0, 0x00, 0x08}, "0.0.0.0")},
         0x0800C0575000},
        {"other 00-50-56 addresses are",
         {Adapter(kEth, {0x00, 0x50, 0x56, 0x01, 0x02, 0x03}, "10.0.0.1")},
         0x030201565000},
        {"only unsupported types and virtual hosts: no candidate",
         {Adapter(platform::kAdapterTypeLoopback, {0, 0, 0, 0, 0, 0x01}, "127.0.0.1"),
          Adapter(platform::kAdapterTypeOther, {0x05, 0, 0, 0, 0, 0}, "10.0.0.5"),
          Adapter(kEth, {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01}, "10.0.0.1")},
         std::nullopt},
        {"an all-zero address in the with-address group falls back to the group without",
         {Adapter(kEth, {0, 0, 0, 0, 0, 0}, "10.0.0.1"), Adapter(kPpp, {0x04, 0, 0, 0, 0, 0}, "0.0.0.0")},
         0x04},
        {"no adapters at all", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        skvtest::LogCapture log;
        int64_t seed = 0;
        bool found = ChooseAdapterSeed(c.adapters, seed);
        EXPECT_EQ(found, c.seed.has_value()) << c.what;
        if (c.seed) {
            EXPECT_EQ(seed, *c.seed) << c.what;
        }
        // The log line and the result must agree in both directions: it appears when no seed was
        // found and stays away when one was.
        EXPECT_EQ(log.Has("GETGUID:no usable candidates"), !c.seed.has_value()) << c.what;
    }

    // Seeds are compared as signed values: a field whose last byte has the top bit set sorts first.
    AdapterInfo negative = Adapter(kEth, {0x09, 0, 0, 0, 0, 0}, "10.0.0.1");
    // Byte 7 lies beyond the address length of 6, so this also shows that the whole eight-byte
    // field is read. The value is 0x8000000000000009, negative as int64_t, and it beats the other
    // adapter's 1.
    negative.address[7] = 0x80;
    int64_t seed = 0;
    ASSERT_TRUE(ChooseAdapterSeed({Adapter(kEth, {0x01, 0, 0, 0, 0, 0}, "10.0.0.2"), negative}, seed));
    EXPECT_LT(seed, 0);
}

// Asks the real host instead of a built list, so it needs an interface called "lo" that carries
// 127.0.0.1.
TEST(AdapterGUID, ThisMachineListsItsLoopback) {
    std::vector<AdapterInfo> adapters;
    // Starts at a value other than zero, so the check for 0 below proves that the call wrote it.
    uint32_t error = 99;
    ASSERT_TRUE(platform::GetAdaptersInfo(adapters, error));
    EXPECT_EQ(error, 0u);
    bool loopback = false;
    for (const AdapterInfo& adapter : adapters)
        if (adapter.name == "lo") {
            loopback = true;
            EXPECT_EQ(adapter.type, platform::kAdapterTypeLoopback);
            EXPECT_EQ(adapter.ipAddress, "127.0.0.1");
        }
    EXPECT_TRUE(loopback);
}

// A private system root (hive), data folder (cache) and current folder (commonsetting.dat).
class MachineGUID : public testing::Test {
protected:
    // Runs after all members exist, so the old value can be kept in oldData_ although that is
    // declared last. The variable has to change before a test body runs, because the cache path is
    // worked out from it.
    MachineGUID() : cwd_(work_.path()) {
        const char* old = std::getenv("XDG_DATA_HOME");
        // Copied at once, since the setenv that follows may invalidate the pointer from getenv. An
        // unset variable leaves the optional empty, which keeps it apart from one set to an empty
        // string.
        if (old) oldData_ = old;
        ::setenv("XDG_DATA_HOME", data_.str().c_str(), 1);
    }
    // Puts the variable back as it was, removing it if it was unset before, so that later tests in
    // the same process don't inherit a path inside a deleted folder.
    ~MachineGUID() override {
        if (oldData_)
            ::setenv("XDG_DATA_HOME", oldData_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    fs::path CachePath() const { return data_.path() / "skyvane.guid.cache"; }
    // Writes the file header and the given keys as the complete hive. Tests call this between
    // lookups, so a lookup has to see the current file and not what an earlier one loaded.
    void Hive(const std::string& body) {
        skvtest::WriteFile(root_.hive(), "Windows Registry Editor Version 5.00\r\n\r\n" + body);
    }
    // Runs the full lookup: registry, then cache, then adapters. The success flag is not looked
    // at, so the buffer must hold terminated text on every path.
    std::string Guid() {
        char guid[MACHINE_GUID_BUFFER];
        GetMachineGUID(guid);
        return guid;
    }

    // The declaration order matters: cwd_ is built from work_.path(), so work_ must come first.
    // Destruction runs in reverse, so cwd_ ends before the folder it points to is removed.
    skvtest::ScopedSystemRoot root_;
    skvtest::TempDir data_;
    skvtest::TempDir work_;
    skvtest::ScopedCurrentDirectory cwd_;
    std::optional<std::string> oldData_;
};

// Two different valid GUIDs, so that a result or a cache file tells which source it came from.
constexpr const char* kGuidA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kGuidB = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

TEST_F(MachineGUID, ThirtyTwoBitViewOfTheFourthSource) {
    Hive(std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\ZorvikLabs\\KRVX]\r\n\"ZVFBE_GUID\"=\"") +
         kGuidA + "\"\r\n");
    skvtest::LogCapture log;
    EXPECT_EQ(Guid(), kGuidA);
    // The hive lacks these three keys in both registry views, so each one is logged twice, once
    // per view. The message shows the same path both times, without the WOW6432Node part.
    for (const char* key :
         {"SOFTWARE\\ZorvikLabs\\GuardelNTCorp\\CurrentVersion",
          "SOFTWARE\\ZorvikLabs\\GuardelNTCorp\\CurrentVersion\\GRD\\FeedbackModule",
          "SOFTWARE\\ZorvikLabs\\Guardel\\17\\ServiceFramework\\EnforceLayer\\Miscellaneous\\FeedbackEng"})
        EXPECT_EQ(log.Count(std::string("GetGUID: registry (80000002,") + key + ") does not exist"), 2u)
            << key;
    // Missing once, not twice: the 64-bit view fails and the 32-bit view then answers, which ends
    // the search.
    EXPECT_EQ(log.Count("GetGUID: registry (80000002,SOFTWARE\\ZorvikLabs\\KRVX) does not exist"), 1u);
    EXPECT_EQ(skvtest::ReadFile(CachePath()), kGuidA) << "exactly 36 bytes";
    EXPECT_TRUE(log.Has("GETGUID:GUID written to cache(" + CachePath().string() + ")"));
}

TEST_F(MachineGUID, RegistryValuesThatAreRefused) {
    struct Case {
        const char* data;
        const char* line;
    };
    // Every case puts its bad value in the first source. The braces make 36 characters into 38,
    // and the next two are one too long and one too short, so the length must match exactly. In
    // the last case the type is refused before any length is looked at; 4 is REG_DWORD.
    const Case cases[] = {
        {"\"{11111111-2222-3333-4444-555555555555}\"",
         "GetGUID(64): SOFTWARE\\ZorvikLabs\\GuardelNTCorp\\CurrentVersion\\GUID GUID length mismatch: 38"},
        // 37 characters cannot keep a terminator in the 37-byte buffer: refused, not cut.
        {"\"11111111-2222-3333-4444-5555555555556\"",
         "GetGUID(64): SOFTWARE\\ZorvikLabs\\GuardelNTCorp\\CurrentVersion\\GUID GUID length mismatch: 37"},
        {"\"11111111-2222-3333-4444-55555555555\"",
         "GetGUID(64): SOFTWARE\\ZorvikLabs\\GuardelNTCorp\\CurrentVersion\\GUID GUID length mismatch: 35"},
        {"dword:00000001",
         "GetGUID: registry(80000002,SOFTWARE\\ZorvikLabs\\GuardelNTCorp\\CurrentVersion,GUID) type "
         "mismatch: 4"},
    };
    for (const Case& c : cases) {
        // The bad value and a good one in another source go into the same hive. Getting kGuidB
        // back therefore shows that a refusal moves the search on instead of ending it.
        Hive(std::string(
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZorvikLabs\\GuardelNTCorp\\CurrentVersion]\r\n\"GUID\"=") +
             c.data + "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZorvikLabs\\KRVX]\r\n\"ZVFBE_GUID\"=\"" + kGuidB +
             "\"\r\n");
        skvtest::LogCapture log;
        EXPECT_EQ(Guid(), kGuidB) << c.data << ": the next source is asked";
        EXPECT_TRUE(log.Has(c.line)) << c.data;
    }
    // The key exists but the value does not.
    Hive("[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZorvikLabs\\KRVX]\r\n\"Other\"=\"x\"\r\n");
    // Asks this one generator directly. The full lookup would hide the failure, because the loop
    // above has left kGuidB in the cache. The 2 in the expected message is the Windows code for
    // "file not found".
    skvtest::LogCapture log;
    char guid[MACHINE_GUID_BUFFER];
    EXPECT_FALSE(KRVXGUIDGenerator().GetGUID(guid));
    EXPECT_TRUE(
        log.Has("GetGUID: query data(80000002,SOFTWARE\\ZorvikLabs\\KRVX,ZVFBE_GUID) length failed: 2"));
}

TEST_F(MachineGUID, RegistryWinsOverTheCacheAndOverwritesIt) {
    skvtest::WriteFile(CachePath(), kGuidB);
    EXPECT_EQ(Guid(), kGuidB) << "without registry sources the cache answers";
    Hive(std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZorvikLabs\\KRVX]\r\n\"ZVFBE_GUID\"=\"") + kGuidA +
         "\"\r\n");
    EXPECT_EQ(Guid(), kGuidA);
    EXPECT_EQ(skvtest::ReadFile(CachePath()), kGuidA);
}

// A fresh account has no data folder yet: the first run creates it (private) and leaves its cache there.
TEST_F(MachineGUID, MissingDataFolderIsCreatedForTheCache) {
    // Two levels are missing, so creating the last folder alone would not be enough.
    const fs::path fresh = data_.path() / "fresh" / "share";
    ::setenv("XDG_DATA_HOME", fresh.c_str(), 1);
    Hive(std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZorvikLabs\\KRVX]\r\n\"ZVFBE_GUID\"=\"") + kGuidA +
         "\"\r\n");
    EXPECT_EQ(Guid(), kGuidA);
    EXPECT_EQ(skvtest::ReadFile(fresh / "skyvane.guid.cache"), kGuidA);
    // Both new levels must be exactly 0700, the parent as well as the last one, so a private
    // folder under a more open parent fails here.
    for (const fs::path& folder : {fresh.parent_path(), fresh}) {
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    }
}

// Calls the cache generator on its own: a full lookup would write a new cache file and hide
// whether the old one had been deleted.
TEST_F(MachineGUID, CacheContents) {
    struct Case {
        const char* content;
        bool used;
        bool deleted;
        std::string line;  // empty: not checked
    };
    const std::string dropped = "GETGUID:no GUID in cache(" + CachePath().string() + "); dropped";
    // The first 36 bytes decide, so text after them is ignored and a file of 20 bytes is refused
    // but left in place. In the injected case 34 characters plus the line break make exactly 36,
    // so a check of length alone would let it through. The case with nine leading letters also has
    // 36 characters, but its first hyphen is one place late.
    const Case cases[] = {
        {"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE and more", true, false,
         "GETGUID:GUID is AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"},
        {"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", true, false,
         "GETGUID:GUID is aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
        {"01234567890123456789", false, false, "GETGUID:invalid data in GUID cache(20 bytes)"},
        {"xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", false, true, {}},
        {kZero, false, true, {}},
        // Text of any other form is dropped, since it would reach a lock's file name and headers.
        {"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEE\r\nX-Injected: 1", false, true, dropped},
        {"../../../../../../tmp/x-%n%s%s%s%s%s", false, true, dropped},
        {"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEG", false, true, dropped},
        {"AAAAAAAAA-BBB-CCCC-DDDD-EEEEEEEEEEEE", false, true, dropped},
        {"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEE ", false, true, dropped},
    };
    for (const Case& c : cases) {
        skvtest::WriteFile(CachePath(), c.content);
        skvtest::LogCapture log;
        char guid[MACHINE_GUID_BUFFER];
        EXPECT_EQ(CachedGUIDGenerator().GetGUID(guid), c.used) << c.content;
        if (c.used) {
            // Compared only on success, since the buffer starts uninitialised and a refusal need
            // not fill it. Letter case must survive unchanged.
            EXPECT_EQ(std::string(guid), std::string(c.content, 36));
        }
        EXPECT_EQ(!fs::exists(CachePath()), c.deleted) << c.content;
        if (!c.line.empty()) {
            EXPECT_TRUE(log.Has(c.line)) << c.content;
        }
    }
    // The last case already deleted the file, and remove accepts a missing one. Repeating it keeps
    // this check independent of the order of the cases.
    fs::remove(CachePath());
    skvtest::LogCapture log;
    char guid[MACHINE_GUID_BUFFER];
    EXPECT_FALSE(CachedGUIDGenerator().GetGUID(guid));
    EXPECT_TRUE(log.Has("GETGUID:no cached GUID(" + CachePath().string() + ")"));
}

TEST_F(MachineGUID, ACacheThatHoldsNoGuidIsRecomputedAndRewrittenWithoutHanging) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"a header injected after a short GUID",
         [](const fs::path& p) { skvtest::WriteFile(p, "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEE\r\nHost: x"); }},
        {"a NUL inside the text",
         [](const fs::path& p) {
             // The length is given because the literal contains a NUL: without it the string would
             // stop after 28 characters and test a short file instead.
             skvtest::WriteFile(p, std::string("AAAAAAAA-BBBB-CCCC-DDDD-EEEE\0EEEEEEE", 36));
         }},
        {"a FIFO no one writes to", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a character device",
         [](const fs::path& p) {
             // Without the right to make device nodes, a FIFO stands in for one.
             if (::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) != 0) {
                 // A fatal assertion leaves just this lambda, so the loop goes on to the child run
                 // even when nothing could be planted.
                 ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
             }
         }},
    };
    for (const Case& c : cases) {
        // Removes the entry itself, so a link left by an earlier case goes and its target stays.
        fs::remove(CachePath());
        c.plant(CachePath());
        // In a child with a deadline: a read that blocks shows as a time-out, not as a hung suite.
        const fs::path cache = CachePath();
        auto result = skvtest::RunInChild(
            [&cache](std::string& detail) {
                char guid[MACHINE_GUID_BUFFER];
                GetMachineGUID(guid);
                detail = guid;
                // The GUID may come from this host's adapters and so can't be known beforehand;
                // its form is checked first, and then whether the cache agrees with it.
                if (!IsGuidSyntax(guid)) return false;
                std::error_code error;
                if (std::string(guid) == kZero) return !fs::exists(fs::symlink_status(cache, error));
                // The file type is tested without following links, and before the read: if the
                // planted FIFO were still there, ReadFile would block on it. The && keeps that
                // read from happening.
                return fs::is_regular_file(fs::symlink_status(cache, error)) &&
                       skvtest::ReadFile(cache) == guid;
            },
            10000);
        // Separates a child that crashed or ran out of time from one that finished and reported a
        // mismatch.
        ASSERT_TRUE(result.ran) << c.what << ": " << result.detail;
        EXPECT_TRUE(result.value) << c.what << ": GUID " << result.detail
                                  << "; the cache must hold it (or be gone when it is the all-zero GUID)";
    }
}

TEST_F(MachineGUID, PlaceholderIsNeverKept) {
    // A cache holding the placeholder is deleted; whatever answers next is not the placeholder.
    skvtest::WriteFile(CachePath(), "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
    // No registry key exists here, so the answer depends on the host: a GUID from an adapter,
    // which must then be in the cache, or the all-zero one, which must leave no file.
    std::string guid = Guid();
    EXPECT_NE(guid, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
    if (guid == kZero)
        EXPECT_FALSE(fs::exists(CachePath())) << "the all-zero GUID is not cached";
    else
        EXPECT_EQ(skvtest::ReadFile(CachePath()), guid) << "the adapter GUID is cached";
}

TEST_F(MachineGUID, NoFileWritingLeavesTheCacheAlone) {
    Hive(std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZorvikLabs\\KRVX]\r\n\"ZVFBE_GUID\"=\"") + kGuidA +
         "\"\r\n");
    // The flag says whether writing is allowed, the opposite of the setting. "TRUE" shows that
    // letter case is ignored, while "yes" does not count as true.
    const std::pair<const char*, bool> settings[] = {
        {"<root><NoFileWriting>TRUE</NoFileWriting></root>", false},
        {"<root><NoFileWriting>yes</NoFileWriting></root>", true},
        {"<root><Other>true</Other></root>", true},
        {"<root><NoFileWriting>true", true},  // unreadable: writing allowed
    };
    for (const auto& [content, allowed] : settings) {
        skvtest::WriteFile(work_.path() / "commonsetting.dat", content);
        EXPECT_EQ(IsFileWritingAllowed(), allowed) << content;
        // Plants a different GUID first. Afterwards kGuidA in the file means it was overwritten
        // and kGuidB means it was left alone; the returned GUID is kGuidA either way. The second
        // half repeats this with no file, since creating one is a separate step from replacing
        // one.
        skvtest::WriteFile(CachePath(), kGuidB);
        EXPECT_EQ(Guid(), kGuidA);
        EXPECT_EQ(skvtest::ReadFile(CachePath()), allowed ? kGuidA : kGuidB) << content;
        fs::remove(CachePath());
        Guid();
        EXPECT_EQ(fs::exists(CachePath()), allowed) << content << ": no cache file is created";
    }
    fs::remove(work_.path() / "commonsetting.dat");
    EXPECT_TRUE(IsFileWritingAllowed()) << "no file";
}

// Writing through the link would destroy a file outside the data folder. The target must keep its
// text, and the cache path must end up as an ordinary file with the GUID.
TEST_F(MachineGUID, CacheWriteReplacesALinkInsteadOfFollowingIt) {
    skvtest::TempDir elsewhere;
    const fs::path target = elsewhere.path() / "victim";
    skvtest::WriteFile(target, "precious");
    fs::create_symlink(target, CachePath());
    WriteGUIDCache(kGuidA);
    EXPECT_EQ(skvtest::ReadFile(target), "precious");
    EXPECT_FALSE(fs::is_symlink(CachePath()));
    EXPECT_EQ(skvtest::ReadFile(CachePath()), kGuidA);
}

TEST(OSArchitecture, FromTheNativeSystemInformation) {
    // The machine name is first turned into a Windows processor code and then into 1 or 2.
    // Everything else gives 0, including the 64-bit aarch64 and riscv64, so 0 does not mean
    // 32-bit.
    const std::pair<const char*, uint32_t> machines[] = {
        {"x86_64", 1}, {"ia64", 2}, {"aarch64", 0}, {"i686", 0}, {"riscv64", 0},
    };
    for (const auto& [machine, code] : machines)
        EXPECT_EQ(OSArchitectureFrom(platform::kPlatformNt,
                                     platform::kernel32::ProcessorArchitectureFromMachine(machine)),
                  code)
            << machine;
    // The same processor gave 1 above; a different platform value alone brings it down to 0.
    EXPECT_EQ(OSArchitectureFrom(1, platform::kernel32::kProcessorArchitectureAmd64), 0u)
        << "not the NT family";

    // The live result is compared with what uname reports, so this line follows the host the tests
    // run on.
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(GetOSArchitecture(), std::string(names.machine) == "x86_64" ? 1u : 0u);
}

}  // namespace
