// The self-extractor's check of an archive entry's names: the entry, and the target of a hard or
// symbolic link, must each be a relative path without ".." components.
#pragma once

#include <archive_entry.h>

#include <string_view>

inline bool StaysInside(const char* path) {
    if (!path || !*path || path[0] == '/') return false;
    std::string_view text = path;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end - start == 2 && text.compare(start, 2, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

inline bool EntryStaysInside(struct archive_entry* entry) {
    const char* hardlink = archive_entry_hardlink(entry);
    const char* symlink = archive_entry_symlink(entry);
    return StaysInside(archive_entry_pathname(entry)) && (!hardlink || StaysInside(hardlink)) &&
           (!symlink || StaysInside(symlink));
}
