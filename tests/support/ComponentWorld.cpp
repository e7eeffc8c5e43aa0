/*
 * Builds the files a component-update test works on: pattern files, signed engine copies with a
 * chosen version, and a served tree holding each published component. The constructor lays out the
 * folders and the update library, after which engines, patterns and components can be added in any
 * order. Publishing writes below the served folder, and StartService runs the product server over
 * that same folder.
 */
#include "support/ComponentWorld.h"

#include <openssl/evp.h>

#include <cstdio>

#include "support/ProcessRunner.h"

namespace fs = std::filesystem;

namespace skvtest {

std::string PatternBytes(uint32_t version, const std::string& body) {
    std::string header(48, '\0');
    // The literal is split so that the hex escape ends at 1a and doesn't take in the digits after
    // it. Six bytes and two make the eight replaced here.
    header.replace(0, 8,
                   std::string("ZVPTN\x1a"
                               "01",
                               8));
    // Stored lowest byte first: version 0x01020304 becomes 04 03 02 01 at offsets 32 to 35.
    for (int k = 0; k < 4; ++k) header[32 + k] = static_cast<char>((version >> (8 * k)) & 0xFF);
    return header + body;
}

bool CopyEngineWithVersion(const std::string& from, const fs::path& to, const std::string& marker,
                           const std::string& version) {
    // The marker with a version after it (the stand-in's code holds the bare marker as well); the
    // version text has 48 bytes with its marker and terminator.
    std::string bytes = ReadFile(from);
    size_t at = 0;
    // Stops at the first marker followed by a digit and passes over bare ones. A marker at the
    // very end of the file counts as bare.
    for (at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1)) {
        char next = at + marker.size() < bytes.size() ? bytes[at + marker.size()] : '\0';
        if (next >= '0' && next <= '9') break;
    }
    // For the 26-byte Quarra marker this leaves 21 bytes, so "6.0.1195" is followed by 13 zeros.
    // The marker must be shorter than 48 bytes, or the unsigned subtraction wraps.
    size_t room = 48 - marker.size() - 1;
    if (at == std::string::npos || version.size() > room) return false;
    // Exactly room bytes replace room bytes, so the file keeps its size and later offsets stay
    // valid.
    bytes.replace(at + marker.size(), room, version + std::string(room - version.size(), '\0'));
    fs::create_directories(to.parent_path());
    WriteFile(to, bytes);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return true;
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), hash, &size, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int k = 0; k < size; ++k) {
        std::snprintf(hex, sizeof hex, "%02x", hash[k]);
        out += hex;
    }
    return out;
}

fs::path PublishedComponentFolder(const fs::path& served, uint32_t type) {
    char text[9];
    // Eight digits and the terminator fill the buffer exactly: type 4 gives "00000004".
    std::snprintf(text, sizeof text, "%08x", type);
    return served / "tdw" / text;
}

void PublishComponent(const fs::path& served, uint32_t type, const std::string& version,
                      const std::map<std::string, std::string>& files) {
    fs::path folder = PublishedComponentFolder(served, type);
    // Clearing the whole folder keeps files of an earlier version from being served with the new
    // one.
    fs::remove_all(folder);
    fs::create_directories(folder / "files");
    WriteFile(folder / "version", version + "\n");
    for (const auto& [name, bytes] : files) WriteFile(folder / "files" / name, bytes);
}

ComponentWorld::ComponentWorld() {
    fs::create_directories(library());
    fs::create_directories(patterns());
    fs::create_directories(served() / "tdw");
    fs::copy_file(BuiltProgram("RuRoruve64.dll"), library() / "RuRoruve64.dll");
    fs::copy_file(TlsServerIdentity::Get().caPath, library() / "ca-bundle.crt");
}

// Members go in reverse order, so server_ ends its process before the folder it serves is given
// up.
ComponentWorld::~ComponentWorld() = default;

bool ComponentWorld::InstallEngines(const std::string& quarraVersion, const std::string& dreskVersion) {
    fs::path quarra = modules() / "Quarra64.dll", dresk = modules() / "dreskdll64.dll";
    // Each copy is signed after its version is patched in, since a later change to the bytes would
    // break the signature. The first failure ends the chain and leaves the files already written.
    return CopyEngineWithVersion(BuiltProgram("Quarra64.dll"), quarra, kQuarraMarker, quarraVersion) &&
           CopyEngineWithVersion(BuiltProgram("dreskdll64.dll"), dresk, kDreskMarker, dreskVersion) &&
           TestPki::Sign(quarra.string(), TestPki::Get().Maker()) &&
           TestPki::Sign(dresk.string(), TestPki::Get().Maker());
}

void ComponentWorld::WritePattern(const std::string& name, uint32_t version) {
    WriteFile(patterns() / name, PatternBytes(version));
}

fs::path ComponentWorld::PublishedFolder(uint32_t type) const {
    return PublishedComponentFolder(served(), type);
}

void ComponentWorld::Publish(uint32_t type, const std::string& version,
                             const std::map<std::string, std::string>& files) {
    PublishComponent(served(), type, version, files);
}

std::string ComponentWorld::StartService() {
    ProductServer started = StartProductServer(served().string());
    // The process is kept even if it never reported an address; the caller then gets an empty
    // string. Replacing server_ stops a server started earlier.
    server_ = std::move(started.process);
    return started.base.empty() ? std::string() : started.base + "tdw/";
}

}  // namespace skvtest
