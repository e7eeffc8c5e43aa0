/*
 * Checks what is about to be published and writes the small text files that go with it: component
 * manifests, the filter's information and a checksum list. The limits, name rules and parsers come
 * from the libraries that consume these texts. Both the manifest and the filter information are
 * parsed again by the consumer's own reader after being built, so a disagreement shows up here as
 * an error text.
 */
#include "tools/publish/PublishedFiles.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "Quenta.client.common/TDWManager.h"
#include "maker/libs/NimbraHdler/NimbraAnswers.h"
#include "maker/libs/RuRoruve64/TidewellManifest.h"
#include "tools/publish/ProgramPackage.h"

namespace publish {

bool IsPublishedEntry(const std::string& name) {
    return name == kPackageFolder || name == kComponentFolder || name == kFilterFolder ||
           name == kChecksumFile;
}

std::optional<ComponentKind> FindComponent(const std::string& name) {
    // Each byte becomes one char16_t with no UTF-8 decoding, so only ASCII names carry over
    // unchanged. The component created below exists just to be asked its type and class, and is
    // destroyed on return.
    TDWUpdaterCreator creator = TDWUpdaterRegistry::Find(std::u16string(name.begin(), name.end()));
    if (!creator) return std::nullopt;
    std::unique_ptr<ITDWComponent> component(creator(0, 0));
    if (!component) return std::nullopt;
    return ComponentKind{component->Type(), component->Class()};
}

// Always eight lowercase hex digits, padded with zeros: 0x1A2B gives "00001a2b". The ninth byte is
// for the NUL.
std::string TypeFolder(uint32_t type) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", type);
    return text;
}

// An empty result means the version is acceptable; otherwise it is the reason to show.
std::string CheckComponentVersion(const ComponentKind& kind, const std::string& version) {
    if (kind.klass == TDW_CLASS_ENGINE)
        return IsPackageVersion(version) ? "" : "an engine's version is MAJOR.MINOR.BUILD with MAJOR above 0";
    // At most nine digits keeps the number at 999999999 or below, within 32 bits. Leading zeros
    // are allowed, so "007" passes while "000" does not.
    bool number = !version.empty() && version.size() <= 9 &&
                  version.find_first_not_of("0123456789") == std::string::npos &&
                  version.find_first_not_of('0') != std::string::npos;
    return number ? "" : "a pattern's version is a number above 0";
}

bool ComponentManifest(const std::string& componentName, const ComponentKind& kind,
                       const std::string& version, std::vector<HashedFile> files, std::string& text,
                       std::string& error) {
    auto refuse = [&](const std::string& why) {
        error = componentName + ": " + why;
        return false;
    };
    if (files.empty()) return refuse("no files");
    if (files.size() > tidewell::kFileLimit)
        return refuse(std::to_string(files.size()) + " files; the update library takes at most " +
                      std::to_string(tidewell::kFileLimit));
    // Sorting makes the manifest independent of the order in which the caller found the files.
    std::sort(files.begin(), files.end(),
              [](const HashedFile& a, const HashedFile& b) { return a.name < b.name; });
    std::unordered_map<std::string, std::string> folded;
    uint64_t total = 0;
    // text is filled from here on, so after a later refusal it holds an incomplete or rejected
    // manifest and must not be used.
    text = "skv-tdw-manifest 1\nversion " + version + "\n";
    for (const HashedFile& file : files) {
        if (!tidewell::SafeName(file.name))
            return refuse("the file name \"" + file.name +
                          "\" cannot be installed (a path, a leading dot, \"..\", a control character or "
                          "more than " +
                          std::to_string(tidewell::kNameLimit) + " characters)");
        if (tidewell::NameOwnedByOther(kind.type, file.name))
            return refuse(file.name + " is the file of another component or of the maker's libraries");
        // Folds only A to Z and leaves other bytes alone. "Base.dat" and "base.dat" share the key
        // "base.dat", so the second is refused with both original spellings in the message; an
        // exact duplicate is caught the same way.
        std::string key = file.name;
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        auto [seen, added] = folded.emplace(key, file.name);
        if (!added)
            return refuse(seen->second + " and " + file.name +
                          " are one file on a file system that ignores case");
        total += file.size;
        if (total > tidewell::kCallBytesLimit) return refuse("its files add up to more than 2 GiB");
        text += "file " + file.sha256 + " " + std::to_string(file.size) + " " + file.name + "\n";
    }
    // The library's own reader has the last word.
    if (!tidewell::ParseManifest(text, kind.type))
        return refuse("the update library would refuse its manifest");
    return true;
}

std::optional<uint32_t> ParseFilterVersion(const std::string& text) {
    // The bound is the largest 32-bit value, so that the narrowing cast at the end keeps the
    // number whole.
    std::optional<uint64_t> value = nimbra_answers::ParseDecimal(text, 0xFFFFFFFFu);
    if (!value || !nimbra_answers::UsableVersion(*value)) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

bool FilterInfo(uint32_t version, uint64_t size, std::string& text, std::string& error) {
    if (size == 0) {
        error = "the filter pattern is empty";
        return false;
    }
    if (size > nimbra_answers::kPatternLimit) {
        error = "the filter pattern has " + std::to_string(size) +
                " bytes; the filter library takes at most " + std::to_string(nimbra_answers::kPatternLimit);
        return false;
    }
    // Version 7 with 2048 bytes gives the lines "version=7" and "size=2048". The size has passed
    // its checks by now, so a refusal by the parser is reported against the version.
    text = "version=" + std::to_string(version) + "\nsize=" + std::to_string(size) + "\n";
    if (!nimbra_answers::ParseInfo(text)) {
        error = "the filter library would refuse the filter's version " + std::to_string(version);
        return false;
    }
    return true;
}

// Hash, two spaces, name is the layout sha256sum prints and can check. Files are sorted by name so
// that equal sets give equal text; an empty set gives an empty string.
std::string ChecksumList(std::vector<HashedFile> files) {
    std::sort(files.begin(), files.end(),
              [](const HashedFile& a, const HashedFile& b) { return a.name < b.name; });
    std::string text;
    for (const HashedFile& file : files) text += file.sha256 + "  " + file.name + "\n";
    return text;
}

}  // namespace publish
