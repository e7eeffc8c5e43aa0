// The component-update service's manifest as the update-library stand-in reads it: "skv-tdw-manifest 1",
// one "version" line and "file SHA256 SIZE NAME" lines. Everything in it comes from the network.
#pragma once

#include <strings.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "TidewellLoader/TidewellContract.h"

namespace tidewell {

inline constexpr size_t kManifestLimit = 1 << 20;
inline constexpr size_t kNameLimit = 200;
// No component of ours has more; a manifest listing thousands is an attack on the cache and the folder.
inline constexpr size_t kFileLimit = 256;
// What one call may download in all: the cache never grows past this, whatever the sizes say.
inline constexpr uint64_t kCallBytesLimit = 2ull << 30;

struct ManifestFile {
    std::string sha256;  // lower-case hex
    uint64_t size = 0;
    std::string name;
};

struct Manifest {
    TDWVersion version{};
    std::vector<ManifestFile> files;
};

inline std::optional<TDWVersion> ParseVersion(std::string_view text) {
    TDWVersion version{0, 0, 0};
    uint32_t* fields[] = {&version.major, &version.minor, &version.build};
    size_t field = 0, digits = 0;
    uint64_t value = 0;
    for (size_t k = 0; k <= text.size(); ++k) {
        char c = k < text.size() ? text[k] : '.';
        if (c >= '0' && c <= '9') {
            value = value * 10 + uint64_t(c - '0');
            if (++digits > 10 || value > 0xFFFFFFFFu) return std::nullopt;
        } else if (c == '.' && digits > 0 && field < 3) {
            *fields[field++] = static_cast<uint32_t>(value);
            value = 0;
            digits = 0;
        } else {
            return std::nullopt;
        }
    }
    return version;
}

// A file name the library may create inside a destination folder: one plain name, nothing that
// climbs out or hides among the library's own temporary files.
inline bool SafeName(std::string_view name) {
    if (name.empty() || name.size() > kNameLimit || name[0] == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// The files the maker's components own, by type: an engine's library, a pattern set's prefix. A
// manifest may not name another component's file (nor one of the maker's libraries), which would
// replace it in a folder the components share.
struct OwnedName {
    uint32_t type;  // 0: owned by no component, never installed
    const char* name;
    bool prefix;
};
inline constexpr OwnedName kOwnedNames[] = {
    {0x20000100, "Quarra64.dll", false}, {0x40020000, "dreskdll64.dll", false}, {4, "qrvpat.", true},
    {0x48020000, "nimoth.", true},       {0x48040066, "flkptn.", true},         {0x20000400, "spyptn.", true},
    {0x48040193, "lumex.", true},        {0x20000040, "nocta.", true},          {0, "RuRoruve64.dll", false},
    {0, "NimbraHdler.dll", false},
};

inline bool NameOwnedByOther(uint32_t type, std::string_view name) {
    for (const OwnedName& owned : kOwnedNames) {
        std::string_view own = owned.name;
        bool matches =
            owned.prefix ? name.size() > own.size() && strncasecmp(name.data(), own.data(), own.size()) == 0
                         : name.size() == own.size() && strncasecmp(name.data(), own.data(), own.size()) == 0;
        if (matches && owned.type != type) return true;
    }
    return false;
}

// The manifest of component `type`, or nothing when any part of it is unacceptable.
inline std::optional<Manifest> ParseManifest(std::string_view body, uint32_t type) {
    if (body.size() > kManifestLimit) return std::nullopt;
    Manifest manifest;
    bool header = false, version = false;
    uint64_t total = 0;
    std::unordered_set<std::string> folded;  // names as a case-insensitive file system sees them
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (!header) {
            if (line != "skv-tdw-manifest 1") return std::nullopt;
            header = true;
        } else if (line.rfind("version ", 0) == 0) {
            auto parsed = ParseVersion(line.substr(8));
            if (version || !parsed || parsed->major == 0) return std::nullopt;
            manifest.version = *parsed;
            version = true;
        } else if (line.rfind("file ", 0) == 0) {
            if (manifest.files.size() == kFileLimit) return std::nullopt;
            ManifestFile file;
            size_t hashEnd = line.find(' ', 5);
            if (hashEnd == std::string_view::npos) return std::nullopt;
            file.sha256 = line.substr(5, hashEnd - 5);
            if (file.sha256.size() != 64 ||
                file.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
                return std::nullopt;
            size_t sizeEnd = line.find(' ', hashEnd + 1);
            if (sizeEnd == std::string_view::npos) return std::nullopt;
            std::string_view size = line.substr(hashEnd + 1, sizeEnd - hashEnd - 1);
            if (size.empty() || size.size() > 15 ||
                size.find_first_not_of("0123456789") != std::string_view::npos)
                return std::nullopt;
            for (char c : size) file.size = file.size * 10 + uint64_t(c - '0');
            total += file.size;
            if (total > kCallBytesLimit) return std::nullopt;
            file.name = line.substr(sizeEnd + 1);
            if (!SafeName(file.name) || NameOwnedByOther(type, file.name)) return std::nullopt;
            std::string key = file.name;
            for (char& c : key)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (!folded.insert(std::move(key)).second) return std::nullopt;
            manifest.files.push_back(std::move(file));
        } else {
            return std::nullopt;
        }
    }
    if (!header || !version || manifest.files.empty()) return std::nullopt;
    return manifest;
}

}  // namespace tidewell
