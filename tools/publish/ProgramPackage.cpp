/*
 * Builds a self-extracting package as one file and produces the text that describes it. The file
 * grows front to back under a temporary name: a stub is copied in, a folder follows as a
 * compressed archive, and a 16-byte footer records the archive's length. These steps share one
 * descriptor and write at its current position, so their order is the file's layout. After that
 * the file is closed, signed by path and renamed into place. A failure on the way removes the
 * temporary file and leaves an error text.
 */
#include "tools/publish/ProgramPackage.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/UniqueFd.h"

namespace publish {
namespace {

// Fills bytes 8 to 15 of the footer. The array has no terminating NUL, so its sizeof is exactly 8.
constexpr char kFooterMagic[8] = {'S', 'K', 'V', 'S', 'F', 'X', '0', '1'};

// Apostrophes stay as they are, which is valid in element text and in attributes quoted with
// double quotes, but not in single-quoted ones. Other bytes, UTF-8 included, pass through
// unchanged.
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

// Appends at the current position of to, which stays open for the caller. An interrupted read is
// retried and a read of 0 bytes ends the copy; after false, part of the source may already be
// written. The static buffer keeps 1 MiB off the stack but makes concurrent calls unsuitable.
bool CopyInto(const std::string& from, int to) {
    platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    static char buffer[1 << 20];
    ssize_t n;
    while ((n = ::read(in.Get(), buffer, sizeof(buffer))) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || !platform::WriteAll(to, buffer, static_cast<size_t>(n))) return false;
    }
    return true;
}

// Walks a folder by mutual recursion: Add writes one entry and AddChildren calls it for each name
// in a folder. The first failure stops the whole walk, so error keeps that one reason. Both
// archive handles are borrowed; WriteArchive creates and frees them.
struct Packer {
    struct archive* out;
    struct archive* disk;
    std::string error;

    bool Add(const std::string& root, const std::string& relative) {
        std::string path = root + "/" + relative;
        struct stat info {};
        // lstat describes a link itself and not its target, so links are stored as links and a
        // linked folder is not walked.
        if (::lstat(path.c_str(), &info) != 0) return Error(path, std::strerror(errno));
        struct archive_entry* entry = archive_entry_new();
        archive_entry_copy_sourcepath(entry, path.c_str());
        if (archive_read_disk_entry_from_file(disk, entry, -1, &info) != ARCHIVE_OK) {
            archive_entry_free(entry);
            return Error(path, archive_error_string(disk));
        }
        // Set after the disk lookup, so that the archive holds the relative name: root
        // "/build/app" with relative "bin/tool" is stored as "bin/tool". The owner fields below
        // likewise replace what the lookup found on the building machine.
        archive_entry_set_pathname(entry, relative.c_str());
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        archive_entry_set_uname(entry, "root");
        archive_entry_set_gname(entry, "root");
        bool ok = archive_write_header(out, entry) == ARCHIVE_OK;
        archive_entry_free(entry);
        if (!ok) return Error(path, archive_error_string(out));
        if (S_ISREG(info.st_mode)) {
            platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!in) return Error(path, std::strerror(errno));
            static char buffer[1 << 20];
            ssize_t n;
            while ((n = ::read(in.Get(), buffer, sizeof(buffer))) != 0) {
                if (n < 0 && errno == EINTR) continue;
                // A short count is an error too: the header already fixed the entry's size, so a
                // file that grew since lstat ends up here.
                if (n < 0 || archive_write_data(out, buffer, static_cast<size_t>(n)) != n)
                    return Error(path, n < 0 ? std::strerror(errno) : archive_error_string(out));
            }
        }
        if (S_ISDIR(info.st_mode)) return AddChildren(root, relative);
        return true;
    }

    // Every entry of root/relative (root itself when relative is empty), names relative to root.
    bool AddChildren(const std::string& root, const std::string& relative) {
        const std::string path = relative.empty() ? root : root + "/" + relative;
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return Error(path, std::strerror(errno));
        // Names are copied out and the folder is closed before any recursion, so a deep tree holds
        // no chain of open directories. The copies are needed because a later readdir may
        // overwrite d_name.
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
    // Closing flushes the data still held by the compressor, so it can fail on its own. It runs
    // after a failed walk too, but then the earlier reason is kept. The descriptor stays open for
    // the footer.
    if (archive_write_close(packer.out) != ARCHIVE_OK && ok) {
        ok = false;
        packer.error = archive_error_string(packer.out);
    }
    archive_write_free(packer.out);
    archive_read_free(packer.disk);
    error = packer.error;
    return ok;
}

}  // namespace

// The trailing %c detects leftovers: "1.2.3" converts 3 fields and passes, "1.2.3x" converts 4 and
// "1.2" only 2, so both are refused. "0.9.1" fails on its major number.
bool IsPackageVersion(const std::string& text) {
    unsigned a, b, c;
    char tail;
    return std::sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) == 3 && a != 0;
}

bool WriteSignedPackage(const std::string& folder, const std::string& stub,
                        const platform::signing::SignerFiles& signer, const std::string& out, uint64_t& size,
                        std::string& error, const AuthenticodeSigner* authenticode) {
    struct stat folderInfo {};
    if (::stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) {
        error = folder + " is not a folder";
        return false;
    }
    // The package: stub, archive, footer, then the signature over all of it.
    const std::string temporary = out + ".part";
    platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    if (!fd) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    // The message argument is built before this body runs, so callers can put strerror(errno) in
    // it without the cleanup here changing errno first.
    auto abandon = [&](const std::string& message) {
        fd.Reset();
        ::unlink(temporary.c_str());
        error = message;
        return false;
    };
    if (!CopyInto(stub, fd.Get())) return abandon("cannot copy the self-extractor " + stub);
    off_t archiveStart = ::lseek(fd.Get(), 0, SEEK_END);
    std::string archiveError;
    if (!WriteArchive(folder, fd.Get(), archiveError)) return abandon("archive: " + archiveError);
    off_t archiveEnd = ::lseek(fd.Get(), 0, SEEK_END);
    // Bytes 0 to 7 of the footer hold this length, lowest byte first. With a stub of 1000 bytes
    // and an archive ending at 5096, the length is 4096 and is stored as 00 10 00 00 00 00 00 00;
    // the footer then ends at 5112, where the signature's input stops.
    uint64_t length = static_cast<uint64_t>(archiveEnd - archiveStart);
    unsigned char footer[16];
    for (int i = 0; i < 8; ++i) footer[i] = static_cast<unsigned char>(length >> (8 * i));
    std::memcpy(footer + 8, kFooterMagic, sizeof(kFooterMagic));
    if (!platform::WriteAll(fd.Get(), footer, sizeof(footer)) || ::fsync(fd.Get()) != 0)
        return abandon(temporary + ": " + std::strerror(errno));
    if (int closeError = fd.Close(); closeError != 0)
        return abandon(temporary + ": " + std::strerror(closeError));
    std::string signError;
    if (!platform::signing::SignFile(temporary, signer, signError)) return abandon("signing: " + signError);
    if (authenticode) {
        // The signer reads one file and writes another, so the result needs its own name. If
        // signing fails, SignWithAuthenticode removes that copy itself and abandon removes the
        // input.
        const std::string signedCopy = out + ".authenticode.part";
        if (!SignWithAuthenticode(temporary, signedCopy, *authenticode, signError)) return abandon(signError);
        if (::rename(signedCopy.c_str(), temporary.c_str()) != 0) {
            // Saved because the unlink below may change errno before the message is built.
            const int renameError = errno;
            ::unlink(signedCopy.c_str());
            return abandon(temporary + ": " + std::strerror(renameError));
        }
    }
    struct stat packageInfo {};
    // The size is taken after all signing, so it counts the signatures as well. size is set only
    // when the rename has succeeded too.
    if (::stat(temporary.c_str(), &packageInfo) != 0 || ::rename(temporary.c_str(), out.c_str()) != 0)
        return abandon(out + ": " + std::strerror(errno));
    size = static_cast<uint64_t>(packageInfo.st_size);
    return true;
}

// readlink writes no terminating NUL, so the string is built from the returned length.
// "/opt/tools/pack" gives "/opt/tools/skv-sfx"; whether that file exists is not checked.
std::string SelfExtractorBesideThisProgram() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return {};
    std::string path(self, static_cast<size_t>(n));
    size_t cut = path.find_last_of('/');
    return (cut == std::string::npos ? std::string(".") : path.substr(0, cut)) + "/skv-sfx";
}

// packageSize should be the size WriteSignedPackage reports, since the stub, footer and signatures
// count as well as the archive.
std::string VersionInformationXml(const VersionInformation& info, uint64_t packageSize) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<skyvane>\n";
    xml += "  <packageVersion>" + info.version + "</packageVersion>\n";
    xml += "  <packageFilePath>" + XmlEscape(info.packagePath) + "</packageFilePath>\n";
    xml += "  <packageLanguage>" + XmlEscape(info.language) + "</packageLanguage>\n";
    xml += "  <packageSize>" + std::to_string(packageSize) + "</packageSize>\n";
    xml += "  <programChannel>" + XmlEscape(info.channel) + "</programChannel>\n";
    xml += "  <updateLauncher minimalVersion=\"" + info.minimalVersion + "\">" +
           (info.updateLauncher ? "true" : "false") + "</updateLauncher>\n";
    xml += "</skyvane>\n";
    return xml;
}

}  // namespace publish
