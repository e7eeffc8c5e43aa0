// What a published server folder holds besides the copied files: the component-update service's
// manifests, the filter service's answer, the list of every file's hash; and the checks that keep
// the launcher's update library and filter library from refusing what is published. No I/O here.
//
// The folder's layout is the product server's address space (maker/server/README.md), one file per
// address, so any static web server can serve it:
//   skyvane/<package>, skyvane/<version file>       the program package and its version information
//   tdw/<type>/manifest, tdw/<type>/files/<name>     each component's manifest and files
//   nimbra/info, nimbra/pattern/<N>                  the filter's version and size, and its pattern
//   SHA256SUMS                                       every other file's SHA-256, as sha256sum writes it
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace publish {

inline constexpr char kPackageFolder[] = "skyvane";
inline constexpr char kComponentFolder[] = "tdw";
inline constexpr char kFilterFolder[] = "nimbra";
inline constexpr char kChecksumFile[] = "SHA256SUMS";

// Whether a folder's top-level entry is one a publication writes (so replacing the folder loses
// nothing else).
bool IsPublishedEntry(const std::string& name);

struct HashedFile {
    std::string name;    // relative to its folder
    std::string sha256;  // lower-case hex
    uint64_t size = 0;
};

struct ComponentKind {
    uint32_t type = 0;
    uint32_t klass = 0;  // 2 engine, 3 pattern
};

// The component a configuration's <Component name="..."> names, as the launcher's own updaters know
// it; nothing for a name the launcher has no updater for.
std::optional<ComponentKind> FindComponent(const std::string& name);

// The component's folder name on the service: its type as eight lower-case hex digits.
std::string TypeFolder(uint32_t type);

// Empty when version suits the component's class (an engine's MAJOR.MINOR.BUILD, a pattern's
// number), else why not.
std::string CheckComponentVersion(const ComponentKind& kind, const std::string& version);

// The manifest of a component with these files (listed by name), checked with the update library's
// own reader; false with the reason when the library would refuse it.
bool ComponentManifest(const std::string& componentName, const ComponentKind& kind,
                       const std::string& version, std::vector<HashedFile> files, std::string& text,
                       std::string& error);

// A filter version the filter library can record: a decimal number above 0 below 4294967295.
std::optional<uint32_t> ParseFilterVersion(const std::string& text);
// The filter service's answer at nimbra/info for a pattern of size bytes, checked with the filter
// library's own reader; false with the reason when the library would refuse it.
bool FilterInfo(uint32_t version, uint64_t size, std::string& text, std::string& error);

// The SHA256SUMS text of files (paths relative to the folder), sorted by path.
std::string ChecksumList(std::vector<HashedFile> files);

}  // namespace publish
