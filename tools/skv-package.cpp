// skv-package: packages a folder into a signed self-extracting program package and writes the
// version-information file that describes it.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Signing.h"

namespace {

constexpr char kFooterMagic[8] = {'S', 'K', 'V', 'S', 'F', 'X', '0', '1'};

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

int UsageError(const std::string& message) {
    std::fprintf(stderr, "skv-package: %s\n%s", message.c_str(), kUsage);
    return 2;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "skv-package: %s\n", message.c_str());
    return 1;
}

bool IsVersion(const std::string& text) {
    unsigned a, b, c;
    char tail;
    return std::sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) == 3 && a != 0;
}

std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool CopyInto(const std::string& from, int to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    static char buffer[1 << 20];
    ssize_t n;
    bool ok = true;
    while ((n = ::read(in, buffer, sizeof(buffer))) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || !platform::WriteAll(to, buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    return ok;
}

struct Packer {
    struct archive* out;
    struct archive* disk;
    std::string error;

    bool Add(const std::string& root, const std::string& relative) {
        std::string path = root + "/" + relative;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return Error(path, std::strerror(errno));
        struct archive_entry* entry = archive_entry_new();
        archive_entry_copy_sourcepath(entry, path.c_str());
        if (archive_read_disk_entry_from_file(disk, entry, -1, &info) != ARCHIVE_OK) {
            archive_entry_free(entry);
            return Error(path, archive_error_string(disk));
        }
        archive_entry_set_pathname(entry, relative.c_str());
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        archive_entry_set_uname(entry, "root");
        archive_entry_set_gname(entry, "root");
        bool ok = archive_write_header(out, entry) == ARCHIVE_OK;
        archive_entry_free(entry);
        if (!ok) return Error(path, archive_error_string(out));
        if (S_ISREG(info.st_mode)) {
            int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) return Error(path, std::strerror(errno));
            static char buffer[1 << 20];
            ssize_t n;
            while ((n = ::read(in, buffer, sizeof(buffer))) != 0) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 || archive_write_data(out, buffer, static_cast<size_t>(n)) != n) {
                    ::close(in);
                    return Error(path, n < 0 ? std::strerror(errno) : archive_error_string(out));
                }
            }
            ::close(in);
        }
        if (S_ISDIR(info.st_mode)) return AddChildren(root, relative);
        return true;
    }

    // Every entry of root/relative (root itself when relative is empty), names relative to root.
    bool AddChildren(const std::string& root, const std::string& relative) {
        const std::string path = relative.empty() ? root : root + "/" + relative;
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return Error(path, std::strerror(errno));
        std::vector<std::string> names;
        while (dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(dir);
        for (const auto& name : names)
            if (!Add(root, relative.empty() ? name : relative + "/" + name)) return false;
        return true;
    }

    bool Error(const std::string& path, const char* why) {
        error = path + ": " + (why ? why : "failed");
        return false;
    }
};

// Writes the archive of the folder's contents to fd.
bool WriteArchive(const std::string& folder, int fd, std::string& error) {
    Packer packer{archive_write_new(), archive_read_disk_new(), {}};
    archive_write_add_filter_gzip(packer.out);
    archive_write_set_format_pax_restricted(packer.out);
    archive_read_disk_set_symlink_physical(packer.disk);
    archive_read_disk_set_standard_lookup(packer.disk);
    bool ok = archive_write_open_fd(packer.out, fd) == ARCHIVE_OK;
    if (!ok) packer.error = archive_error_string(packer.out);
    if (ok) ok = packer.AddChildren(folder, "");
    if (archive_write_close(packer.out) != ARCHIVE_OK && ok) {
        ok = false;
        packer.error = archive_error_string(packer.out);
    }
    archive_write_free(packer.out);
    archive_read_free(packer.disk);
    error = packer.error;
    return ok;
}

std::string Folder(const std::string& path) {
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? "." : path.substr(0, cut);
}

std::string Name(const std::string& path) {
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder, out, versionFile, version, language, channel, packagePath, stub;
    std::string updateLauncher = "false", minimal = "1.0.0";
    platform::signing::SignerFiles signer;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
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
    if (folder.empty() || out.empty() || versionFile.empty() || version.empty() || language.empty() ||
        channel.empty() || signer.keyPath.empty() || signer.chainPath.empty())
        return UsageError(
            "--folder, --out, --version-file, --version, --language, --channel, --key and "
            "--cert are required");
    if (!IsVersion(version)) return UsageError("--version must be MAJOR.MINOR.BUILD with MAJOR above 0");
    if (!IsVersion(minimal))
        return UsageError("--minimal-version must be MAJOR.MINOR.BUILD with MAJOR above 0");
    if (updateLauncher != "true" && updateLauncher != "false")
        return UsageError("--update-launcher is true or false");
    if (packagePath.empty()) packagePath = Name(out);
    if (stub.empty()) {
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) return Fail("cannot find the self-extractor; give --stub");
        self[n] = '\0';
        stub = Folder(self) + "/skv-sfx";
    }
    struct stat folderInfo {};
    if (::stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode))
        return Fail(folder + " is not a folder");

    // The package: stub, archive, footer, then the signature over all of it.
    const std::string temporary = out + ".part";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return Fail(temporary + ": " + std::strerror(errno));
    auto abandon = [&](const std::string& message) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return Fail(message);
    };
    if (!CopyInto(stub, fd)) return abandon("cannot copy the self-extractor " + stub);
    off_t archiveStart = ::lseek(fd, 0, SEEK_END);
    std::string error;
    if (!WriteArchive(folder, fd, error)) return abandon("archive: " + error);
    off_t archiveEnd = ::lseek(fd, 0, SEEK_END);
    uint64_t length = static_cast<uint64_t>(archiveEnd - archiveStart);
    unsigned char footer[16];
    for (int i = 0; i < 8; ++i) footer[i] = static_cast<unsigned char>(length >> (8 * i));
    std::memcpy(footer + 8, kFooterMagic, sizeof(kFooterMagic));
    if (!platform::WriteAll(fd, footer, sizeof(footer)) || ::fsync(fd) != 0)
        return abandon(std::strerror(errno));
    ::close(fd);
    if (!platform::signing::SignFile(temporary, signer, error)) {
        ::unlink(temporary.c_str());
        return Fail("signing: " + error);
    }
    struct stat packageInfo {};
    if (::stat(temporary.c_str(), &packageInfo) != 0 || ::rename(temporary.c_str(), out.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return Fail(out + ": " + std::strerror(errno));
    }

    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skyvane>\n";
    xml += "  <packageVersion>" + version + "</packageVersion>\n";
    xml += "  <packageFilePath>" + XmlEscape(packagePath) + "</packageFilePath>\n";
    xml += "  <packageLanguage>" + XmlEscape(language) + "</packageLanguage>\n";
    xml += "  <packageSize>" + std::to_string(packageInfo.st_size) + "</packageSize>\n";
    xml += "  <programChannel>" + XmlEscape(channel) + "</programChannel>\n";
    xml += "  <updateLauncher minimalVersion=\"" + minimal + "\">" + updateLauncher + "</updateLauncher>\n";
    xml += "</skyvane>\n";
    int systemError = 0;
    if (!platform::ReplaceFile(versionFile, xml.data(), xml.size(), {}, &systemError))
        return Fail(versionFile + ": " + std::strerror(systemError));
    std::printf("%s %lld bytes, version %s\n", out.c_str(), static_cast<long long>(packageInfo.st_size),
                version.c_str());
    return 0;
}
