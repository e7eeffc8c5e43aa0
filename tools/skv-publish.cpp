// skv-publish: writes a complete static server folder for one version of the program: the signed
// package and its version-information file, the scan components with their manifests, and the
// filter pattern with its answer, each hash computed now (layout: tools/publish/PublishedFiles.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/Signing.h"
#include "platform/UniqueFd.h"
#include "tools/publish/Authenticode.h"
#include "tools/publish/ProgramPackage.h"
#include "tools/publish/PublishedFiles.h"
#include "tools/publish/StagedFolder.h"

namespace fs = std::filesystem;

namespace {

// Turns the arguments into a set of checked requests, then builds the server folder from them in
// one pass. Arguments, input paths and signatures are looked at first, so a usage error ends the
// run before a staging folder exists. From then on each output goes into one StagedFolder, and its
// hash is added to a shared list that becomes the checksum file at the end. Text is written after
// the files it describes, because it carries their sizes and hashes. Commit is the last step, and
// an earlier return never reaches it.
const char kUsage[] =
    "Usage: skv-publish --out FOLDER --folder DIR --version MAJOR.MINOR.BUILD --language LANG\n"
    "                   --channel CHANNEL --key KEY.pem --cert CHAIN.pem\n"
    "                   [--component NAME VERSION PATH]... [--filter FILE --filter-version N]\n"
    "                   [--package-name NAME] [--version-file-name NAME]\n"
    "                   [--update-launcher true|false] [--minimal-version MAJOR.MINOR.BUILD] [--stub SFX]\n"
    "                   [--authenticode-cert CHAIN.pem --authenticode-key KEY.pem]\n"
    "Writes FOLDER as a static server folder any web server can serve (the product server's layout):\n"
    "  skyvane/NAME (default SkyvanePackage.exe)  DIR packed into a self-extracting package, signed\n"
    "                                             with KEY.pem and the certificates of CHAIN.pem\n"
    "  skyvane/NAME (default skyvane.ini.xml)     its version-information file\n"
    "  tdw/TYPE/manifest, tdw/TYPE/files/FILE     each --component: NAME as DLConfig.xml names it\n"
    "                                             (QuarraEngine, QuarraPattern, ...), VERSION (an\n"
    "                                             engine's MAJOR.MINOR.BUILD, a pattern's number) and\n"
    "                                             PATH, one file or a folder of files\n"
    "  nimbra/info, nimbra/pattern/N              the filter pattern FILE as version N\n"
    "  SHA256SUMS                                 the SHA-256 of every other file (sha256sum -c)\n"
    "Serve FOLDER at BASE/ and configure SkyvaneServerURL BASE/skyvane/, TDWServerURL BASE/tdw/ and\n"
    "the scanner's filter server BASE/nimbra/.\n"
    "FOLDER (outside DIR) is filled as a temporary folder beside it and put in its place in one step; an\n"
    "earlier publication there is replaced, anything else is refused. On an error nothing changes.\n"
    "Executables in DIR or among the component files that carry no signature are named in warnings.\n"
    "A Windows version: --stub names the Windows self-extractor (skv-sfx.exe), and with\n"
    "--authenticode-cert and --authenticode-key the package is also signed with Authenticode by\n"
    "osslsigncode (from the PATH; the certificate chain CHAIN.pem, signer's certificate first, and\n"
    "its key KEY.pem) before its size and hash are written, so the publication is whole. A PE file\n"
    "with a certificate table then counts as signed in the warnings: only that one is there is seen,\n"
    "the Authenticode signature is not verified (osslsigncode verify, or Windows, does that).\n"
    "Exit status: 0 published, 1 failed (nothing written), 2 usage error.\n";

// Returns the exit status so that main can write "return UsageError(...)". The whole usage text
// follows the message on stderr.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "skv-publish: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Status 1 is for input or work that failed, as against 2 for a bad command line. The usage text
// is left out because the arguments themselves were well formed.
int Fail(const std::string& message) {
    std::fprintf(stderr, "skv-publish: %s\n", message.c_str());
    return 1;
}

// One --component option. The parser fills name, version and path, the check of the names fills
// kind, and ListComponentFiles fills files, so the last two mean nothing until those steps have
// run.
struct ComponentRequest {
    std::string name;
    std::string version;
    std::string path;
    // Set from FindComponent. Its type number decides the output folder and serves as the key that
    // finds duplicates.
    publish::ComponentKind kind;
    std::vector<std::string> files;  // full paths
};

// A plain file name for the server's package folder.
bool PlainName(const std::string& name) {
    // Refusing a leading dot shuts out "." and ".." as well as hidden names, and refusing a slash
    // keeps the file directly in the package folder. "setup.exe" passes; "../setup.exe" and "a/b"
    // do not.
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

// Native programs and libraries of either system, or anything marked executable.
bool LooksExecutable(const std::string& path, const struct stat& info) {
    // Folders usually carry execute bits too, so the file type must be tested before the mode.
    if (!S_ISREG(info.st_mode)) return false;
    if (info.st_mode & 0111) return true;
    // O_NONBLOCK keeps the open from waiting should the path turn out to be a pipe by now.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    char magic[4] = {};
    // A file that can't be opened or has fewer than two bytes counts as not executable. The buffer
    // starts as zeros, so a file of two or three bytes can't match the four-byte ELF mark by
    // chance.
    if (!fd || ::read(fd.Get(), magic, sizeof magic) < 2) return false;
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would run on into it.
    return std::memcmp(magic,
                       "\x7f"
                       "ELF",
                       4) == 0 ||
           std::memcmp(magic, "MZ", 2) == 0;
}

// Warns about path when it is an executable without a signature the launcher could check; for a
// Windows version a PE file's Authenticode certificate table counts, unverified.
int WarnIfUnsigned(const std::string& path, bool authenticode) {
    // Returns 1 for a warning and 0 for none, so callers can add up the results. A path that can't
    // be examined gives 0. The file type is tested first, so signatures are looked up for
    // executables only.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !LooksExecutable(path, info)) return 0;
    if (authenticode && publish::HasCertificateTable(path)) return 0;
    std::vector<platform::signing::SignerReport> signers;
    bool catalog = false;
    std::string error;
    // One signer is enough here. Whether that signer is trusted is not looked at, so a signature
    // from an unknown root gives no warning.
    if (platform::signing::DescribeSignatures(path, signers, catalog, error) && !signers.empty()) return 0;
    // A lookup that succeeds but finds no signer may leave no error text, so one is made up here
    // for the warning.
    if (error.empty()) error = path + ": no signer";
    std::fprintf(
        stderr,
        "skv-publish: warning: %s (an executable, which the launcher runs or loads only when signed)\n",
        error.c_str());
    return 1;
}

int WarnAboutUnsignedExecutables(const std::string& folder, bool authenticode) {
    // The count is advisory: it changes the closing message but never the exit status. Symbolic
    // links to files are skipped, and the iterator's default is not to descend into linked
    // folders.
    int warnings = 0;
    std::error_code code;
    for (fs::recursive_directory_iterator it(folder, code), end; !code && it != end; it.increment(code))
        if (it->is_regular_file(code) && !it->is_symlink(code))
            warnings += WarnIfUnsigned(it->path().string(), authenticode);
    return warnings;
}

// The component's files: PATH itself, or the regular files directly in the folder PATH.
bool ListComponentFiles(ComponentRequest& component, std::string& error) {
    // Fills component.files and returns true only when it holds at least one file. stat follows
    // links, so PATH may be a link to a file or a folder.
    struct stat info {};
    if (::stat(component.path.c_str(), &info) != 0) {
        error = component.path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISREG(info.st_mode)) {
        component.files.push_back(component.path);
        return true;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = component.path + ": neither a file nor a folder";
        return false;
    }
    // The iterator reports trouble through code instead of throwing. A failed construction or
    // increment also ends the loop, which is why code is tested again after it.
    std::error_code code;
    for (fs::directory_iterator it(component.path, code), end; !code && it != end; it.increment(code)) {
        // A subfolder is an error and is not skipped, so nothing in PATH is left out of the
        // manifest unnoticed. A link to a regular file passes, since this test follows links.
        if (!it->is_regular_file(code)) {
            error = it->path().string() + ": a component's folder holds files only";
            return false;
        }
        component.files.push_back(it->path().string());
    }
    if (code) {
        error = component.path + ": " + code.message();
        return false;
    }
    // An empty folder gets this far without an error, but it would give a manifest that lists
    // nothing.
    if (component.files.empty()) {
        error = component.path + ": no files";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, folder, version, language, channel, stub, filter, filterVersionText;
    // These defaults hold when their options are absent. They go through the same checks as given
    // values, so giving only --package-name skyvane.ini.xml is refused as a clash with the
    // default.
    std::string packageName = "SkyvanePackage.exe", versionFileName = "skyvane.ini.xml";
    std::string updateLauncher = "false", minimal = "1.0.0";
    platform::signing::SignerFiles signer;
    publish::AuthenticodeSigner authenticode;
    std::vector<ComponentRequest> components;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--component") {
            // The last of the three values is argv[i + 3], which must exist. With the option at
            // index 1, argc must be at least 5.
            if (i + 3 >= argc) return UsageError("--component needs NAME VERSION PATH");
            // The two empty braces stand for kind and files, which later steps fill.
            ComponentRequest component{argv[i + 1], argv[i + 2], argv[i + 3], {}, {}};
            // Skips the three values; the loop's own increment then moves to the next option.
            i += 3;
            components.push_back(std::move(component));
            continue;
        }
        // Maps each option with one value to the string that receives it. A repeated option
        // overwrites the earlier value, while --component adds an entry each time.
        std::string* target = arg == "--out"                 ? &out
                              : arg == "--folder"            ? &folder
                              : arg == "--version"           ? &version
                              : arg == "--language"          ? &language
                              : arg == "--channel"           ? &channel
                              : arg == "--key"               ? &signer.keyPath
                              : arg == "--cert"              ? &signer.chainPath
                              : arg == "--filter"            ? &filter
                              : arg == "--filter-version"    ? &filterVersionText
                              : arg == "--package-name"      ? &packageName
                              : arg == "--version-file-name" ? &versionFileName
                              : arg == "--update-launcher"   ? &updateLauncher
                              : arg == "--minimal-version"   ? &minimal
                              : arg == "--stub"              ? &stub
                              : arg == "--authenticode-cert" ? &authenticode.chainPath
                              : arg == "--authenticode-key"  ? &authenticode.keyPath
                                                             : nullptr;
        if (!target) return UsageError("unknown argument " + arg);
        // Whatever follows is taken as the value, even if it starts with dashes: "--out --folder"
        // sets out to "--folder".
        if (i + 1 >= argc) return UsageError(arg + " needs a value");
        *target = argv[++i];
    }
    if (out.empty() || folder.empty() || version.empty() || language.empty() || channel.empty() ||
        signer.keyPath.empty() || signer.chainPath.empty())
        return UsageError("--out, --folder, --version, --language, --channel, --key and --cert are required");
    if (!publish::IsPackageVersion(version))
        return UsageError("--version must be MAJOR.MINOR.BUILD with MAJOR above 0");
    if (!publish::IsPackageVersion(minimal))
        return UsageError("--minimal-version must be MAJOR.MINOR.BUILD with MAJOR above 0");
    if (updateLauncher != "true" && updateLauncher != "false")
        return UsageError("--update-launcher is true or false");
    // Both files go into the same folder, so equal names would make one take the other's place.
    if (!PlainName(packageName) || !PlainName(versionFileName) || packageName == versionFileName)
        return UsageError("--package-name and --version-file-name are two different plain file names");
    // The two sides differ exactly when one option is given without the other; both or neither
    // passes.
    if (filter.empty() != filterVersionText.empty())
        return UsageError("--filter and --filter-version go together");
    std::optional<uint32_t> filterVersion;
    // The value is assigned inside the condition and stays empty without --filter. Later code may
    // dereference it only where filter is not empty.
    if (!filter.empty() && !(filterVersion = publish::ParseFilterVersion(filterVersionText)))
        return UsageError("--filter-version must be a number above 0 and below 4294967295");
    // Duplicates are found by type number and not by name, because the type decides the folder:
    // two requests of one type would write the same manifest.
    std::set<uint32_t> types;
    for (ComponentRequest& component : components) {
        auto kind = publish::FindComponent(component.name);
        if (!kind)
            return UsageError("--component " + component.name +
                              ": no such component (the names of DLConfig.xml's <Component> elements)");
        component.kind = *kind;
        // An empty answer means the version fits this kind of component; otherwise it is the
        // reason, which is shown to the user.
        std::string why = publish::CheckComponentVersion(component.kind, component.version);
        if (!why.empty())
            return UsageError("--component " + component.name + " " + component.version + ": " + why);
        if (!types.insert(kind->type).second)
            return UsageError("--component " + component.name + " is given twice");
    }
    // Either option alone turns Windows mode on, so that the next test can ask for the missing
    // half instead of ignoring it.
    const bool windows = !authenticode.chainPath.empty() || !authenticode.keyPath.empty();
    if (windows && (authenticode.chainPath.empty() || authenticode.keyPath.empty()))
        return UsageError("--authenticode-cert and --authenticode-key go together");
    // The self-extractor beside this program is the Linux one, which carries no Authenticode.
    if (windows && stub.empty())
        return UsageError(
            "--authenticode-cert and --authenticode-key need --stub, the Windows self-extractor");
    // The fallback must come after the Windows check, which relies on an empty stub meaning that
    // the user named none.
    if (stub.empty()) stub = publish::SelfExtractorBesideThisProgram();
    if (stub.empty()) return Fail("cannot find the self-extractor; give --stub");

    struct stat folderInfo {};
    if (::stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode))
        return Fail(folder + " is not a folder");
    // The staging folder beside an output inside the program folder would be packed into the package.
    std::error_code code;
    // Both paths are resolved so that links and ".." can't hide that one lies in the other. The
    // output may not exist yet, which canonical would refuse, so it gets the weak form.
    const fs::path program = fs::canonical(folder, code);
    const fs::path outside = fs::weakly_canonical(out, code);
    // Compares whole path components and refuses when all of the program folder's components begin
    // the output path. With /srv/app as the folder, /srv/app/out and /srv/app itself are refused,
    // but /srv/app2 is accepted because "app" and "app2" differ.
    if (!code &&
        std::mismatch(program.begin(), program.end(), outside.begin(), outside.end()).first == program.end())
        return UsageError("--out must lie outside --folder");
    std::string error;
    for (ComponentRequest& component : components)
        if (!ListComponentFiles(component, error))
            return Fail("--component " + component.name + ": " + error);
    if (!filter.empty()) {
        struct stat filterInfo {};
        if (::stat(filter.c_str(), &filterInfo) != 0 || !S_ISREG(filterInfo.st_mode))
            return Fail("--filter " + filter + ": " + (errno ? std::strerror(errno) : "not a regular file"));
    }

    // Both kinds of input are inspected where they lie, before anything is staged, so the warnings
    // name the user's own paths.
    int warnings = WarnAboutUnsignedExecutables(folder, windows);
    for (const ComponentRequest& component : components)
        for (const std::string& file : component.files) warnings += WarnIfUnsigned(file, windows);

    publish::StagedFolder staged;
    if (!staged.Create(out, error)) return Fail(error);
    // Collects an entry for each staged file, and the checksum list is made from it. A file staged
    // without an entry here would be missing from that list.
    std::vector<publish::HashedFile> published;
    // Writes a text file and hashes it from the disk, so the recorded hash describes what was
    // really stored. The name is then set to the path relative to the published folder. On failure
    // the shared error string holds the reason and nothing is recorded.
    auto recordText = [&](const std::string& relative, const std::string& text) {
        publish::HashedFile hashed;
        if (!staged.WriteText(relative, text, error) ||
            !publish::HashFile(staged.path() + "/" + relative, hashed, error))
            return false;
        hashed.name = relative;
        published.push_back(hashed);
        return true;
    };

    // The program package and its version-information file.
    const std::string packageFolder = publish::kPackageFolder;
    const std::string package = packageFolder + "/" + packageName;
    uint64_t packageSize = 0;
    publish::HashedFile packageHash;
    // The three calls run in this order and stop at the first failure: the folder must exist
    // before the package is written, and the package must be finished before it is hashed. The
    // Authenticode signer is passed only in Windows mode and is null otherwise.
    if (!staged.MakeFolders(packageFolder, error) ||
        !publish::WriteSignedPackage(folder, stub, signer, staged.path() + "/" + package, packageSize, error,
                                     windows ? &authenticode : nullptr) ||
        !publish::HashFile(staged.path() + "/" + package, packageHash, error))
        return Fail("package: " + error);
    packageHash.name = package;
    published.push_back(packageHash);
    // Needs the size set by WriteSignedPackage, so it can't be built earlier. The braces fill the
    // fields by position, so their order matters.
    const std::string versionXml = publish::VersionInformationXml(
        {version, packageName, language, channel, updateLauncher == "true", minimal}, packageSize);
    if (!recordText(packageFolder + "/" + versionFileName, versionXml)) return Fail(error);
    std::printf("package %s: version %s, %llu bytes\n", package.c_str(), version.c_str(),
                static_cast<unsigned long long>(packageSize));

    // Each component's files and the manifest that lists their hashes.
    for (const ComponentRequest& component : components) {
        const std::string base =
            std::string(publish::kComponentFolder) + "/" + publish::TypeFolder(component.kind.type);
        // This list belongs to one component and feeds its manifest, while published spans the
        // whole folder.
        std::vector<publish::HashedFile> files;
        for (const std::string& file : component.files) {
            // Only the last part of the source path is kept, so a file lands directly in the
            // component's files folder wherever it came from.
            const std::string name = fs::path(file).filename().string();
            publish::HashedFile hashed;
            // The name is checked with the manifest below; nothing climbs out before that.
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
                return Fail("--component " + component.name + ": " + file + " has no usable file name");
            if (!staged.CopyIn(file, base + "/files/" + name, hashed, error)) return Fail(error);
            // Recorded before the rename below: the checksum list keeps the entry as CopyIn filled
            // it, while the manifest's entry carries the bare file name.
            published.push_back(hashed);
            hashed.name = name;
            files.push_back(hashed);
        }
        std::string manifest;
        // Runs after the loop because the manifest needs the hash of each copied file.
        if (!publish::ComponentManifest(component.name, component.kind, component.version, files, manifest,
                                        error))
            return Fail("--component " + error);
        if (!recordText(base + "/manifest", manifest)) return Fail(error);
        std::printf("component %s: version %s, %zu file(s) in %s/\n", component.name.c_str(),
                    component.version.c_str(), files.size(), base.c_str());
    }

    // The filter pattern under its version, and the answer that announces it.
    if (!filter.empty()) {
        const std::string base = publish::kFilterFolder;
        // The file is named by the parsed number, so version 12 becomes pattern/12 under the
        // filter folder.
        const std::string pattern = base + "/pattern/" + std::to_string(*filterVersion);
        publish::HashedFile hashed;
        if (!staged.CopyIn(filter, pattern, hashed, error)) return Fail(error);
        published.push_back(hashed);
        std::string info;
        // The announced size is that of the staged copy, so the answer agrees with the file that
        // is served.
        if (!publish::FilterInfo(*filterVersion, hashed.size, info, error))
            return Fail("--filter " + filter + ": " + error);
        if (!recordText(base + "/info", info)) return Fail(error);
        std::printf("filter %s: version %u, %llu bytes\n", pattern.c_str(), *filterVersion,
                    static_cast<unsigned long long>(hashed.size));
    }

    // Written directly and not through recordText, since the list can't hold its own hash. It must
    // come after the last recorded file and before Commit, which puts the folder in its place.
    if (!staged.WriteText(publish::kChecksumFile, publish::ChecksumList(published), error) ||
        !staged.Commit(error))
        return Fail(error);
    // One is added for the checksum file, which is not in the list. A run without components or
    // filter reports 3: the package, its version-information file and the checksums.
    std::printf("published %s: %zu files%s\n", out.c_str(), published.size() + 1,
                warnings ? ", with warnings about unsigned executables" : "");
    return 0;
}
