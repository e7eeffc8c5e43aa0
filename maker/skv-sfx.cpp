// skv-sfx: the self-extractor stub of the program package. A package is this program followed by a
// gzip-compressed tar archive, a footer (the archive's length, 8 bytes little-endian, then
// "SKVSFX01") and the appended signature. Run with -y it finds the archive through its own
// executable and unpacks it into its current directory.
//
// Extraction is staged: every entry is written below a hidden folder of the current directory first
// and moved into place only once the whole archive has been written, so a damaged archive, an unsafe
// entry or a full disk leaves the current directory as it was.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "maker/SfxEntryPaths.h"

namespace {

enum ExitCode : int {
    kOk = 0,
    kUsage = 1,
    kNoArchive = 2,     // the own executable cannot be read or carries no archive
    kDamaged = 3,       // the archive cannot be read
    kUnsafe = 4,        // an entry would leave the folder, or is a device or FIFO
    kWriteFailed = 5,   // writing the staged files failed (a full disk): nothing was changed
    kCommitFailed = 6,  // moving the staged files into place failed: the folder may be mixed
};

constexpr char kFooterMagic[8] = {'S', 'K', 'V', 'S', 'F', 'X', '0', '1'};
constexpr char kSignatureMagic[] = "~Module signature appended~\n";
constexpr size_t kSignatureMagicSize = sizeof(kSignatureMagic) - 1;
constexpr size_t kSignatureHeaderSize = 12;
constexpr size_t kBlock = 1 << 20;

void Usage(FILE* to) {
    std::fprintf(to,
                 "Usage: PACKAGE -y\n"
                 "Unpacks the archive this program carries into the current directory.\n"
                 "Exit codes: 0 done; 1 usage; 2 no archive found in the program; 3 archive damaged;\n"
                 "4 an entry would leave the folder (absolute path, \"..\", a link pointing out)\n"
                 "or is a device or FIFO; 5 writing failed (a full disk), the folder is unchanged;\n"
                 "6 moving the unpacked files into place failed, the folder may hold a mix of old\n"
                 "and new files. Set-user-ID, set-group-ID and world-writable bits are dropped.\n");
}

bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

// Where the archive lies in the executable: [offset, offset + length).
bool LocateArchive(int fd, uint64_t& offset, uint64_t& length) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    uint64_t end = static_cast<uint64_t>(info.st_size);
    char magic[kSignatureMagicSize];
    if (end >= kSignatureMagicSize + kSignatureHeaderSize &&
        ReadAt(fd, magic, sizeof(magic), end - kSignatureMagicSize) &&
        std::memcmp(magic, kSignatureMagic, kSignatureMagicSize) == 0) {
        unsigned char header[kSignatureHeaderSize];
        if (!ReadAt(fd, header, sizeof(header), end - kSignatureMagicSize - kSignatureHeaderSize))
            return false;
        uint64_t signatureLength = (uint64_t{header[8]} << 24) | (uint64_t{header[9]} << 16) |
                                   (uint64_t{header[10]} << 8) | header[11];
        uint64_t trailer = kSignatureMagicSize + kSignatureHeaderSize + signatureLength;
        if (trailer > end) return false;
        end -= trailer;
    }
    unsigned char footer[16];
    if (end < sizeof(footer) || !ReadAt(fd, footer, sizeof(footer), end - sizeof(footer))) return false;
    if (std::memcmp(footer + 8, kFooterMagic, sizeof(kFooterMagic)) != 0) return false;
    length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | footer[i];
    if (length > end - sizeof(footer)) return false;
    offset = end - sizeof(footer) - length;
    return true;
}

struct Source {
    int fd;
    uint64_t position;
    uint64_t end;
    char* buffer;
};

la_ssize_t ReadSource(struct archive*, void* data, const void** block) {
    auto* source = static_cast<Source*>(data);
    uint64_t left = source->end - source->position;
    size_t want = left < kBlock ? static_cast<size_t>(left) : kBlock;
    if (want == 0) return 0;
    ssize_t got;
    do {
        got = ::pread(source->fd, source->buffer, want, static_cast<off_t>(source->position));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    source->position += static_cast<uint64_t>(got);
    *block = source->buffer;
    return got;
}

// Only files, folders and links are unpacked: a device node or FIFO in the main program folder of a
// root run would be a door into the system.
bool IsPlainEntry(struct archive_entry* entry) {
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
        case AE_IFLNK:
            return true;
        case 0:  // a hard link may carry no type of its own; it can only name an entry unpacked before
            return archive_entry_hardlink(entry) != nullptr;
        default:
            return false;
    }
}

bool RemoveTree(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return ::unlink(path.c_str()) == 0;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool ok = true;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        ok = RemoveTree(path + "/" + entry->d_name) && ok;
    }
    ::closedir(dir);
    return ::rmdir(path.c_str()) == 0 && ok;
}

int Extract(int fd, uint64_t offset, uint64_t length, const std::string& staging) {
    static char buffer[kBlock];
    Source source{fd, offset, offset + length, buffer};
    struct archive* in = archive_read_new();
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    struct archive* out = archive_write_disk_new();
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    int code = kOk;
    if (archive_read_open(in, &source, nullptr, ReadSource, nullptr) != ARCHIVE_OK) code = kDamaged;
    while (code == kOk) {
        struct archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) {
            std::fprintf(stderr, "skv-sfx: %s\n", archive_error_string(in));
            code = kDamaged;
            break;
        }
        const char* name = archive_entry_pathname(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (!EntryStaysInside(entry)) {
            std::fprintf(stderr, "skv-sfx: unsafe entry %s\n", name ? name : "(unnamed)");
            code = kUnsafe;
            break;
        }
        if (!IsPlainEntry(entry)) {
            std::fprintf(stderr, "skv-sfx: special file %s\n", name);
            code = kUnsafe;
            break;
        }
        archive_entry_set_pathname(entry, (staging + "/" + name).c_str());
        if (hardlink) archive_entry_set_hardlink(entry, (staging + "/" + hardlink).c_str());
        // A failed write comes back as a mere warning (a full disk, a cut-short file): every write
        // must succeed outright.
        if (archive_write_header(out, entry) != ARCHIVE_OK) {
            std::fprintf(stderr, "skv-sfx: %s\n", archive_error_string(out));
            code = kWriteFailed;
            break;
        }
        const void* block;
        size_t size;
        la_int64_t at;
        while ((rc = archive_read_data_block(in, &block, &size, &at)) == ARCHIVE_OK) {
            if (archive_write_data_block(out, block, size, at) != ARCHIVE_OK) {
                std::fprintf(stderr, "skv-sfx: %s\n", archive_error_string(out));
                code = kWriteFailed;
                break;
            }
        }
        if (code == kOk && rc != ARCHIVE_EOF) {
            std::fprintf(stderr, "skv-sfx: %s\n", archive_error_string(in));
            code = kDamaged;
        }
        if (code == kOk && archive_write_finish_entry(out) != ARCHIVE_OK) {
            std::fprintf(stderr, "skv-sfx: %s\n", archive_error_string(out));
            code = kWriteFailed;
        }
    }
    if (archive_write_close(out) != ARCHIVE_OK && code == kOk) {
        std::fprintf(stderr, "skv-sfx: %s\n", archive_error_string(out));
        code = kWriteFailed;
    }
    archive_write_free(out);
    archive_read_free(in);
    return code;
}

// Test hook: stop (SIGSTOP) after this many entries were moved into place, so that a test can kill
// the extractor in the middle of the installation.
long StopAfterMoves() {
    const char* text = std::getenv("SKV_SFX_STOP_AFTER_MOVES");
    return text ? std::strtol(text, nullptr, 10) : 0;
}

bool MoveInto(const std::string& from, const std::string& to, long& moved) {
    DIR* dir = ::opendir(from.c_str());
    if (!dir) return false;
    bool ok = true;
    while (ok) {
        dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string source = from + "/" + entry->d_name, target = to + "/" + entry->d_name;
        struct stat sourceInfo {
        }, targetInfo{};
        if (::lstat(source.c_str(), &sourceInfo) != 0) {
            ok = false;
            break;
        }
        bool targetExists = ::lstat(target.c_str(), &targetInfo) == 0;
        if (S_ISDIR(sourceInfo.st_mode) && targetExists && S_ISDIR(targetInfo.st_mode)) {
            ok = MoveInto(source, target, moved) && ::rmdir(source.c_str()) == 0;
            continue;
        }
        if (targetExists && S_ISDIR(targetInfo.st_mode) != S_ISDIR(sourceInfo.st_mode) &&
            !RemoveTree(target)) {
            ok = false;
            break;
        }
        ok = ::rename(source.c_str(), target.c_str()) == 0;
        long stopAfter = StopAfterMoves();
        if (ok && stopAfter > 0 && ++moved == stopAfter) ::raise(SIGSTOP);
    }
    ::closedir(dir);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage(stdout);
        return kOk;
    }
    if (argc != 2 || std::strcmp(argv[1], "-y") != 0) {
        Usage(stderr);
        return kUsage;
    }
    int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    uint64_t offset = 0, length = 0;
    if (self < 0 || !LocateArchive(self, offset, length)) {
        std::fprintf(stderr, "skv-sfx: this program carries no archive\n");
        return kNoArchive;
    }
    // Nothing unpacked is anyone's to change: the world-writable bit goes through the mask (for the
    // folders libarchive makes on the way as well). Set-user-ID and set-group-ID bits are never
    // restored, as permissions are not (no ARCHIVE_EXTRACT_PERM).
    ::umask(::umask(0) | S_IWOTH);
    const std::string staging = ".skv-sfx-" + std::to_string(::getpid());
    if (!RemoveTree(staging) || ::mkdir(staging.c_str(), 0700) != 0) {
        std::fprintf(stderr, "skv-sfx: cannot create %s: %s\n", staging.c_str(), std::strerror(errno));
        return kWriteFailed;
    }
    int code = Extract(self, offset, length, staging);
    ::close(self);
    if (code != kOk) {
        // What was written so far goes; the current directory was not touched.
        (void)RemoveTree(staging);
        return code;
    }
    long moved = 0;
    if (!MoveInto(staging, ".", moved)) {
        std::fprintf(stderr, "skv-sfx: moving files into place failed: %s\n", std::strerror(errno));
        (void)RemoveTree(staging);
        return kCommitFailed;
    }
    ::rmdir(staging.c_str());
    return kOk;
}
