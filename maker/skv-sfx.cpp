// skv-sfx: the self-extractor stub of the program package. A package is this program followed by a
// gzip-compressed tar archive, a footer (the archive's length, 8 bytes little-endian, then
// "SKVSFX01") and the appended signature (skv-sign's trailer, or on Windows the Authenticode
// certificate table at the end of the file). Run with -y it finds the archive through its own
// executable and unpacks it into its current directory.
//
// Extraction is staged: every entry is written below a hidden folder of the current directory first
// and moved into place only once the whole archive has been written, so a damaged archive, an unsafe
// entry or a full disk leaves the current directory as it was.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "maker/PeCertificateTable.h"
#include "maker/SfxEntryPaths.h"
#include "platform/Process.h"
#include "platform/SelfExtraction.h"

namespace fs = std::filesystem;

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

bool ReadAt(std::ifstream& file, void* buffer, size_t size, uint64_t offset) {
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    return file.gcount() == static_cast<std::streamsize>(size);
}

uint64_t Le(const unsigned char* bytes, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// An Authenticode signature is a certificate table at the end of a PE file, preceded by zeros up
// to an 8-byte boundary: what lies before it.
bool StripCertificateTable(std::ifstream& file, uint64_t& end) {
    uint64_t tableOffset = 0, tableSize = 0;
    const auto read = [&](void* buffer, size_t size, uint64_t offset) {
        return offset + size <= end && ReadAt(file, buffer, size, offset);
    };
    if (!pe::FindCertificateTable(read, tableOffset, tableSize) || tableSize == 0) return true;
    // A table anywhere but at the very end would leave bytes after it that nothing accounts for.
    if (tableOffset > end || tableSize != end - tableOffset) return false;
    end = tableOffset;
    unsigned char padding[8];
    if (end >= sizeof(padding) && ReadAt(file, padding, sizeof(padding), end - sizeof(padding))) {
        for (int i = 7; i > 0 && padding[i] == 0; --i) --end;
    }
    return true;
}

// Where the archive lies in the executable: [offset, offset + length).
bool LocateArchive(std::ifstream& file, uint64_t& offset, uint64_t& length) {
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0) return false;
    uint64_t end = static_cast<uint64_t>(size);
    if (!StripCertificateTable(file, end)) return false;
    char magic[kSignatureMagicSize];
    if (end >= kSignatureMagicSize + kSignatureHeaderSize &&
        ReadAt(file, magic, sizeof(magic), end - kSignatureMagicSize) &&
        std::memcmp(magic, kSignatureMagic, kSignatureMagicSize) == 0) {
        unsigned char header[kSignatureHeaderSize];
        if (!ReadAt(file, header, sizeof(header), end - kSignatureMagicSize - kSignatureHeaderSize))
            return false;
        uint64_t signatureLength = (uint64_t{header[8]} << 24) | (uint64_t{header[9]} << 16) |
                                   (uint64_t{header[10]} << 8) | header[11];
        uint64_t trailer = kSignatureMagicSize + kSignatureHeaderSize + signatureLength;
        if (trailer > end) return false;
        end -= trailer;
    }
    unsigned char footer[16];
    if (end < sizeof(footer) || !ReadAt(file, footer, sizeof(footer), end - sizeof(footer))) return false;
    if (std::memcmp(footer + 8, kFooterMagic, sizeof(kFooterMagic)) != 0) return false;
    length = Le(footer, 8);
    if (length > end - sizeof(footer)) return false;
    offset = end - sizeof(footer) - length;
    return true;
}

struct Source {
    std::ifstream* file;
    uint64_t position;
    uint64_t end;
    char* buffer;
};

la_ssize_t ReadSource(struct archive*, void* data, const void** block) {
    auto* source = static_cast<Source*>(data);
    uint64_t left = source->end - source->position;
    size_t want = left < kBlock ? static_cast<size_t>(left) : kBlock;
    if (want == 0) return 0;
    if (!ReadAt(*source->file, source->buffer, want, source->position)) return -1;
    source->position += want;
    *block = source->buffer;
    return static_cast<la_ssize_t>(want);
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

// Never follows a link: a link is removed, not what it leads to.
bool RemoveTree(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    return !error;
}

int Extract(std::ifstream& file, uint64_t offset, uint64_t length, const std::string& staging) {
    static char buffer[kBlock];
    Source source{&file, offset, offset + length, buffer};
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
        const char* name = EntryPathname(entry);
        const char* hardlink = EntryHardlink(entry);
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
        SetEntryPathname(entry, (staging + "/" + name).c_str());
        if (hardlink) SetEntryHardlink(entry, (staging + "/" + hardlink).c_str());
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

// Moves what from holds into to, merging folders; error says why it stopped.
bool MoveInto(const fs::path& from, const fs::path& to, long& moved, std::error_code& error) {
    for (fs::directory_iterator it(from, error), done; !error && it != done; it.increment(error)) {
        const fs::path source = it->path(), target = to / source.filename();
        const fs::file_status sourceStatus = fs::symlink_status(source, error);
        if (error) return false;
        const fs::file_status targetStatus = fs::symlink_status(target, error);
        if (error && targetStatus.type() != fs::file_type::not_found) return false;
        error.clear();
        const bool sourceIsFolder = fs::is_directory(sourceStatus),
                   targetIsFolder = fs::is_directory(targetStatus);
        if (sourceIsFolder && targetIsFolder) {
            if (!MoveInto(source, target, moved, error) || !fs::remove(source, error)) return false;
            continue;
        }
        if (fs::exists(targetStatus) && targetIsFolder != sourceIsFolder) {
            fs::remove_all(target, error);
            if (error) return false;
        }
        fs::rename(source, target, error);
        if (error) return false;
        long stopAfter = StopAfterMoves();
        if (stopAfter > 0 && ++moved == stopAfter) platform::StopHere();
    }
    return !error;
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
    std::ifstream self(platform::OwnExecutableForReading(), std::ios::binary);
    uint64_t offset = 0, length = 0;
    if (!self || !LocateArchive(self, offset, length)) {
        std::fprintf(stderr, "skv-sfx: this program carries no archive\n");
        return kNoArchive;
    }
    // Nothing unpacked is anyone's to change: the world-writable bit goes through the mask (for the
    // folders libarchive makes on the way as well). Set-user-ID and set-group-ID bits are never
    // restored, as permissions are not (no ARCHIVE_EXTRACT_PERM).
    platform::WithholdWorldWrite();
    const std::string staging = ".skv-sfx-" + std::to_string(platform::GetCurrentProcessId());
    std::error_code error;
    if (!RemoveTree(staging) || !platform::CreatePrivateFolder(staging, error)) {
        std::fprintf(stderr, "skv-sfx: cannot create %s: %s\n", staging.c_str(), error.message().c_str());
        return kWriteFailed;
    }
    int code = Extract(self, offset, length, staging);
    self.close();
    if (code != kOk) {
        // What was written so far goes; the current directory was not touched.
        (void)RemoveTree(staging);
        return code;
    }
    long moved = 0;
    if (!MoveInto(staging, ".", moved, error)) {
        std::fprintf(stderr, "skv-sfx: moving files into place failed: %s\n", error.message().c_str());
        (void)RemoveTree(staging);
        return kCommitFailed;
    }
    fs::remove(staging, error);
    return kOk;
}
