// The signed self-extracting program package and the version-information file that describes it:
// what skv-package writes on its own and skv-publish writes into a server folder.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Signing.h"
#include "tools/publish/Authenticode.h"

namespace publish {

// MAJOR.MINOR.BUILD with MAJOR above 0, as the launcher compares package versions.
bool IsPackageVersion(const std::string& text);

// Packs every file, folder and link below folder into a gzip-compressed tar archive, appends it to
// the self-extractor stub with its footer, signs the whole file and writes it to out (under a
// temporary name beside it, renamed when complete). size receives the signed package's size.
// With authenticode (a package around the Windows self-extractor) it is then signed with Authenticode
// too, before the rename: the certificate table follows the appended signature, and the extractor
// steps over both.
bool WriteSignedPackage(const std::string& folder, const std::string& stub,
                        const platform::signing::SignerFiles& signer, const std::string& out, uint64_t& size,
                        std::string& error, const AuthenticodeSigner* authenticode = nullptr);

// The self-extractor installed beside the running program ("skv-sfx"), empty when this program's
// own path cannot be read.
std::string SelfExtractorBesideThisProgram();

struct VersionInformation {
    std::string version;
    std::string packagePath;  // the package's path relative to the version file's address
    std::string language;
    std::string channel;
    bool updateLauncher = false;
    std::string minimalVersion = "1.0.0";
};

// The version-information file's text for a package of packageSize bytes.
std::string VersionInformationXml(const VersionInformation& info, uint64_t packageSize);

}  // namespace publish
