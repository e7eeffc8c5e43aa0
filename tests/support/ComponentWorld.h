// A world for component updates: the maker's three stand-ins deployed (the engines signed by the
// test authority), a pattern folder, and the product server with its component-update service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/LocalServers.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace skvtest {

// A pattern file: the 48-byte header with its version number at offset 32, then the body.
std::string PatternBytes(uint32_t version, const std::string& body = "pattern body\n");
// Copies an engine stand-in, replacing the version text after its marker (same length), so that
// the copy reports that version. marker: "SKV-QUARRA-ENGINE-VERSION=" or "SKV-DRESK-ENGINE-VERSION=".
bool CopyEngineWithVersion(const std::string& from, const std::filesystem::path& to,
                           const std::string& marker, const std::string& version);
// The SHA-256 of bytes in lower-case hex.
std::string Sha256Hex(const std::string& bytes);

// Publishes a component on the component-update service over served ("tdw/<type>"): its version
// text and its files (name -> bytes), replacing what was published before.
void PublishComponent(const std::filesystem::path& served, uint32_t type, const std::string& version,
                      const std::map<std::string, std::string>& files);
std::filesystem::path PublishedComponentFolder(const std::filesystem::path& served, uint32_t type);

inline constexpr const char* kQuarraMarker = "SKV-QUARRA-ENGINE-VERSION=";
inline constexpr const char* kDreskMarker = "SKV-DRESK-ENGINE-VERSION=";

class ComponentWorld {
public:
    ComponentWorld();
    ~ComponentWorld();

    const std::filesystem::path& top() const { return dir_.path(); }
    std::filesystem::path library() const { return top() / "tdw"; }
    std::filesystem::path modules() const { return top() / "modules"; }
    std::filesystem::path patterns() const { return top() / "pattern"; }
    std::filesystem::path base() const { return top() / "backup"; }
    std::filesystem::path served() const { return top() / "served"; }

    // Signed engine stand-ins in the module folder with these versions.
    bool InstallEngines(const std::string& quarraVersion = "6.0.1195",
                        const std::string& dreskVersion = "2.1.1042");
    void WritePattern(const std::string& name, uint32_t version);
    // Publishes a component on the service: its version text and its files (name -> bytes).
    void Publish(uint32_t type, const std::string& version, const std::map<std::string, std::string>& files);
    std::filesystem::path PublishedFolder(uint32_t type) const;

    // Starts the product server over served(); the service's base address ("https://.../tdw/").
    std::string StartService();
    BackgroundProcess* server() { return server_.get(); }

private:
    TempDir dir_;
    TrustedSystemRoot system_;
    std::unique_ptr<BackgroundProcess> server_;
};

}  // namespace skvtest
