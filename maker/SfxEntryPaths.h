// The self-extractor's check of an archive entry's names: the entry, and the target of a hard or
// symbolic link, must each be a relative path without ".." components. On Windows a name must also
// mean the same to the system as it reads: "\" separates too, and a name the system would turn into
// a drive, a stream, a device or another name (trailing dots and blanks are dropped) is refused.
#pragma once

#include <archive_entry.h>

#include <cctype>
#include <string>
#include <string_view>

enum class PathRules { kPosix, kWindows };

#ifdef _WIN32
inline constexpr PathRules kHostPathRules = PathRules::kWindows;
#else
inline constexpr PathRules kHostPathRules = PathRules::kPosix;
#endif

// "CON", "nul.txt", "Com1 .log": names that open a device in any folder.
inline bool IsWindowsDeviceName(std::string_view component) {
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper;
    for (char c : base) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (upper == name) return true;
    if (upper.size() < 4) return false;
    const std::string_view stem = std::string_view(upper).substr(0, 3),
                           digit = std::string_view(upper).substr(3);
    if (stem != "COM" && stem != "LPT") return false;
    // COM1-COM9 (COM0 too), LPT likewise, and the superscript digits Windows also takes (¹ ² ³ in UTF-8).
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
           digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

inline bool StaysInside(const char* path, PathRules rules = kHostPathRules) {
    const bool windows = rules == PathRules::kWindows;
    if (!path || !*path || path[0] == '/' || (windows && path[0] == '\\')) return false;
    std::string_view text = path;
    // A drive ("C:x"), a stream ("a:b") or a device path ("\\?\"): never a plain relative name there.
    if (windows && text.find_first_of(":*?\"<>|") != std::string_view::npos) return false;
    const std::string_view separators = windows ? std::string_view("/\\") : std::string_view("/");
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        if (part == "..") return false;
        if (windows && !part.empty() && part != ".") {
            // "...", ". .", "x." would lose their trailing dots and blanks: ".." in disguise, or a
            // name other than the one checked.
            if (part.back() == '.' || part.back() == ' ') return false;
            for (unsigned char c : part)
                if (c < 0x20) return false;
            if (IsWindowsDeviceName(part)) return false;
        }
        start = end + 1;
    }
    return true;
}

// The entry's names as the host's file calls take them: UTF-8 on Windows, where libarchive's narrow
// names are in the ANSI code page (and missing for characters it lacks); the locale's here.
#ifdef _WIN32
inline const char* EntryPathname(struct archive_entry* entry) {
    return archive_entry_pathname_utf8(entry);
}
inline const char* EntryHardlink(struct archive_entry* entry) {
    return archive_entry_hardlink_utf8(entry);
}
inline const char* EntrySymlink(struct archive_entry* entry) {
    return archive_entry_symlink_utf8(entry);
}
inline void SetEntryPathname(struct archive_entry* entry, const char* name) {
    archive_entry_update_pathname_utf8(entry, name);
}
inline void SetEntryHardlink(struct archive_entry* entry, const char* name) {
    archive_entry_update_hardlink_utf8(entry, name);
}
#else
inline const char* EntryPathname(struct archive_entry* entry) {
    return archive_entry_pathname(entry);
}
inline const char* EntryHardlink(struct archive_entry* entry) {
    return archive_entry_hardlink(entry);
}
inline const char* EntrySymlink(struct archive_entry* entry) {
    return archive_entry_symlink(entry);
}
inline void SetEntryPathname(struct archive_entry* entry, const char* name) {
    archive_entry_set_pathname(entry, name);
}
inline void SetEntryHardlink(struct archive_entry* entry, const char* name) {
    archive_entry_set_hardlink(entry, name);
}
#endif

inline bool EntryStaysInside(struct archive_entry* entry, PathRules rules = kHostPathRules) {
    const char* hardlink = EntryHardlink(entry);
    const char* symlink = EntrySymlink(entry);
    return StaysInside(EntryPathname(entry), rules) && (!hardlink || StaysInside(hardlink, rules)) &&
           (!symlink || StaysInside(symlink, rules));
}
