// The update-library stand-in's own edges, called through the loader as the manager calls it:
// what a manifest may name, which engines carry the maker's signature, what a mismatching file
// leaves behind, how the service's answers map to codes, the events and the cancel, the proxy, and
// the version helpers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TidewellLoader/TidewellLoader.h"
#include "support/ComponentWorld.h"
#include "support/LocalServers.h"
#include "support/ProcessRunner.h"
#include "support/SmallDisk.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace skvtest;

namespace {

constexpr uint32_t kType = 4;
// The type appears in the path as eight hexadecimal digits, so this constant and kType must change
// together. The engine type 0x20000100 is served under "/tdw/20000100/" in the same way.
const char* const kManifestPath = "/tdw/00000004/manifest";

// Hash and size are computed from the bytes passed in, so the result is sound for exactly those
// bytes. A server that sends anything else for the name creates a mismatch, which several tests
// below rely on.
std::string Manifest(const std::string& version,
                     const std::vector<std::pair<std::string, std::string>>& files) {
    std::string text = "skv-tdw-manifest 1\nversion " + version + "\n";
    for (const auto& [name, bytes] : files)
        text += "file " + Sha256Hex(bytes) + " " + std::to_string(bytes.size()) + " " + name + "\n";
    return text;
}

// The library loaded from the world, one context with its folders, one pattern record.
class Standin : public ::testing::Test {
protected:
    // The order matters: the context comes out of the loaded library, and the two folder
    // properties are set on that context. A failed assertion here skips the test body, but
    // TearDown still runs.
    void SetUp() override {
        ASSERT_EQ(LoadTidewellLibrary(world_.library().c_str()), TDW_LOAD_OK);
        context_ = TidewellLoader::ZvuCreateContext(nullptr);
        fs::create_directories(cache_);
        fs::create_directories(world_.base() / "storage");
        ASSERT_NE(TidewellLoader::ZvuSetPropertyEx("CachePath", cache_.c_str(), context_), 0);
        ASSERT_NE(
            TidewellLoader::ZvuSetPropertyEx("StoragePath", (world_.base() / "storage").c_str(), context_),
            0);
        // Only the pointer is stored, so patternFolder_ must stay unchanged for as long as the
        // destination is in use. Copies of record_ point to this same destination_.
        destination_.folder = patternFolder_.c_str();
        record_.klass = TDW_CLASS_PATTERN;
        record_.type = kType;
        record_.destination = &destination_;
        // The installed version the library compares with. Most tests publish 1796, which is newer
        // and therefore due.
        record_.origin = TDWVersion{1795, 0, 0};
    }
    // The context is released first because that call goes into the library, which the next line
    // may unload. The count must end at exactly zero, so a test that loads once more has to
    // release once more.
    void TearDown() override {
        TidewellLoader::ZvuReleaseContext(context_);
        ReleaseTidewellLibrary();
        EXPECT_EQ(TidewellReferenceCount(), 0);
    }
    // Runs one call with the single record_. The code is returned, while the version found is left
    // in record_.result for the test to read. Tests that need two records call ZvuUpdateEx
    // themselves.
    uint32_t Call(const std::string& url, uint32_t action, TDWProgressCallback callback = nullptr,
                  void* callbackContext = nullptr) {
        // The options keep a raw pointer, so the address is stored in a member that outlives the
        // argument, which is often a temporary string.
        serverUrl_ = url;
        options_.serverUrl = serverUrl_.c_str();
        options_.patternDestination = destination_;
        record_.action = action;
        return TidewellLoader::ZvuUpdateEx(&record_, 1, &options_, 0, callback, callbackContext, context_);
    }
    // Lists paths relative to the folder, sorted because directory iteration has no fixed order.
    // Folders are left out, so an empty one that was left behind does not show in the list.
    std::vector<std::string> Files(const fs::path& folder) {
        std::vector<std::string> names;
        for (auto& entry : fs::recursive_directory_iterator(folder))
            if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), folder).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay ahead of cache_ and patternFolder_: members are initialised in the order of
    // declaration, and both of those ask world_ for their paths.
    ComponentWorld world_;
    fs::path cache_ = world_.base() / "cache";
    std::string patternFolder_ = world_.patterns().string();
    void* context_ = nullptr;
    TDWDestination destination_{};
    TDWComponentRecord record_{};
    TDWUpdateOptions options_{};
    std::string serverUrl_;
};

struct ManifestCase {
    const char* what;
    // A std::string, not a C string, because one row holds a zero byte that would otherwise end
    // the text.
    std::string manifest;
};

void PrintTo(const ManifestCase& c, std::ostream* out) {
    *out << c.what;
}

class RefusedManifests : public Standin, public ::testing::WithParamInterface<ManifestCase> {};

// Each row differs from a sound manifest in what it declares, and the file route would deliver any
// name. If the manifest's own checks let a row through, its file could really be fetched and would
// show up in one of the checks below.
TEST_P(RefusedManifests, InstallNothingAndWriteNothingOutsideTheCache) {
    world_.WritePattern("qrvpat.1795", 1795);
    const std::string before = ReadFile(world_.patterns() / "qrvpat.1795");
    std::string manifest = GetParam().manifest;
    // The rows are written without knowledge of the test's temporary folder, so "@TOP@", five
    // characters long, marks its place and is filled in here. "@TOP@/evil" becomes an absolute
    // path that the process could write to.
    for (size_t at; (at = manifest.find("@TOP@")) != std::string::npos;)
        manifest.replace(at, 5, world_.top().string());
    LocalHttpsServer server([&](httplib::SSLServer& s) {
        s.Get(kManifestPath, [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest, "text/plain");
        });
        s.Get(R"(/tdw/00000004/files/(.*))", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("payload", "application/octet-stream");
        });
    });
    // Taken once everything is set up, so any file added below the world's top folder during the
    // call makes the later comparison fail, wherever it lands.
    const std::vector<std::string> everything = Files(world_.top());
    EXPECT_EQ(Call(server.Url("/tdw/"), TDW_ACTION_UPDATE_PATTERN), 9u) << GetParam().what;
    EXPECT_EQ(Files(world_.patterns()), std::vector<std::string>{"qrvpat.1795"});
    EXPECT_EQ(ReadFile(world_.patterns() / "qrvpat.1795"), before);
    EXPECT_TRUE(Files(cache_).empty());
    EXPECT_FALSE(fs::exists(world_.top() / "evil"));
    EXPECT_EQ(Files(world_.top()), everything) << "nothing written anywhere";
    // Needs a check of its own, since Files skips folders: a "sub" created for "sub/evil" and then
    // left empty would not appear in any list above.
    EXPECT_FALSE(fs::exists(world_.patterns() / "sub"));
}

const std::string kSum = Sha256Hex("payload");

// The defaults describe the served body "payload" correctly, with its hash and its 7 bytes, so a
// row built with them is wrong only in the name or size it passes.
std::string FileLine(const std::string& name, const std::string& size = "7") {
    return "file " + kSum + " " + size + " " + name + "\n";
}

// The names are numbered and so all different, which keeps the repeated-name rule out of it: only
// the count can be the reason to refuse.
std::string ManyFiles(size_t count) {
    std::string text = "skv-tdw-manifest 1\nversion 1796\n";
    for (size_t k = 0; k < count; ++k) text += FileLine("qrvpat." + std::to_string(k));
    return text;
}

// Sizes are worked out at the edge: "qrvpat." has 7 characters and 194 more make 201, and 257
// files are one too many. The two large files announce 2,400,000,000 bytes together. The explicit
// length 10 of the garbage row keeps its leading zero byte, at which a plain C string would end.
INSTANTIATE_TEST_SUITE_P(
    Tidewell, RefusedManifests,
    ::testing::Values(
        ManifestCase{"a name climbing out",
                     "skv-tdw-manifest 1\nversion 1796\nfile " + kSum + " 7 ../evil\n"},
        ManifestCase{"a name with a slash",
                     "skv-tdw-manifest 1\nversion 1796\nfile " + kSum + " 7 sub/evil\n"},
        ManifestCase{"a name with a backslash",
                     "skv-tdw-manifest 1\nversion 1796\nfile " + kSum + " 7 ..\\evil\n"},
        ManifestCase{"a name holding ..", "skv-tdw-manifest 1\nversion 1796\nfile " + kSum + " 7 a..b\n"},
        ManifestCase{"a hidden name", "skv-tdw-manifest 1\nversion 1796\nfile " + kSum + " 7 .qrvpat.1796\n"},
        ManifestCase{"an empty name", "skv-tdw-manifest 1\nversion 1796\nfile " + kSum + " 7 \n"},
        ManifestCase{"a name twice",
                     "skv-tdw-manifest 1\nversion 1796\nfile " + kSum + " 7 a\nfile " + kSum + " 7 a\n"},
        ManifestCase{"a hash that is not hex",
                     "skv-tdw-manifest 1\nversion 1796\nfile " + std::string(64, 'g') + " 7 qrvpat.1796\n"},
        ManifestCase{"a size that is not a number",
                     "skv-tdw-manifest 1\nversion 1796\nfile " + kSum + " -7 qrvpat.1796\n"},
        ManifestCase{"no header", "version 1796\nfile " + kSum + " 7 qrvpat.1796\n"},
        ManifestCase{"no version", "skv-tdw-manifest 1\nfile " + kSum + " 7 qrvpat.1796\n"},
        ManifestCase{"version zero", "skv-tdw-manifest 1\nversion 0\nfile " + kSum + " 7 qrvpat.1796\n"},
        ManifestCase{"no files", "skv-tdw-manifest 1\nversion 1796\n"},
        ManifestCase{"garbage", std::string("\x00\xff\x13garbage", 10)},
        ManifestCase{"an absolute name", "skv-tdw-manifest 1\nversion 1796\n" + FileLine("@TOP@/evil")},
        ManifestCase{"a control character",
                     "skv-tdw-manifest 1\nversion 1796\n" + FileLine("qrvpat\x1b.1796")},
        ManifestCase{"a tab", "skv-tdw-manifest 1\nversion 1796\n" + FileLine("qrvpat\t1796")},
        ManifestCase{"a name of 201 characters",
                     "skv-tdw-manifest 1\nversion 1796\n" + FileLine("qrvpat." + std::string(194, 'n'))},
        ManifestCase{"a name twice in other case",
                     "skv-tdw-manifest 1\nversion 1796\n" + FileLine("qrvpat.a") + FileLine("QRVPAT.A")},
        ManifestCase{"12,000 files", ManyFiles(12'000)}, ManifestCase{"257 files", ManyFiles(257)},
        ManifestCase{"the engine's library", "skv-tdw-manifest 1\nversion 1796\n" + FileLine("Quarra64.dll")},
        ManifestCase{"the engine's library in other case",
                     "skv-tdw-manifest 1\nversion 1796\n" + FileLine("QUARRA64.DLL")},
        ManifestCase{"another pattern set's file",
                     "skv-tdw-manifest 1\nversion 1796\n" + FileLine("nimoth.1796")},
        ManifestCase{"the update library itself",
                     "skv-tdw-manifest 1\nversion 1796\n" + FileLine("RuRoruve64.dll")},
        ManifestCase{"more than the cache may take", "skv-tdw-manifest 1\nversion 1796\n" +
                                                         FileLine("qrvpat.a", "1200000000") +
                                                         FileLine("qrvpat.b", "1200000000")}));

// An engine's files are code the launcher loads: each must carry the maker's signature. Every
// engine below matches its manifest's hash and size, so only its signature tells the rows apart;
// the same call updates a sound pattern set first, which a refused engine keeps out as well.
enum class EngineSigning {
    kUnsigned,
    kForeignSigner,
    // The signature stays in place but covers other bytes than the file now holds.
    kChangedAfterSigning,
    // The name is right, the chain is not, so a comparison of names alone would accept it.
    kMakerUnderUntrustedRoot,
    kMakerWithoutCodeSigning,
    kMakerWithoutDigitalSignatureUsage,
    kMakerExpired,
    kMakerNameInOtherCase,
    // A name that contains the maker's and goes on after it; a search for part of the name would
    // accept it.
    kNameHoldingTheMakers,
    kTrailerAroundGarbage,
    kMaker,
    // The signature that counts is not the first one, so looking only at the first signer would
    // refuse this engine.
    kForeignThenMaker,  // the maker's as a secondary signature
};

struct EngineCase {
    const char* what;
    EngineSigning signing;
    uint32_t code;
};

void PrintTo(const EngineCase& c, std::ostream* out) {
    *out << c.what;
}

constexpr uint32_t kQuarraEngine = 0x20000100;

// "Quarra64.dll" of version 6.1.1203 signed as the row says; empty when it cannot be made.
std::string EngineBytes(const fs::path& engine, EngineSigning signing) {
    // Every row starts from the built engine with its version text replaced. An empty result tells
    // the test that the preparation failed, and the test asserts on that.
    if (!CopyEngineWithVersion(BuiltProgram("Quarra64.dll"), engine, kQuarraMarker, "6.1.1203")) return {};
    TestPki& pki = TestPki::Get();
    const std::string path = engine.string();
    bool ok = true;
    switch (signing) {
        case EngineSigning::kUnsigned:
            break;
        case EngineSigning::kForeignSigner:
            ok = TestPki::Sign(path, pki.Issue("Other Vendor Ltd."));
            break;
        case EngineSigning::kChangedAfterSigning: {
            // Signing comes first and the change second; the other way round the signature would
            // cover the changed bytes and be valid.
            ok = TestPki::Sign(path, pki.Maker());
            std::string bytes = ReadFile(engine);
            const std::string version = std::string(kQuarraMarker) + "6.1.1203";
            size_t at = bytes.find(version);
            if (!ok || at == std::string::npos) return {};
            // Turns "6.1.1203" into "6.1.1209" by replacing the last character. The length stays
            // the same and the manifest is computed from the changed bytes later, so hash and size
            // match and only the signature can give the change away.
            bytes[at + version.size() - 1] = '9';
            WriteFile(engine, bytes);
            break;
        }
        case EngineSigning::kMakerUnderUntrustedRoot:
            ok = TestPki::Sign(path, pki.MakerUntrusted());
            break;
        case EngineSigning::kMakerWithoutCodeSigning:
            ok = TestPki::Sign(path, pki.MakerWithoutCodeSigning());
            break;
        case EngineSigning::kMakerWithoutDigitalSignatureUsage:
            ok = TestPki::Sign(path, pki.Issue("Zorvik Labs, Inc.", CertUsage::CodeSigningWithoutSignature));
            break;
        case EngineSigning::kMakerExpired:
            ok = TestPki::Sign(path, pki.Issue("Zorvik Labs, Inc.", CertUsage::CodeSigningExpired));
            break;
        case EngineSigning::kMakerNameInOtherCase:
            ok = TestPki::Sign(path, pki.MakerLowerCase());
            break;
        case EngineSigning::kNameHoldingTheMakers:
            ok = TestPki::Sign(path, pki.MakerEurope());
            break;
        case EngineSigning::kTrailerAroundGarbage: {
            // Builds the trailer of a signed Linux module: signature bytes, a 12-byte header and
            // the closing marker text. The header's last byte says 64, the number of filler bytes
            // put before it, so the trailer is consistent and only its content is no signature.
            std::string header(12, '\0');
            header[2] = 2;
            header[11] = 64;
            WriteFile(engine,
                      ReadFile(engine) + std::string(64, '\x30') + header + "~Module signature appended~\n");
            break;
        }
        case EngineSigning::kMaker:
            ok = TestPki::Sign(path, pki.Maker());
            break;
        case EngineSigning::kForeignThenMaker:
            // The order is needed: AddSigner adds to the signature that Sign has made. When
            // signing fails, the second step is skipped and the result is empty.
            ok = TestPki::Sign(path, pki.Issue("Other Vendor Ltd.")) && TestPki::AddSigner(path, pki.Maker());
            break;
    }
    // Read back from the disk because signing changes the file; the manifest must describe the
    // signed bytes, not the ones copied at the start.
    return ok ? ReadFile(engine) : std::string();
}

class EngineLibraries : public Standin, public ::testing::WithParamInterface<EngineCase> {};

// One call carries two records, a pattern set and an engine. The pattern set is sound in every
// row, so a refused engine shows whether the call is installed as a whole or in parts.
TEST_P(EngineLibraries, AreInstalledOnlyWithTheMakersSignature) {
    const EngineCase& c = GetParam();
    ASSERT_TRUE(world_.InstallEngines("6.0.1195"));
    world_.WritePattern("qrvpat.1795", 1795);
    const std::string installed = ReadFile(world_.modules() / "Quarra64.dll");
    // Built in a folder of its own below the top folder, away from the installed engine. It exists
    // before the snapshot is taken, so it does not count as a file the call wrote.
    const std::string engine = EngineBytes(world_.top() / "new" / "Quarra64.dll", c.signing);
    ASSERT_FALSE(engine.empty());
    const std::string pattern = PatternBytes(1796);
    LocalHttpsServer server([&](httplib::SSLServer& s) {
        s.Get(kManifestPath, [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(Manifest("1796", {{"qrvpat.1796", pattern}}), "text/plain");
        });
        s.Get("/tdw/00000004/files/qrvpat.1796", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(pattern, "application/octet-stream");
        });
        s.Get("/tdw/20000100/manifest", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(Manifest("6.1.1203", {{"Quarra64.dll", engine}}), "text/plain");
        });
        s.Get("/tdw/20000100/files/Quarra64.dll", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(engine, "application/octet-stream");
        });
    });
    const std::string modules = world_.modules().string();
    TDWDestination engineDestination{modules.c_str(), {}};
    // The first record is a copy of the fixture's, with its pattern destination and origin 1795;
    // the second starts out zeroed and is filled in for the engine.
    TDWComponentRecord records[2] = {record_, {}};
    records[0].action = TDW_ACTION_UPDATE_PATTERN;
    records[1].klass = TDW_CLASS_ENGINE;
    records[1].type = kQuarraEngine;
    records[1].action = TDW_ACTION_UPDATE_ENGINE;
    records[1].destination = &engineDestination;
    // Matches the engine installed above. The service offers 6.1.1203, so the engine is due and
    // the call cannot pass over it as up to date.
    records[1].origin = TDWVersion{6, 0, 1195};
    serverUrl_ = server.Url("/tdw/");
    options_.serverUrl = serverUrl_.c_str();
    options_.engineDestination = engineDestination;
    options_.patternDestination = destination_;
    const std::vector<std::string> everything = Files(world_.top());

    EXPECT_EQ(TidewellLoader::ZvuUpdateEx(records, 2, &options_, 0, nullptr, nullptr, context_), c.code)
        << c.what;
    if (c.code == ZVU_OK) {
        // Compared with == inside EXPECT_TRUE, so a mismatch does not print two whole libraries
        // into the test output.
        EXPECT_TRUE(ReadFile(world_.modules() / "Quarra64.dll") == engine) << "the new engine installed";
        EXPECT_EQ(ReadFile(world_.patterns() / "qrvpat.1796"), pattern);
        // The minor field is where the versions differ: 0 in the installed 6.0.1195 and 1 in the
        // new 6.1.1203.
        EXPECT_EQ(records[1].result.minor, 1u);
    } else {
        // The list covers the pattern folder too, so the new pattern file, although sound, must
        // not be there. The installed engine keeps its name in any case, which is why its bytes
        // are compared separately.
        EXPECT_EQ(Files(world_.top()), everything)
            << "nothing of the call installed, nothing left in the cache";
        EXPECT_TRUE(ReadFile(world_.modules() / "Quarra64.dll") == installed) << "the old engine kept";
    }
    EXPECT_TRUE(Files(cache_).empty());
    // The context keeps its connection open, which would hold the server's stop for its keep-alive time.
    TidewellLoader::ZvuReleaseContext(context_);
    // TearDown releases context_ again, so it is set to null here to keep the same context from
    // being released twice.
    context_ = nullptr;
}

// All refusals share the code 11, which also answers a file that does not match its hash, so the
// code does not tell which part of the signature was wrong. Only the last two rows install.
INSTANTIATE_TEST_SUITE_P(
    Tidewell, EngineLibraries,
    ::testing::Values(
        EngineCase{"an unsigned engine", EngineSigning::kUnsigned, 11u},
        EngineCase{"an engine signed by another signer", EngineSigning::kForeignSigner, 11u},
        EngineCase{"an engine changed after the maker signed it", EngineSigning::kChangedAfterSigning, 11u},
        EngineCase{"the maker's name under a root nobody trusts", EngineSigning::kMakerUnderUntrustedRoot,
                   11u},
        EngineCase{"the maker's name on a certificate not for code", EngineSigning::kMakerWithoutCodeSigning,
                   11u},
        EngineCase{"the maker's name on a certificate without digital signatures",
                   EngineSigning::kMakerWithoutDigitalSignatureUsage, 11u},
        EngineCase{"the maker's expired certificate", EngineSigning::kMakerExpired, 11u},
        EngineCase{"the maker's name in other case", EngineSigning::kMakerNameInOtherCase, 11u},
        EngineCase{"a name that only holds the maker's", EngineSigning::kNameHoldingTheMakers, 11u},
        EngineCase{"a signature trailer around garbage", EngineSigning::kTrailerAroundGarbage, 11u},
        EngineCase{"an engine the maker signed", EngineSigning::kMaker, ZVU_OK},
        EngineCase{"the maker's signature after another signer's", EngineSigning::kForeignThenMaker,
                   ZVU_OK}));

// The boundaries of the limits above are sound manifests.
TEST_F(Standin, ANameOf200CharactersAnd256FilesAreInstalled) {
    std::map<std::string, std::string> files;
    // "qrvpat." and 193 more characters make 200. With the 255 numbered files below, the manifest
    // reaches 256 entries, so one call stands on both limits at once.
    files["qrvpat." + std::string(193, 'n')] = "long name";
    for (int k = 0; k < 255; ++k) files["qrvpat." + std::to_string(k)] = std::to_string(k);
    world_.Publish(kType, "1796", files);
    std::string url = world_.StartService();
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(Call(url, TDW_ACTION_UPDATE_PATTERN), ZVU_OK);
    EXPECT_EQ(Files(world_.patterns()).size(), 256u);
    EXPECT_EQ(ReadFile(world_.patterns() / ("qrvpat." + std::string(193, 'n'))), "long name");
}

TEST_F(Standin, AFileNotMatchingItsHashInstallsNothingOfTheWholeCall) {
    world_.WritePattern("qrvpat.1795", 1795);
    const std::string good = PatternBytes(1796), bad = "tampered";
    LocalHttpsServer server([&](httplib::SSLServer& s) {
        s.Get(kManifestPath, [&](const httplib::Request&, httplib::Response& res) {
            // Lists the sound file first, so its bytes can already be in the cache when the second
            // one turns out wrong.
            res.set_content(Manifest("1796", {{"qrvpat.1796", good}, {"extra.dat", "expected"}}),
                            "text/plain");
        });
        s.Get("/tdw/00000004/files/qrvpat.1796", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(good, "application/x");
        });
        s.Get("/tdw/00000004/files/extra.dat",  // the same size, other bytes
              [&](const httplib::Request&, httplib::Response& res) {
                  // "expectex" has the same 8 bytes in length as "expected", so the size agrees
                  // and only the hash can reveal the difference.
                  res.set_content("expectex", "application/x");
              });
    });
    // 11, not 9: the manifest itself was accepted and the refusal came from a file's content.
    EXPECT_EQ(Call(server.Url("/tdw/"), TDW_ACTION_UPDATE_PATTERN), 11u);
    EXPECT_EQ(Files(world_.patterns()), std::vector<std::string>{"qrvpat.1795"})
        << "the sound file waits too";
    EXPECT_TRUE(Files(cache_).empty()) << "nothing of the failed call stays in the cache";
}

TEST_F(Standin, AFileLongerThanItsManifestSaysIsCutOffAndRefused) {
    const std::string bytes = PatternBytes(1796);
    LocalHttpsServer server([&](httplib::SSLServer& s) {
        s.Get(kManifestPath, [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(Manifest("1796", {{"qrvpat.1796", bytes}}), "text/plain");
        });
        s.Get("/tdw/00000004/files/qrvpat.1796", [&](const httplib::Request&, httplib::Response& res) {
            // Begins with exactly the announced bytes and adds 1 MiB. A client that stopped at the
            // announced size and looked only at the hash would find it right, so the surplus
            // itself has to be noticed.
            res.set_content(bytes + std::string(1 << 20, 'x'), "application/x");
        });
    });
    EXPECT_EQ(Call(server.Url("/tdw/"), TDW_ACTION_UPDATE_PATTERN), 11u);
    // Completely empty, as this test puts no older pattern into the folder beforehand.
    EXPECT_TRUE(Files(world_.patterns()).empty());
}

// Bodies a hostile service sends: without end, or one byte at a time, each within the client's read
// time-out. The pause paces the server, not the test.
enum class Body { kEndless, kTrickled };

// A chunked answer announces no length, so the client cannot refuse it up front. The provider is
// called again and again and never marks the end; it stops when a write fails, as it does once the
// client has gone.
void ServeBody(httplib::Response& res, Body body) {
    res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
        if (body == Body::kEndless) {
            // Static, so the 64 KiB block is made once and not on every call of the provider.
            static const std::string block(64 * 1024, 'e');
            return sink.write(block.data(), block.size());
        }
        // At one byte every 20 ms the body grows by 50 bytes a second at most, and each single
        // read still succeeds. Only a limit on the whole request can end it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sink.write("t", 1);
    });
}

struct TransferCase {
    const char* what;
    std::optional<Body> manifest;  // else a sound manifest naming one file of fileSize bytes
    std::optional<Body> file;      // else "payload"
    // The size the manifest announces, whatever the file route then sends. It has no effect in
    // rows where the manifest itself never arrives.
    uint64_t fileSize;
    uint32_t code;
};

void PrintTo(const TransferCase& c, std::ostream* out) {
    *out << c.what;
}

class HostileTransfers : public Standin, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(HostileTransfers, EndWithinTheDeadlineInstallingNothing) {
    const TransferCase& c = GetParam();
    world_.WritePattern("qrvpat.1795", 1795);
    LocalHttpsServer server([&](httplib::SSLServer& s) {
        s.Get(kManifestPath, [&](const httplib::Request&, httplib::Response& res) {
            // A row without a manifest body falls through to the sound one below. That one is
            // written by hand because Manifest() would take the size from the bytes and could not
            // announce a wrong one.
            if (c.manifest) return ServeBody(res, *c.manifest);
            res.set_content("skv-tdw-manifest 1\nversion 1796\nfile " + Sha256Hex("payload") + " " +
                                std::to_string(c.fileSize) + " qrvpat.1796\n",
                            "text/plain");
        });
        s.Get("/tdw/00000004/files/qrvpat.1796", [&](const httplib::Request&, httplib::Response& res) {
            if (c.file) return ServeBody(res, *c.file);
            res.set_content("payload", "application/octet-stream");
        });
    });
    // Half a second per request, so the trickled rows end quickly. The value is passed as text,
    // like every property.
    ASSERT_NE(TidewellLoader::ZvuSetPropertyEx("StandinRequestDeadline", "500", context_), 0);
    const std::vector<std::string> everything = Files(world_.top());
    EXPECT_EQ(Call(server.Url("/tdw/"), TDW_ACTION_UPDATE_PATTERN), c.code) << c.what;
    EXPECT_EQ(Files(world_.top()), everything) << "nothing installed, nothing left in the cache";
}

// The endless bodies exceed a size and get the code of a bad manifest or a bad file; the trickled
// ones run out of time and count as network errors. The trickled file announces 30000 bytes, which
// at 20 ms each would take ten minutes. In the last row 8 bytes are announced and 7 arrive.
INSTANTIATE_TEST_SUITE_P(
    Tidewell, HostileTransfers,
    ::testing::Values(
        TransferCase{"an endless manifest", Body::kEndless, std::nullopt, 7, 9u},
        TransferCase{"a trickled manifest", Body::kTrickled, std::nullopt, 7, ZVU_NETWORK_ERROR},
        TransferCase{"an endless file", std::nullopt, Body::kEndless, 7, 11u},
        TransferCase{"a trickled file", std::nullopt, Body::kTrickled, 30000, ZVU_NETWORK_ERROR},
        TransferCase{"fewer bytes than announced", std::nullopt, std::nullopt, 8, 11u}));

// The cache takes a call only when its disk keeps 64 MiB free for everyone else once the call's files
// are in. Both disks below hold the file itself; only the margin tells them apart.
TEST_F(Standin, ACacheDiskThatTheCallWouldLeaveWithoutItsMarginIsRefusedWith13) {
    if (!CanMountSmallDisk()) GTEST_SKIP() << "needs the right to mount a tmpfs";
    world_.WritePattern("qrvpat.1795", 1795);
    // A little over 1 MiB. On the 64 MiB disk that leaves less than 64 MiB free, on the 66 MiB
    // disk nearly 65, so the two rows fall on either side of the margin.
    const std::string bytes = PatternBytes(1796, std::string(1 << 20, 'q'));
    world_.Publish(kType, "1796", {{"qrvpat.1796", bytes}});
    const std::string url = world_.StartService();
    ASSERT_FALSE(url.empty());
    const struct {
        size_t diskMiB;
        // The code of the call, followed by the names in the pattern folder; one string holds the
        // whole result because that is what comes back from the child.
        const char* outcome;
    } cases[] = {
        {64, "13 qrvpat.1795"},  // the file fits, the margin does not
        {66, "0 qrvpat.1795 qrvpat.1796"},
    };
    for (const auto& c : cases) {
        SubjectResult run = RunInChild([&](std::string& detail) {
            // Mounted over the cache folder only, so the patterns stay on the ordinary disk. The
            // shift turns MiB into bytes: 64 << 20 is 67,108,864.
            if (!MountSmallDisk(cache_, c.diskMiB << 20, detail)) return false;
            detail = std::to_string(Call(url, TDW_ACTION_UPDATE_PATTERN));
            for (const std::string& name : Files(world_.patterns())) detail += " " + name;
            // Leftovers are added to the text, so they break the comparison with the outcome
            // without a check of their own outside the child.
            if (!Files(cache_).empty()) detail += " and files left in the cache";
            return true;
        });
        ASSERT_TRUE(run.ran && run.value) << run.detail;
        EXPECT_EQ(run.detail, c.outcome) << c.diskMiB << " MiB";
        // The second row must start from the same state as the first. Installed patterns lie
        // outside the mounted disk and would otherwise remain.
        fs::remove_all(world_.patterns());
        world_.WritePattern("qrvpat.1795", 1795);
    }
}

TEST_F(Standin, TheCheckAndTheUpdateShareOneConnection) {
    const std::string bytes = PatternBytes(1796);
    std::mutex mutex;
    // One connection keeps one client port for its whole life, so the number of different ports
    // seen tells how many connections were used.
    std::set<int> clientPorts;
    int requests = 0;
    LocalHttpsServer server([&](httplib::SSLServer& s) {
        auto seen = [&](const httplib::Request& req) {
            // Handlers run on the server's threads, not on the test's, so the set and the counter
            // are changed under the lock.
            std::lock_guard<std::mutex> guard(mutex);
            clientPorts.insert(req.remote_port);
            ++requests;
        };
        // The helper is captured by copy because it is local to the set-up lambda, which has
        // returned by the time a request arrives. The data it refers to belongs to the test and
        // lives on.
        s.Get(kManifestPath, [&, seen](const httplib::Request& req, httplib::Response& res) {
            seen(req);
            res.set_content(Manifest("1796", {{"qrvpat.1796", bytes}, {"qrvpat.more", "more"}}),
                            "text/plain");
        });
        s.Get(R"(/tdw/00000004/files/(.*))", [&, seen](const httplib::Request& req, httplib::Response& res) {
            seen(req);
            res.set_content(req.matches[1] == "qrvpat.1796" ? bytes : "more", "application/x");
        });
    });
    EXPECT_EQ(Call(server.Url("/tdw/"), TDW_ACTION_CHECK_ONLY), ZVU_NOTHING_TO_UPDATE);
    EXPECT_EQ(Call(server.Url("/tdw/"), TDW_ACTION_UPDATE_PATTERN), ZVU_OK);
    // The check fetches the manifest once; the update fetches it again and then two files: 1 + 1 +
    // 2 = 4.
    EXPECT_EQ(requests, 4);
    EXPECT_EQ(clientPorts.size(), 1u) << "one connection for the check, the manifest and both files";
    EXPECT_EQ(ReadFile(world_.patterns() / "qrvpat.1796"), bytes);
}

TEST_F(Standin, TheRequestDeadlineIsAPositiveNumberOfMilliseconds) {
    // The setter answers 0 for a value it refuses. Number and text must match completely, so "12x"
    // fails, and 3600001 is one millisecond beyond the hour that is accepted below.
    for (const char* refused : {"", "0", "-5", "12x", "3600001"})
        EXPECT_EQ(TidewellLoader::ZvuSetPropertyEx("StandinRequestDeadline", refused, context_), 0)
            << refused;
    EXPECT_NE(TidewellLoader::ZvuSetPropertyEx("StandinRequestDeadline", "3600000", context_), 0);
}

struct ServiceCase {
    const char* what;
    int status;  // 0: nothing listens
    uint32_t code;
};

void PrintTo(const ServiceCase& c, std::ostream* out) {
    *out << c.what;
}

class ServiceAnswers : public Standin, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ServiceAnswers, MapToTheLibrarysCodes) {
    const ServiceCase& c = GetParam();
    LocalHttpsServer server([&](httplib::SSLServer& s) {
        s.Get(kManifestPath, [&](const httplib::Request&, httplib::Response& res) { res.status = c.status; });
    });
    // Status 0 stands for a service that is not there: the address then names a free port, and the
    // server started above is never asked.
    std::string url =
        c.status ? server.Url("/tdw/") : "https://127.0.0.1:" + std::to_string(FreePort()) + "/tdw/";
    // Filled with values no case expects, so the check below can tell a result that was written
    // from one that was left as it was.
    record_.result = TDWVersion{7, 7, 7};
    EXPECT_EQ(Call(url, TDW_ACTION_CHECK_ONLY), c.code) << c.what;
    if (c.code == ZVU_NOTHING_TO_UPDATE) {
        EXPECT_EQ(record_.result.major, 1795u) << "unpublished: result = origin";
    }
}

// Only a 404 for the manifest means that there is nothing to update. Another refusal such as 403
// counts as an invalid answer, code 9, and a 503 has a code of its own.
INSTANTIATE_TEST_SUITE_P(Tidewell, ServiceAnswers,
                         ::testing::Values(ServiceCase{"not published", 404, ZVU_NOTHING_TO_UPDATE},
                                           ServiceCase{"server error", 503, ZVU_SERVER_ERROR},
                                           ServiceCase{"unreachable", 0, ZVU_NETWORK_ERROR},
                                           ServiceCase{"forbidden", 403, 9u}));

TEST_F(Standin, AServerWhoseCertificateNamesAnotherHostIsNotTalkedTo) {
    LocalHttpsServer server([&](httplib::SSLServer& s) {
        s.Get(kManifestPath, [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(Manifest("1796", {{"qrvpat.1796", "x"}}), "text/plain");
        });
    });
    // The test certificate names 127.0.0.1 and localhost; 127.0.0.2 reaches the same server.
    std::string url = "https://127.0.0.2:" + std::to_string(server.port()) + "/tdw/";
    // The connection ends while the certificate is being verified, before any request is sent.
    // That is why the code is the one for a network failure and the server has counted nothing.
    EXPECT_EQ(Call(url, TDW_ACTION_CHECK_ONLY), ZVU_NETWORK_ERROR);
    EXPECT_EQ(server.requests(), 0);
}

struct Recorded {
    std::vector<std::pair<int32_t, int64_t>> events;
    std::thread::id thread;
    // Once false it stays false, so a single event from another thread is enough to fail the test.
    bool sameThread = true;
    // A negative value means never stop; otherwise the download is cancelled at the first progress
    // report that reaches this number of bytes.
    int64_t stopAfterBytes = -1;
};

// The context must be a Recorded whose thread was set before the call. The event is noted before
// the answer is chosen, so the report that triggers the cancel is recorded as well. Answering 0
// stops the download and 1 lets it go on.
int32_t Record(int32_t event, int64_t value, void* context) {
    auto* recorded = static_cast<Recorded*>(context);
    recorded->events.emplace_back(event, value);
    recorded->sameThread = recorded->sameThread && std::this_thread::get_id() == recorded->thread;
    return recorded->stopAfterBytes >= 0 && event == ZVU_EVENT_GET_FILE && value >= recorded->stopAfterBytes
               ? 0
               : 1;
}

TEST_F(Standin, AnUpdateReportsItsEventsOnTheCallingThreadAndInstallsWhole) {
    world_.WritePattern("qrvpat.1795", 1795);
    ComponentWorld& world = world_;
    // 600 KiB of padding makes the first file large, and "small" makes the second one tiny, so
    // both kinds pass through the same event sequence.
    world.Publish(
        kType, "1796",
        {{"qrvpat.1796", PatternBytes(1796, std::string(600 * 1024, 'q'))}, {"qrvpat.extra", "small"}});
    std::string url = world.StartService();
    ASSERT_FALSE(url.empty());
    Recorded recorded;
    recorded.thread = std::this_thread::get_id();
    EXPECT_EQ(Call(url, TDW_ACTION_CHECK_ONLY, &Record, &recorded), ZVU_NOTHING_TO_UPDATE);
    EXPECT_EQ(record_.result.major, 1796u) << "a check reports the service's version";
    EXPECT_TRUE(recorded.events.empty()) << "a check downloads nothing";

    EXPECT_EQ(Call(url, TDW_ACTION_UPDATE_PATTERN, &Record, &recorded), ZVU_OK);
    EXPECT_TRUE(recorded.sameThread);
    // Six is the least for two files: a start and at least one progress report for each, then the
    // start and the end of the installation.
    ASSERT_GE(recorded.events.size(), 6u);
    // The value is the size of the first file alone: 600 * 1024 = 614,400 bytes of padding and 48
    // more from PatternBytes give 614,448. The 5 bytes of "small" are not in it.
    EXPECT_EQ(recorded.events.front(),
              std::make_pair(ZVU_EVENT_START_GET_FILE, int64_t{600 * 1024 + 48 + 0}));
    EXPECT_EQ(recorded.events[recorded.events.size() - 2].first, ZVU_EVENT_START_UPDATE);
    EXPECT_EQ(recorded.events.back().first, ZVU_EVENT_END_UPDATE);
    // Progress counts the bytes of the current file, not of the call. Each start event therefore
    // sets the mark back to 0, and from there every report must be larger than the one before.
    int64_t last = 0;
    for (auto& [event, value] : recorded.events) {
        if (event == ZVU_EVENT_START_GET_FILE) last = 0;
        if (event == ZVU_EVENT_GET_FILE) {
            EXPECT_GT(value, last);
            last = value;
        }
    }
    EXPECT_EQ(ReadFile(world.patterns() / "qrvpat.1796"), PatternBytes(1796, std::string(600 * 1024, 'q')));
    EXPECT_EQ(ReadFile(world.patterns() / "qrvpat.extra"), "small");
    struct stat info {};
    ASSERT_EQ(::stat((world.patterns() / "qrvpat.1796").c_str(), &info), 0);
    // The mask removes the file type and keeps the permission bits together with set-user-id,
    // set-group-id and sticky, so none of those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(record_.result.major, 1796u);
    EXPECT_TRUE(Files(cache_).empty()) << "installed files leave the cache";

    recorded.events.clear();
    // Pretends that the version just installed is the one the caller has. The service still offers
    // 1796, so the same call now has nothing to fetch and sends no event.
    record_.origin = record_.result;
    EXPECT_EQ(Call(url, TDW_ACTION_UPDATE_PATTERN, &Record, &recorded), ZVU_NOTHING_TO_UPDATE);
    EXPECT_TRUE(recorded.events.empty());
}

TEST_F(Standin, AComponentListedTwiceIsInstalledOnceAndBothRecordsGetTheResult) {
    world_.Publish(kType, "1796", {{"qrvpat.1796", PatternBytes(1796)}});
    std::string url = world_.StartService();
    ASSERT_FALSE(url.empty());
    serverUrl_ = url;
    options_.serverUrl = serverUrl_.c_str();
    record_.action = TDW_ACTION_UPDATE_PATTERN;
    // Two copies of one record, both pointing to the same destination_. Call passes only a single
    // record, so the options are filled in by hand above.
    TDWComponentRecord records[2] = {record_, record_};
    EXPECT_EQ(TidewellLoader::ZvuUpdateEx(records, 2, &options_, 0, nullptr, nullptr, context_), ZVU_OK);
    EXPECT_EQ(records[0].result.major, 1796u);
    EXPECT_EQ(records[1].result.major, 1796u);
    EXPECT_EQ(Files(world_.patterns()), std::vector<std::string>{"qrvpat.1796"});
}

// The server has a route for the manifest only, so the file it names is answered with 404. For a
// manifest the same status means "not published"; for a file that a manifest promises, it makes
// the manifest wrong.
TEST_F(Standin, AFileTheServiceDoesNotHaveIsAnInvalidManifestNotANetworkFailure) {
    LocalHttpsServer server([&](httplib::SSLServer& s) {
        s.Get(kManifestPath, [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(Manifest("1796", {{"qrvpat.1796", "x"}}), "text/plain");
        });
    });
    EXPECT_EQ(Call(server.Url("/tdw/"), TDW_ACTION_UPDATE_PATTERN), 9u);
    EXPECT_TRUE(Files(world_.patterns()).empty());
}

TEST_F(Standin, ACallbackAnsweringZeroStopsTheDownloadWith10) {
    // 2 MiB of padding, so that the file does not arrive in a single piece and there is a download
    // left to stop when the first report is answered.
    world_.Publish(kType, "1796", {{"qrvpat.1796", PatternBytes(1796, std::string(2 << 20, 'q'))}});
    std::string url = world_.StartService();
    ASSERT_FALSE(url.empty());
    Recorded recorded;
    recorded.thread = std::this_thread::get_id();
    recorded.stopAfterBytes = 1;
    EXPECT_EQ(Call(url, TDW_ACTION_UPDATE_PATTERN, &Record, &recorded), ZVU_CANCELLED);
    EXPECT_TRUE(Files(world_.patterns()).empty());
    EXPECT_TRUE(Files(cache_).empty());
    // The cancel has to end the call before the installation begins, so that event must not appear
    // at all, not even for a file that had already arrived.
    for (auto& [event, value] : recorded.events) EXPECT_NE(event, ZVU_EVENT_START_UPDATE);
}

TEST_F(Standin, TheConfiguredProxyCarriesTheRequests) {
    TinyProxy proxy;
    if (!proxy.ready()) GTEST_SKIP() << "tinyproxy is not installed";
    LocalHttpsServer server([&](httplib::SSLServer& s) {
        s.Get(kManifestPath, [&](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    });
    // A named string, because the options keep only the pointer and it must be valid until the
    // call below has returned.
    std::string host = "127.0.0.1";
    options_.proxyEnabled = 1;
    options_.proxyHost = host.c_str();
    options_.proxyPort = static_cast<uint32_t>(proxy.port());
    EXPECT_EQ(Call(server.Url("/tdw/"), TDW_ACTION_CHECK_ONLY), ZVU_NOTHING_TO_UPDATE);
    // Requests over https pass a proxy through a tunnel that the client opens with CONNECT.
    // Together with the one request the server counted, this shows that the request took the way
    // through the proxy.
    EXPECT_TRUE(proxy.SawRequest("CONNECT"));
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(Standin, RecordsWithAnUnknownActionOrNoDestinationAreRefusedBeforeAnyTransfer) {
    LocalHttpsServer server([&](httplib::SSLServer& s) {
        s.Get(kManifestPath, [&](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    });
    // The record is complete apart from its action. Below it is the other way round, a known
    // action without a destination, so each call has one reason to be refused.
    EXPECT_EQ(Call(server.Url("/tdw/"), 0x40), 2u);
    record_.destination = nullptr;
    EXPECT_EQ(Call(server.Url("/tdw/"), TDW_ACTION_CHECK_ONLY), 2u);
    // The server would have answered 404, so a count of zero shows that both records were turned
    // away before the service was asked.
    EXPECT_EQ(server.requests(), 0);
}

struct VersionCase {
    const char* text;
    TDWVersion version;
};

// The quotation marks keep the row with the empty text visible in the output.
void PrintTo(const VersionCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class VersionTexts : public ::testing::TestWithParam<VersionCase> {};

// Not built on Standin, since a version text needs no context, so the library is loaded and
// released here. The version is returned by value and can be compared after the release.
TEST_P(VersionTexts, BecomeThreeFieldsOrAllZero) {
    ComponentWorld world;
    ASSERT_EQ(LoadTidewellLibrary(world.library().c_str()), TDW_LOAD_OK);
    TDWVersion v = TidewellLoader::ZvuMakeVersionBuild(GetParam().text);
    ReleaseTidewellLibrary();
    EXPECT_EQ(std::make_tuple(v.major, v.minor, v.build),
              std::make_tuple(GetParam().version.major, GetParam().version.minor, GetParam().version.build))
        << GetParam().text;
}

// Missing fields become 0, as in "2.1". An empty field, a fourth field, a letter or a number that
// is too large makes the whole version zero, not just that part. 4294967296 is 2 to the power of
// 32, one more than a 32-bit field can hold.
INSTANTIATE_TEST_SUITE_P(Tidewell, VersionTexts,
                         ::testing::Values(VersionCase{"6.0.1195", {6, 0, 1195}},
                                           VersionCase{"2.1", {2, 1, 0}}, VersionCase{"1796", {1796, 0, 0}},
                                           VersionCase{"", {0, 0, 0}}, VersionCase{"6..1", {0, 0, 0}},
                                           VersionCase{"1.2.3.4", {0, 0, 0}},
                                           VersionCase{"4294967296", {0, 0, 0}},
                                           VersionCase{"6.0.x", {0, 0, 0}}));

TEST(TidewellStandinTexts, PatternVersionsAndErrorTextsArePrintable) {
    ComponentWorld world;
    ASSERT_EQ(LoadTidewellLibrary(world.library().c_str()), TDW_LOAD_OK);
    char text[20] = {};
    // The one number is split into groups of two, three and two digits: 1795000 becomes 17, 950
    // and 00.
    TDWVersion pattern{1795000, 0, 0};
    TidewellLoader::ZvuMakeQuarraPtnVersionString(&pattern, text, sizeof text);
    EXPECT_STREQ(text, "17.950.00");
    char error[ZVU_ERROR_TEXT_SIZE] = {};
    EXPECT_GT(TidewellLoader::ZvuGetErrorString(28, error, sizeof error), 0u);
    EXPECT_STREQ(error, "The update service cannot be reached");
    // A code without a text of its own still gives a message that names the number, so the
    // returned length is above zero here too.
    EXPECT_GT(TidewellLoader::ZvuGetErrorString(999, error, sizeof error), 0u);
    EXPECT_STREQ(error, "Unknown error 999");
    // Room for three characters and the terminating zero, so the message is cut to "The" and stays
    // a proper string.
    char tiny[4] = {};
    (void)TidewellLoader::ZvuGetErrorString(28, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "The");
    // This is a plain test without a fixture class, so nothing else gives the reference back; left
    // open, it would carry over into the tests that follow in this process.
    ReleaseTidewellLibrary();
}

}  // namespace
