// The maker's stand-in libraries built for Windows: loaded with the platform's loader, they export
// every entry point the launcher resolves, and they keep their contracts against the native product
// server on loopback (tests/win32/standin_server.sh starts it, publishes what the cases fetch and
// names it in SKV_STANDIN_SERVER and SKV_STANDIN_DATA).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Downloader/NimbraContract.h"
#include "Quenta.module/DreskContract.h"
#include "Quenta.module/PatternFile.h"
#include "Quenta.module/QuarraContract.h"
#include "TidewellLoader/TidewellContract.h"
#include "Win32TestSupport.h"
#include "platform/Library.h"
#include "support/ScopedCurrentDirectory.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using skvtest::ReadFile;
using skvtest::TempDir;
using skvtest::WriteFile;
using win32test::PatternBytes;

// Loads the built Windows libraries, resolves their entry points by name and calls them as the
// launcher would. The engine cases need only a scratch folder, while the two fixtures for the
// update libraries also need the server named in the environment. Those fixtures lay out a small
// deployment in a scratch folder, put the chosen CA file where the library looks for it, load the
// library and run an update. The cases then judge the result code together with the files left on
// disk, so a refusal must also leave the installed files as they were. An unset environment
// variable reads as an empty string, which the fixtures turn into a failure at the start.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}
// The server's base address ("https://127.0.0.1:PORT/") and the fixture's folder.
std::string Server() {
    return Environment("SKV_STANDIN_SERVER");
}
fs::path Data() {
    return fs::path(Environment("SKV_STANDIN_DATA"));
}
fs::path Built(const char* name) {
    return fs::path(SKV_BINARY_DIR) / "bin" / name;
}

// Lists the files below a folder as sorted relative paths with forward slashes, so that a test can
// compare the whole content with a literal list. Directories are left out: a folder holding only
// empty folders counts as empty.
std::vector<std::string> Files(const fs::path& folder) {
    std::vector<std::string> names;
    // The directory iterator would throw on a missing folder; here it simply has no files.
    if (!fs::exists(folder)) return names;
    for (auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), folder).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

// A library loaded from a folder of its own; freed with the fixture.
class LoadedLibrary {
public:
    // Meant for one call per object: a second one would overwrite the handle that the destructor
    // frees.
    bool Load(const fs::path& path) {
        module_ = platform::LoadLibrary(path.u16string());
        return module_ != nullptr;
    }
    // Pointers obtained through Get() must not be called after this, since their code goes with
    // the module.
    ~LoadedLibrary() {
        if (module_) (void)platform::FreeLibrary(module_);
    }
    // A missing export gives a null pointer, so callers check what they fetched before the first
    // call. The type Fn is taken on trust: nothing compares it with the function's real signature.
    template <typename Fn>
    Fn Get(const char* name) const {
        Fn fn = nullptr;
        void* address = platform::GetProcAddress(module_, name);
        static_assert(sizeof fn == sizeof address);
        // The address comes as an object pointer, and copying its bytes avoids a cast between
        // object and function pointers; the assertion above makes sure that both have the same
        // size.
        std::memcpy(&fn, &address, sizeof fn);
        return fn;
    }
    // Lends the handle; this object still frees it.
    platform::ModuleHandle module() const { return module_; }

private:
    platform::ModuleHandle module_ = nullptr;
};

// ---- Exports ----

#define SKV_EXPORT_NAME(name) #name,
// SKV_EXPORT_NAME turns one name into a string literal and a comma. A contract's list macro
// applies it to its names and so expands to the initialiser of this vector.
struct LibraryExports {
    const char* file;
    std::vector<const char*> names;
};
// The first three lists follow their contract headers by themselves. The names of the last library
// are written out, so an entry point added to its binding has to be added here too.
const LibraryExports kLibraries[] = {
    {"RuRoruve64.dll", {TDW_ALL_EXPORTS(SKV_EXPORT_NAME)}},
    {"Quarra64.dll", {QR_ALL_EXPORTS(SKV_EXPORT_NAME)}},
    {"dreskdll64.dll", {DRESK_ALL_EXPORTS(SKV_EXPORT_NAME)}},
    // The filter binding's entry points (Downloader/DLLNimbraHdler.cpp).
    {"NimbraHdler.dll",
     {"NimbraHandlerInitialize",
      "NimbraHandlerDeinitialize",
      "NimbraSetServerConfig",
      "NimbraGetServerConfig",
      "NimbraQuery",
      "NimbraFreeBucket",
      "NimbraCachePurge",
      "NimbraReloadBloomFilter",
      "NimbraGetBloomFilterPatternVersion",
      "RegisterNimbraHandlerEventCallback",
      "NimbraSetQueryTimeout",
      "NimbraGetQueryTimeout",
      "NimbraSetUserAgent",
      "NimbraGetUserAgent",
      "NimbraSetSSLOptions",
      "NimbraSetForceQueryPeriod",
      "NimbraGetForceQueryPeriod",
      "NimbraGetMinimalQuarraVerRequired",
      "NimbraQueryRemoteServerPtnInfo",
      "NimbraTryUpdateSmartFilterComponents"}},
};
#undef SKV_EXPORT_NAME

// Each library is freed at the end of its round, before the next one is loaded. The name that must
// be absent is the mangled std::thread::join, which would show up if the C++ runtime linked into
// the library were exported along with the contract.
TEST(Win32StandinLibraries, EachLoadsAndExportsWhatTheLauncherResolves) {
    for (const LibraryExports& library : kLibraries) {
        LoadedLibrary loaded;
        ASSERT_TRUE(loaded.Load(Built(library.file))) << library.file;
        for (const char* name : library.names)
            EXPECT_NE(platform::GetProcAddress(loaded.module(), name), nullptr)
                << library.file << " " << name;
        // Only the contract is exported: nothing else of the library or its runtimes.
        EXPECT_EQ(platform::GetProcAddress(loaded.module(), "_ZNSt6thread4joinEv"), nullptr) << library.file;
    }
}

// ---- The engines ----

TEST(Win32StandinEngines, QuarraReadsTheNewestPatternOfASetAndRefusesAMislabelledOne) {
    // The version stands both in the file's name, after the stem "qrvpat.", and in the header that
    // PatternBytes writes. The two agree in these files and disagree in the one added later.
    TempDir folder;
    WriteFile(folder.path() / "qrvpat.1795", PatternBytes(1795, "older"));
    WriteFile(folder.path() / "qrvpat.1796", PatternBytes(1796, "newer"));
    LoadedLibrary quarra;
    ASSERT_TRUE(quarra.Load(Built("Quarra64.dll")));
    // These signatures are written by hand and must match the library's, parameter for parameter;
    // a wrong one would still compile and resolve.
    auto init = quarra.Get<int32_t (*)(uint32_t, const char*, uint32_t, QRHandle*)>("QRInit");
    auto quit = quarra.Get<int32_t (*)(QRHandle)>("QRQuit");
    auto setPath = quarra.Get<int32_t (*)(QRHandle, const char*)>("QRSetPatternPath");
    auto read = quarra.Get<int32_t (*)(QRHandle, uint32_t, const char*, uint32_t*)>("QRReadVirusPattern");
    auto property =
        quarra.Get<int32_t (*)(QRHandle, uint32_t, const char*, uint32_t*)>("QRGetPatternProperty");
    auto version = quarra.Get<int32_t (*)(QRVersionRecord*)>("QRGetVersion");
    auto purge = quarra.Get<int32_t (*)(const char*, const char*, uint32_t)>("QRDeleteUnusedPattern");
    ASSERT_TRUE(init && quit && setPath && read && property && version && purge);

    QRVersionRecord engine{};
    ASSERT_EQ(version(&engine), 0);
    EXPECT_EQ(engine.major, 6u);
    EXPECT_EQ(engine.minor, 0u);
    QRHandle session = nullptr;
    ASSERT_EQ(init(0, nullptr, 0, &session), 0);
    const std::string path = folder.path().string();
    ASSERT_EQ(setPath(session, path.c_str()), 0);
    uint32_t count = 0, internal = 0;
    EXPECT_EQ(read(session, 0, "qrvpat.", &count), 0);
    // The count covers the files of the set, while the property below gives the version of the
    // newest one, 1796.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(property(session, QR_PROPERTY_PATTERN_INTERNAL_VERSION, "qrvpat.", &internal), 0);
    EXPECT_EQ(internal, 1796u);
    // A newest file whose header names another version is not that pattern.
    WriteFile(folder.path() / "qrvpat.1797", PatternBytes(1795, "mislabelled"));
    // By its name 1797 is the newest, but its header says 1795. The read fails with -4 and does
    // not fall back to the sound 1796.
    EXPECT_EQ(read(session, 0, "qrvpat.", &count), -4);
    std::filesystem::remove(folder.path() / "qrvpat.1797");
    // With 1797 gone the set is 1795 and 1796 again. The last argument is the number of patterns
    // to keep: with 1, the newest stays and 1795 is deleted.
    EXPECT_EQ(purge(path.c_str(), "qrvpat.", 1), 0);
    EXPECT_EQ(Files(folder.path()), std::vector<std::string>{"qrvpat.1796"});
    EXPECT_EQ(quit(session), 0);
}

TEST(Win32StandinEngines, DreskReportsItsVersionAndItsPatternsVersion) {
    TempDir folder;
    LoadedLibrary dresk;
    ASSERT_TRUE(dresk.Load(Built("dreskdll64.dll")));
    auto initialize = dresk.Get<uint32_t (*)()>("InitializeDRE");
    auto uninitialize = dresk.Get<uint32_t (*)()>("UninitializeDRE");
    auto open = dresk.Get<uint32_t (*)(uint32_t*, uint32_t)>("DreskInitScanContext");
    auto close = dresk.Get<uint32_t (*)(uint32_t)>("DreskQuitScanContext");
    auto text = dresk.Get<uint32_t (*)(uint32_t, uint32_t, char16_t*, uint32_t*)>("DreskGetStringInfo");
    auto setText = dresk.Get<uint32_t (*)(uint32_t, uint32_t, const char16_t*)>("DreskSetStringInfo");
    auto value = dresk.Get<uint32_t (*)(uint32_t, uint32_t, uint32_t*)>("DreskGetValueInfo");
    ASSERT_TRUE(initialize && uninitialize && open && close && text && setText && value);

    // The library is initialised before a context is opened, and the end of the test undoes both
    // in reverse order.
    ASSERT_EQ(initialize(), 0u);
    uint32_t context = 0;
    ASSERT_EQ(open(&context, 0), 0u);
    char16_t buffer[64];
    uint32_t chars = 64;
    ASSERT_EQ(text(context, DRESK_STRING_VER, buffer, &chars), 0u);
    EXPECT_EQ(std::u16string(buffer, chars), u"2.1");
    // The call replaces the buffer's capacity with the length of the text, without a terminator.
    // After "2.1" the variable holds 3, so it is set back to 64 before the next call.
    chars = 64;
    ASSERT_EQ(text(context, DRESK_STRING_BUILD_NUMBER, buffer, &chars), 0u);
    EXPECT_EQ(std::u16string(buffer, chars), u"1042");

    ASSERT_EQ(setText(context, DRESK_STRING_PATTERN_DIR, folder.path().u16string().c_str()), 0u);
    uint32_t version = 0;
    // The same open context answers three ways as the folder changes: 2 without a dresk.ptn, 0
    // with a readable one and 13 when the content is no pattern. The version is therefore not
    // fixed when the folder is set.
    EXPECT_EQ(value(context, DRESK_VALUE_PATTERN_VER, &version), 2u) << "no pattern yet";
    WriteFile(folder.path() / "dresk.ptn", PatternBytes(4711, "cleanup"));
    EXPECT_EQ(value(context, DRESK_VALUE_PATTERN_VER, &version), 0u);
    EXPECT_EQ(version, 4711u);
    WriteFile(folder.path() / "dresk.ptn", "not a pattern");
    EXPECT_EQ(value(context, DRESK_VALUE_PATTERN_VER, &version), 13u);
    EXPECT_EQ(close(context), 0u);
    EXPECT_EQ(uninitialize(), 0u);
}

// ---- The component-update library against the component-update service ----

class TidewellStandin : public ::testing::Test {
protected:
    // Builds a deployment of its own for each test, with pattern 1795 already installed. The
    // library is copied into it because Load() places the CA file beside the DLL.
    void SetUp() override {
        ASSERT_FALSE(Server().empty()) << "run through tests/win32/standin_server.sh";
        fs::create_directories(library_);
        fs::create_directories(patterns_);
        fs::create_directories(storage_);
        fs::copy_file(Built("RuRoruve64.dll"), library_ / "RuRoruve64.dll");
        fs::copy_file(Data() / "local/qrvpat.1795", patterns_ / "qrvpat.1795");
    }
    void TearDown() override {
        // The context is released while the library is still loaded, as lib_ is freed only when
        // the fixture is destroyed. A context exists only if releaseContext_ was found, because
        // Load() checks the pointers before it creates one.
        if (context_) releaseContext_(context_);
    }
    // Loads the library with the deployment's CA file taken from the fixture's caFile.
    void Load(const char* caFile) {
        // The CA file is in place before the library is loaded, so there is no moment at which the
        // library could find none.
        fs::copy_file(Data() / caFile, library_ / "ca-bundle.crt", fs::copy_options::overwrite_existing);
        ASSERT_TRUE(lib_.Load(library_ / "RuRoruve64.dll"));
        // decltype takes the types from the contract header without using the functions
        // themselves, so the test program does not have to link against the library.
        auto setProperty = lib_.Get<decltype(&ZvuSetProperty)>("ZvuSetProperty");
        auto createContext = lib_.Get<decltype(&ZvuCreateContext)>("ZvuCreateContext");
        setPropertyEx_ = lib_.Get<decltype(&ZvuSetPropertyEx)>("ZvuSetPropertyEx");
        releaseContext_ = lib_.Get<decltype(&ZvuReleaseContext)>("ZvuReleaseContext");
        update_ = lib_.Get<decltype(&ZvuUpdateEx)>("ZvuUpdateEx");
        ASSERT_TRUE(setProperty && createContext && setPropertyEx_ && releaseContext_ && update_);
        const std::string folder = library_.string();
        // The property calls report success with a non-zero value. These two are given without a
        // context, before one is created; the paths further down belong to the context.
        ASSERT_NE(setProperty("TidewellLib_FromLoader", folder.c_str()), 0);
        ASSERT_NE(setProperty("TidewellPath_FromLoader", folder.c_str()), 0);
        context_ = createContext(nullptr);
        ASSERT_NE(context_, nullptr);
        // The cache lies inside the scratch folder so that the tests can check that an update
        // leaves no files in it.
        const std::string cache = (top_.path() / "cache").string(), storage = storage_.string();
        fs::create_directories(cache);
        ASSERT_NE(setPropertyEx_("CachePath", cache.c_str(), context_), 0);
        ASSERT_NE(setPropertyEx_("StoragePath", storage.c_str(), context_), 0);
    }
    // Runs an update of a single pattern record and returns the library's code; what the library
    // reports about the component is then in record_. The origin is the version said to be
    // installed already, and the server can be replaced for cases that need another one.
    uint32_t Update(const std::string& base, uint32_t action, uint32_t origin,
                    const std::string& server = Server()) {
        destination_.folder = patternFolder_.c_str();
        // Cleared on each call, so that a result left by an earlier update cannot pass for a new
        // one.
        record_ = TDWComponentRecord{};
        record_.klass = TDW_CLASS_PATTERN;
        record_.type = 4;
        record_.action = action;
        record_.destination = &destination_;
        record_.origin = TDWVersion{origin, 0, 0};
        url_ = server + base;
        // The record and the options hold plain pointers into members of the fixture. This one is
        // taken after url_ has its final text, because a later assignment could move the
        // characters.
        options_.serverUrl = url_.c_str();
        // A copy of the structure, so the folder has to be set in destination_ before this line.
        options_.patternDestination = destination_;
        return update_(&record_, 1, &options_, 0, nullptr, nullptr, context_);
    }

    // Declared first because the paths below are built from it, and destroyed last, after lib_ has
    // unloaded the DLL that lies in this folder. Windows does not delete a DLL that is still
    // loaded.
    TempDir top_;
    fs::path library_ = top_.path() / "tdw";
    fs::path patterns_ = top_.path() / "pattern";
    fs::path storage_ = top_.path() / "storage";
    std::string patternFolder_ = patterns_.string();
    LoadedLibrary lib_;
    decltype(&ZvuSetPropertyEx) setPropertyEx_ = nullptr;
    decltype(&ZvuReleaseContext) releaseContext_ = nullptr;
    decltype(&ZvuUpdateEx) update_ = nullptr;
    void* context_ = nullptr;
    TDWDestination destination_{};
    TDWComponentRecord record_{};
    TDWUpdateOptions options_{};
    std::string url_;
};

TEST_F(TidewellStandin, AComponentUpdateInstallsThePublishedFiles) {
    ASSERT_NO_FATAL_FAILURE(Load("ca.pem"));
    ASSERT_EQ(Update("tdw/", TDW_ACTION_UPDATE_PATTERN, 1795), ZVU_OK);
    EXPECT_EQ(record_.result.major, 1796u);
    // The installed file must equal the published one byte for byte, and the older 1795 stays
    // beside it.
    EXPECT_EQ(ReadFile(patterns_ / "qrvpat.1796"),
              ReadFile(Data() / "served/tdw/00000004/files/qrvpat.1796"));
    EXPECT_EQ(Files(patterns_), (std::vector<std::string>{"qrvpat.1795", "qrvpat.1796"}));
    EXPECT_TRUE(Files(top_.path() / "cache").empty());
    // The same service checked again: nothing newer.
    EXPECT_EQ(Update("tdw/", TDW_ACTION_CHECK_ONLY, 1796), ZVU_NOTHING_TO_UPDATE);
    // Update() cleared the record, so this 1796 was filled in by the check itself although nothing
    // was installed.
    EXPECT_EQ(record_.result.major, 1796u);
}

// A server that sends one byte within each read time-out would hold the request for ever; the
// request's overall deadline ends it (without it, the trickled manifest, of nothing newer, would be
// read whole after 20 s: 4).
TEST_F(TidewellStandin, AServerTricklingItsAnswerIsLeftAtTheDeadline) {
    ASSERT_FALSE(Environment("SKV_STANDIN_TRICKLER").empty());
    ASSERT_NO_FATAL_FAILURE(Load("ca.pem"));
    // Set after Load(), because the property belongs to the context made there. The deadline is
    // shortened for this case alone.
    ASSERT_NE(setPropertyEx_("StandinRequestDeadline", "2000", context_), 0);
    EXPECT_EQ(Update("tdw/", TDW_ACTION_UPDATE_PATTERN, 1795, Environment("SKV_STANDIN_TRICKLER")),
              ZVU_NETWORK_ERROR);
    // The interrupted update leaves the installed pattern alone and no partial download in the
    // cache.
    EXPECT_EQ(Files(patterns_), std::vector<std::string>{"qrvpat.1795"});
    EXPECT_TRUE(Files(top_.path() / "cache").empty());
}

// One refused update: base is appended to the server's address, caFile is the fixture file that
// Load() installs as the CA file, and code is the exact result expected.
struct RefusedUpdate {
    const char* what;
    const char* base;
    const char* caFile;
    uint32_t code;
};

// GoogleTest finds this overload through the argument's type, so it has to stay in the namespace
// of the struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const RefusedUpdate& c, std::ostream* out) {
    *out << c.what;
}

// Combines the deployment above with one row of the table, so each case starts from a fresh folder
// and a newly loaded library.
class TidewellRefusals : public TidewellStandin, public ::testing::WithParamInterface<RefusedUpdate> {};

TEST_P(TidewellRefusals, InstallNothingAndLeaveNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(Load(GetParam().caFile));
    // Read before the update, so that a pattern overwritten under its old name is noticed too; the
    // list of files alone would not show it.
    const std::string before = ReadFile(patterns_ / "qrvpat.1795");
    EXPECT_EQ(Update(GetParam().base, TDW_ACTION_UPDATE_PATTERN, 1795), GetParam().code);
    EXPECT_EQ(Files(patterns_), std::vector<std::string>{"qrvpat.1795"});
    EXPECT_EQ(ReadFile(patterns_ / "qrvpat.1795"), before);
    EXPECT_TRUE(Files(top_.path() / "cache").empty());
    // top_ is the parent of the pattern, cache and storage folders, so a name that climbs one
    // level out of any of them would end up here.
    EXPECT_FALSE(fs::exists(top_.path() / "evil"));
}

// Content that breaks its manifest's promise gives 11, and a manifest refused as such gives 9. The
// last two rows use the same service as the successful update, so only the CA file can be the
// reason for their network error.
INSTANTIATE_TEST_SUITE_P(
    Win32, TidewellRefusals,
    ::testing::Values(
        RefusedUpdate{"a file not matching its hash", "hostile/hash/", "ca.pem", 11},
        RefusedUpdate{"a file longer than its manifest says", "hostile/long/", "ca.pem", 11},
        RefusedUpdate{"a manifest over 1 MiB", "hostile/big/", "ca.pem", 9},
        RefusedUpdate{"a name climbing out", "hostile/climb/", "ca.pem", 9},
        // The sound service, but its certificate is not from the deployment's authority.
        RefusedUpdate{"a server of another authority", "tdw/", "foreign-ca.pem", ZVU_NETWORK_ERROR},
        // A CA file without a certificate trusts nobody (not the system's roots either).
        RefusedUpdate{"a CA file without certificates", "tdw/", "server.csr", ZVU_NETWORK_ERROR}));

// ---- The maker's signature on an engine ----

// Engine files as codesig/make-signed-files.sh signed them; its root is trusted (on Windows in the
// machine's Root store, under Wine in the host's CA bundle that standin_server.sh --trust extends).
struct EngineFile {
    const char* what;
    // Name of the source file in the folder of signed files. Whatever its extension, it is
    // published as engine.dll.
    const char* file;
    // ZVU_OK also selects the branch of the test that expects the engine to be installed.
    uint32_t code;
};

void PrintTo(const EngineFile& c, std::ostream* out) {
    *out << c.what;
}

// Takes only the deployment and the loaded library from the fixture; the test fills in the record
// itself, because Update() describes a pattern.
class TidewellEngines : public TidewellStandin, public ::testing::WithParamInterface<EngineFile> {};

TEST_P(TidewellEngines, InstallOnlyAnEngineTheMakerSigned) {
    // Each case publishes an engine component of its own, with a file no component owns: the server
    // remembers a file's hash by its size and time, which the signed file and its changed copy share.
    static uint32_t nextType = 0x2000f000;
    // The type also names the published folder: the first case uses 2000f000, the next 2000f001.
    const uint32_t type = nextType++;
    // Eight hexadecimal digits and the terminator.
    char typeText[9];
    std::snprintf(typeText, sizeof typeText, "%08x", type);
    const fs::path published = Data() / "served/tdw" / typeText;
    const std::string engine = ReadFile(fs::path(SKV_CODESIG_DIR) / GetParam().file);
    ASSERT_FALSE(engine.empty());
    // Newer than the origin 6.0.0 given below, so an update is due in every case and only the
    // signature decides whether it is installed.
    WriteFile(published / "version", "6.1.0\n");
    WriteFile(published / "files/engine.dll", engine);
    ASSERT_NO_FATAL_FAILURE(Load("ca.pem"));

    const fs::path modules = top_.path() / "modules";
    fs::create_directories(modules);
    const std::string folder = modules.string();
    // The pointer refers to the local string above, which lives until the update has returned.
    destination_.folder = folder.c_str();
    record_ = TDWComponentRecord{};
    record_.klass = TDW_CLASS_ENGINE;
    record_.type = type;
    record_.action = TDW_ACTION_UPDATE_ENGINE;
    record_.destination = &destination_;
    record_.origin = TDWVersion{6, 0, 0};
    url_ = Server() + "tdw/";
    options_.serverUrl = url_.c_str();
    // Engines have a destination of their own in the options, apart from the one for patterns that
    // Update() sets.
    options_.engineDestination = destination_;
    EXPECT_EQ(update_(&record_, 1, &options_, 0, nullptr, nullptr, context_), GetParam().code);
    if (GetParam().code == ZVU_OK) {
        EXPECT_EQ(Files(modules), std::vector<std::string>{"engine.dll"});
        // Compared inside EXPECT_TRUE so that a difference does not print two whole binaries.
        EXPECT_TRUE(ReadFile(modules / "engine.dll") == engine);
        // The 1 of the published 6.1.0.
        EXPECT_EQ(record_.result.minor, 1u);
    } else {
        // The folder was empty before the call, so any file here, even a partial one, would come
        // from the refused engine.
        EXPECT_TRUE(Files(modules).empty());
    }
    EXPECT_TRUE(Files(top_.path() / "cache").empty());
}

// A refused engine is the call's failure 11, as for a file that does not match its manifest.
INSTANTIATE_TEST_SUITE_P(
    Win32, TidewellEngines,
    ::testing::Values(
        EngineFile{"signed by the maker", "signed.dll", ZVU_OK}, EngineFile{"unsigned", "unsigned.dll", 11},
        EngineFile{"one byte of the signed code changed", "tampered.exe", 11},
        EngineFile{"signed by another signer under the trusted root", "foreign.dll", 11},
        EngineFile{"signed by a name holding the maker's name, a NUL and more", "nulname.exe", 11},
        // Wine's trust provider accepts the rest; the library's own chain check refuses them.
        EngineFile{"signed in the maker's name under a root nobody trusts", "untrusted.exe", 11},
        EngineFile{"signed in the maker's name for server authentication only", "noeku.exe", 11},
        EngineFile{"signed in the maker's name by a certificate naming no usage", "nousage.exe", 11},
        EngineFile{"signed in the maker's name by an expired certificate", "expired.exe", 11}));

// ---- The filter library against the filter service ----

constexpr nimbra::Result kFailed = 0x20000001;

// Copies text into a fixed field of a contract record. The comparison is strict to leave room for
// the terminator: a field of 260 units takes at most 259. A failed assertion leaves only this
// helper, so a caller that must stop has to check for it.
void CopyText(char16_t* to, size_t capacity, const std::u16string& text) {
    ASSERT_LT(text.size(), capacity);
    std::copy(text.begin(), text.end(), to);
    to[text.size()] = u'\0';
}

// Prepares a scratch folder with an installed pattern and makes it the current folder. A test
// calls Load() first, then Query(), which also stores the server's address for a following
// Update().
class NimbraStandin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Server().empty()) << "run through tests/win32/standin_server.sh";
        fs::create_directories(patterns_);
        // Recognisable old content and version 3, so a test can tell a kept pattern from a
        // replaced one.
        WriteFile(patterns_ / "nimbra.ptn", "old pattern");
        WriteFile(patterns_ / "nimbra.ver", "3\n");
    }
    void TearDown() override {
        // Runs before lib_ is unloaded, and only if Load() got as far as resolving the function.
        if (deinitialize_) deinitialize_();
    }
    // The deployment's CA file is "curl-ca-bundle.crt" in the current folder.
    void Load(const char* caFile) {
        fs::copy_file(Data() / caFile, top_.path() / "curl-ca-bundle.crt");
        ASSERT_TRUE(lib_.Load(Built("NimbraHdler.dll")));
        auto initialize = lib_.Get<nimbra::NimbraHandlerInitializeFn>("NimbraHandlerInitialize");
        deinitialize_ = lib_.Get<nimbra::NimbraHandlerDeinitializeFn>("NimbraHandlerDeinitialize");
        query_ = lib_.Get<nimbra::NimbraQueryRemoteServerPtnInfoFn>("NimbraQueryRemoteServerPtnInfo");
        update_ =
            lib_.Get<nimbra::NimbraTryUpdateSmartFilterComponentsFn>("NimbraTryUpdateSmartFilterComponents");
        ASSERT_TRUE(initialize && deinitialize_ && query_ && update_);
        // Starts zeroed, so the fields not set here are zero, and carries its own size for the
        // library.
        nimbra::InitRecord init{};
        init.size = sizeof init;
        init.queryTimeout = 10000;
        ASSERT_NO_FATAL_FAILURE(CopyText(init.patternFolder, 260, patterns_.u16string()));
        ASSERT_EQ(initialize(&init), nimbra::kOk);
    }
    nimbra::Result Query(const std::string& base, nimbra::PatternInfo& info) {
        std::string url = Server() + base;
        // Widens the address one byte at a time, which is right for ASCII only. The record stays
        // in server_ because Update() passes the same one.
        CopyText(server_.server, 1024, std::u16string(url.begin(), url.end()));
        return query_(&server_, nullptr, nullptr, &info);
    }
    // Asks for the given version from the server of the last Query(), so that call has to come
    // first. The library's detail number is dropped; the tests go by the result alone.
    nimbra::Result Update(uint32_t version) {
        uint32_t detail = 0;
        return update_(version, &server_, nullptr, 0, nullptr, nullptr, &detail);
    }

    TempDir top_;
    // Declared after top_, whose path it needs, and therefore destroyed before it. Windows does
    // not remove a folder that is still a process's current folder.
    skvtest::ScopedCurrentDirectory current_{top_.path()};
    fs::path patterns_ = top_.path() / "pattern";
    LoadedLibrary lib_;
    nimbra::NimbraHandlerDeinitializeFn deinitialize_ = nullptr;
    nimbra::NimbraQueryRemoteServerPtnInfoFn query_ = nullptr;
    nimbra::NimbraTryUpdateSmartFilterComponentsFn update_ = nullptr;
    nimbra::ServerRecord server_{};
};

TEST_F(NimbraStandin, AnUpdateInstallsTheServicesPatternAndRecordsItsVersion) {
    ASSERT_NO_FATAL_FAILURE(Load("ca.pem"));
    nimbra::PatternInfo info{};
    ASSERT_EQ(Query("nimbra/", info), nimbra::kOk) << "detail " << info.errorCode;
    const std::string served = ReadFile(Data() / "served/nimbra/filter.ptn");
    EXPECT_EQ(info.version, 7u);
    // The record holds the size as a double, hence the cast.
    EXPECT_EQ(info.size, static_cast<double>(served.size()));
    ASSERT_EQ(Update(7), nimbra::kOk);
    EXPECT_EQ(ReadFile(patterns_ / "nimbra.ptn"), served);
    // The version file moves from 3 to 7 together with the pattern, and the list below shows that
    // no temporary file remains.
    EXPECT_EQ(ReadFile(patterns_ / "nimbra.ver"), "7\n");
    EXPECT_EQ(Files(patterns_), (std::vector<std::string>{"nimbra.ptn", "nimbra.ver"}));
}

// One refused update of the filter pattern. The refusal comes either from the query or, if
// updateVersion is not 0, from the update that follows it.
struct RefusedFilter {
    const char* what;
    const char* base;
    const char* caFile;
    // nimbra::kOk here means that the query is expected to pass and the update to be refused.
    nimbra::Result query;
    uint32_t updateVersion;  // 0: the query's refusal is the case
};

// Shows the description of a failing case instead of the bytes of its row.
void PrintTo(const RefusedFilter& c, std::ostream* out) {
    *out << c.what;
}

class NimbraRefusals : public NimbraStandin, public ::testing::WithParamInterface<RefusedFilter> {};

// Whichever step refuses, the old pattern and version 3 must both survive: a new version number
// beside the old pattern would make the deployment look up to date.
TEST_P(NimbraRefusals, KeepTheInstalledPatternAndItsVersion) {
    ASSERT_NO_FATAL_FAILURE(Load(GetParam().caFile));
    nimbra::PatternInfo info{};
    EXPECT_EQ(Query(GetParam().base, info), GetParam().query) << "detail " << info.errorCode;
    if (GetParam().updateVersion) {
        EXPECT_EQ(Update(GetParam().updateVersion), kFailed);
    }
    EXPECT_EQ(ReadFile(patterns_ / "nimbra.ptn"), "old pattern");
    EXPECT_EQ(ReadFile(patterns_ / "nimbra.ver"), "3\n");
    EXPECT_EQ(Files(patterns_), (std::vector<std::string>{"nimbra.ptn", "nimbra.ver"}));
}

// Only the short pattern gets past the query: its announcement is accepted, and Update(8) then
// fails on the file itself. The announced version 4294967295 is the largest number that 32 bits
// can hold.
INSTANTIATE_TEST_SUITE_P(
    Win32, NimbraRefusals,
    ::testing::Values(RefusedFilter{"64 KiB of garbage", "hostile/nimbra-garbage/", "ca.pem", kFailed, 0},
                      RefusedFilter{"version 4294967295", "hostile/nimbra-version/", "ca.pem", kFailed, 0},
                      RefusedFilter{"a pattern shorter than announced", "hostile/nimbra-short/", "ca.pem",
                                    nimbra::kOk, 8},
                      // The sound service, but its certificate is not from the deployment's authority.
                      RefusedFilter{"a server of another authority", "nimbra/", "foreign-ca.pem",
                                    nimbra::kNetworkError, 0}));

}  // namespace
