// skv-package: packages a folder into a signed self-extracting program package and writes the
// version-information file that describes it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/Signing.h"
#include "tools/publish/ProgramPackage.h"

namespace {

// Printed to standard output for --help and to standard error after a usage error. The defaults it
// states are set in main, so a change to one needs the other.
const char kUsage[] =
    "Usage: skv-package --folder DIR --out PACKAGE --version-file FILE --version MAJOR.MINOR.BUILD\n"
    "                   --language LANG --channel CHANNEL --key KEY.pem --cert CHAIN.pem\n"
    "                   [--package-path PATH] [--update-launcher true|false]\n"
    "                   [--minimal-version MAJOR.MINOR.BUILD] [--stub SFX]\n"
    "Packs every file, folder and link below DIR (names relative to DIR) into a gzip-compressed tar\n"
    "archive, appends it to the self-extractor SFX (default: skv-sfx beside this program) with its\n"
    "footer, signs the whole file with KEY.pem and the certificates of CHAIN.pem (signer first) and\n"
    "writes it to PACKAGE. Then writes the version-information file FILE:\n"
    "  packageVersion, packageFilePath (PATH, default the name of PACKAGE), packageLanguage,\n"
    "  packageSize (the signed package's size in bytes), programChannel, and updateLauncher\n"
    "  (default false) with its attribute minimalVersion (default 1.0.0).\n"
    "Both files are written under a temporary name and renamed into place when complete.\n"
    "Run the package with -y in a folder to unpack it there (see skv-sfx --help).\n";

// Status 2 marks a command line that could not be used, as opposed to 1 from Fail for work that
// went wrong.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "skv-package: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Leaves the usage text out, since the arguments themselves were accepted by then.
int Fail(const std::string& message) {
    std::fprintf(stderr, "skv-package: %s\n", message.c_str());
    return 1;
}

// The part after the last slash: "dist/app.run" gives "app.run", and a path without a slash comes
// back whole.
std::string Name(const std::string& path) {
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// Checks all the arguments before writing anything, then writes the package and only afterwards
// the file describing it. A package that fails returns early, so the version file is not touched
// for it.
int main(int argc, char** argv) {
    std::string folder, out, versionFile, version, language, channel, packagePath, stub;
    // Kept as text, even the true/false one, so that the loop below can store every option through
    // the same kind of pointer.
    std::string updateLauncher = "false", minimal = "1.0.0";
    platform::signing::SignerFiles signer;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Maps an option to the string it fills. Each of these takes exactly one value, and a
        // repeated option keeps the last one. A new option needs a row here and, if it is
        // required, a place in the check after the loop.
        std::string* target = arg == "--folder"            ? &folder
                              : arg == "--out"             ? &out
                              : arg == "--version-file"    ? &versionFile
                              : arg == "--version"         ? &version
                              : arg == "--language"        ? &language
                              : arg == "--channel"         ? &channel
                              : arg == "--package-path"    ? &packagePath
                              : arg == "--update-launcher" ? &updateLauncher
                              : arg == "--minimal-version" ? &minimal
                              : arg == "--stub"            ? &stub
                              : arg == "--key"             ? &signer.keyPath
                              : arg == "--cert"            ? &signer.chainPath
                                                           : nullptr;
        if (!target) return UsageError("unknown argument " + arg);
        if (i + 1 >= argc) return UsageError(arg + " needs a value");
        *target = argv[++i];
    }
    // Tests for empty strings, so an option given with an empty value counts as missing too.
    if (folder.empty() || out.empty() || versionFile.empty() || version.empty() || language.empty() ||
        channel.empty() || signer.keyPath.empty() || signer.chainPath.empty())
        return UsageError(
            "--folder, --out, --version-file, --version, --language, --channel, --key and "
            "--cert are required");
    if (!publish::IsPackageVersion(version))
        return UsageError("--version must be MAJOR.MINOR.BUILD with MAJOR above 0");
    if (!publish::IsPackageVersion(minimal))
        return UsageError("--minimal-version must be MAJOR.MINOR.BUILD with MAJOR above 0");
    // The later comparison with "true" would quietly read "TRUE" or "1" as false, so other
    // spellings are refused here.
    if (updateLauncher != "true" && updateLauncher != "false")
        return UsageError("--update-launcher is true or false");
    // Comes after the required-option check, so there is an --out to take the name from.
    if (packagePath.empty()) packagePath = Name(out);
    // Looked up only when --stub is absent; a result still empty after that means no
    // self-extractor was found.
    if (stub.empty()) stub = publish::SelfExtractorBesideThisProgram();
    if (stub.empty()) return Fail("cannot find the self-extractor; give --stub");

    uint64_t size = 0;
    std::string error;
    // Fills in size, which the version information needs, so this has to run before the XML is
    // built.
    if (!publish::WriteSignedPackage(folder, stub, signer, out, size, error)) return Fail(error);
    const std::string xml = publish::VersionInformationXml(
        {version, packagePath, language, channel, updateLauncher == "true", minimal}, size);
    int systemError = 0;
    // The reason comes back through systemError, so the message does not depend on errno surviving
    // the call.
    if (!platform::ReplaceFile(versionFile, xml.data(), xml.size(), {}, &systemError))
        return Fail(versionFile + ": " + std::strerror(systemError));
    // The cast matches %llu on platforms where uint64_t is unsigned long.
    std::printf("%s %llu bytes, version %s\n", out.c_str(), static_cast<unsigned long long>(size),
                version.c_str());
    return 0;
}
