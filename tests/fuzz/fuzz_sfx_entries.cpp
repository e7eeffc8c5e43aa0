// Fuzzes the self-extractor's read of its archive: gzip and tar through libarchive, as the stub opens
// them, and every entry's names through the stub's own check. An entry the check lets through must
// land inside the staging folder however its path is resolved.
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "maker/SfxEntryPaths.h"

namespace {

// Whether path, taken relative to a folder (from), resolves to a place inside that folder tree.
bool ResolvesInside(std::string_view path, std::vector<std::string_view> from = {}) {
    if (path.empty() || path[0] == '/') return false;
    std::vector<std::string_view> parts = std::move(from);
    while (!path.empty()) {
        size_t end = path.find('/');
        std::string_view part = path.substr(0, end);
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    return true;
}

// The folders above an entry, for a symbolic link's target.
std::vector<std::string_view> Parent(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t slash = path.rfind('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    while (!path.empty()) {
        size_t end = path.find('/');
        std::string_view part = path.substr(0, end);
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    struct archive* in = archive_read_new();
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    if (archive_read_open_memory(in, data, size) != ARCHIVE_OK) {
        archive_read_free(in);
        return 0;
    }
    for (int entries = 0; entries < 64; ++entries) {
        struct archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in, &entry);
        if (rc == ARCHIVE_EOF || rc < ARCHIVE_WARN) break;
        if (EntryStaysInside(entry)) {
            const char* name = archive_entry_pathname(entry);
            const char* hardlink = archive_entry_hardlink(entry);
            const char* symlink = archive_entry_symlink(entry);
            fuzz::Require(name && ResolvesInside(name));
            fuzz::Require(!hardlink || ResolvesInside(hardlink));
            fuzz::Require(!symlink || ResolvesInside(symlink, Parent(name)));
        }
        const void* block;
        size_t length;
        la_int64_t at;
        while ((rc = archive_read_data_block(in, &block, &length, &at)) == ARCHIVE_OK) {
        }
        if (rc != ARCHIVE_EOF) break;
    }
    archive_read_free(in);
    return 0;
}
