#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "platform/AtomicFile.h"
#include "platform/LastError.h"
#include "platform/Sleep.h"
#include "platform/SystemPaths.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"
#include "platform/posix/KernelVersionView.h"

namespace platform {
namespace {

constexpr const char* kHeader = "Windows Registry Editor Version 5.00";
constexpr const char* kRootPrefix = "HKEY_LOCAL_MACHINE\\";
// The launcher's hive holds a handful of values; anything near this size is not one.
constexpr size_t kMaxHiveSize = size_t(4) << 20;
// The writer lock is tried this many times, this far apart (5 s in all), through the sleep seam.
constexpr int kLockAttempts = 50;
constexpr uint32_t kLockRetryMs = 100;

// The hive is kept as its physical lines, each with its own line end, so that a write changes only
// the lines of the value it writes: comments, order, spacing and line ends stay byte for byte.
struct LineRange {
    size_t first = 0, last = 0;  // indexes into Hive::lines, inclusive
};
struct NamedValue {
    std::string name;              // UTF-8 as written; "" is the key's default value
    RegValue value;                // the effective (last) definition
    std::vector<LineRange> lines;  // every definition of this name in the key, in file order
};
struct Key {
    std::string path;     // UTF-8 as first written, relative to HKEY_LOCAL_MACHINE
    size_t lastLine = 0;  // the last header or value line of the key: new values go after it
    std::map<std::string, NamedValue> values;  // by folded name
};
struct Hive {
    std::vector<std::string> lines;  // raw, each with its line end (the last may have none)
    bool headerSeen = false;
    std::string lineEnd = "\r\n";     // the hive's own, for lines added to it
    std::map<std::string, Key> keys;  // by folded path
};

// Names compare without regard to case (ASCII letters, as the rest of the launcher's names).
std::string Fold(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && Fold(a) == Fold(b);
}

std::string ViewPath(const std::u16string& key, RegView view) {
    std::string path = Utf16ToUtf8(key);
    while (!path.empty() && path.back() == '\\') path.pop_back();
    if (view == RegView::Wow32) {
        const std::string software = "SOFTWARE\\";
        if (path.size() >= software.size() && SameText(path.substr(0, software.size()), software) &&
            !SameText(path.substr(software.size(), 12), "WOW6432Node\\"))
            path.insert(software.size(), "WOW6432Node\\");
    }
    return path;
}

Key* FindKey(Hive& hive, const std::string& path) {
    auto found = hive.keys.find(Fold(path));
    return found == hive.keys.end() ? nullptr : &found->second;
}

NamedValue* FindValue(Key& key, const std::string& name) {
    auto found = key.values.find(Fold(name));
    return found == key.values.end() ? nullptr : &found->second;
}

// ---- parsing ----

struct ParseError {
    size_t line;
    std::string what;
};

bool ParseQuoted(const std::string& text, size_t& pos, std::string& out) {
    if (pos >= text.size() || text[pos] != '"') return false;
    ++pos;
    out.clear();
    while (pos < text.size()) {
        char c = text[pos++];
        if (c == '"') return true;
        if (c == '\\') {
            if (pos >= text.size()) return false;
            c = text[pos++];
            if (c != '\\' && c != '"') return false;
        }
        out.push_back(c);
    }
    return false;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseHexBytes(const std::string& text, size_t pos, std::vector<uint8_t>& out) {
    out.clear();
    auto skipBlanks = [&] {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    };
    while (pos < text.size()) {
        skipBlanks();
        if (pos >= text.size()) break;
        int high = HexDigit(text[pos]);
        int low = pos + 1 < text.size() ? HexDigit(text[pos + 1]) : -1;
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
        pos += 2;
        skipBlanks();
        if (pos < text.size()) {
            if (text[pos] != ',') return false;
            ++pos;
        }
    }
    return true;
}

bool ParseData(const std::string& text, size_t pos, RegValue& value) {
    if (pos < text.size() && text[pos] == '"') {
        std::string content;
        if (!ParseQuoted(text, pos, content) || pos != text.size()) return false;
        value = RegValueFromString(Utf8ToUtf16(content), RegType::Sz);
        return true;
    }
    if (text.compare(pos, 6, "dword:") == 0) {
        pos += 6;
        if (text.size() - pos != 8) return false;
        uint32_t dword = 0;
        for (; pos < text.size(); ++pos) {
            int digit = HexDigit(text[pos]);
            if (digit < 0) return false;
            dword = dword << 4 | static_cast<uint32_t>(digit);
        }
        value = RegValueFromDword(dword);
        return true;
    }
    if (text.compare(pos, 4, "hex:") == 0) {
        value.type = RegType::Binary;
        return ParseHexBytes(text, pos + 4, value.data);
    }
    if (text.compare(pos, 4, "hex(") != 0) return false;
    pos += 4;
    size_t close = text.find("):", pos);
    if (close == std::string::npos || close == pos || close - pos > 8) return false;
    uint32_t number = 0;
    for (; pos < close; ++pos) {
        int digit = HexDigit(text[pos]);
        if (digit < 0) return false;
        number = number << 4 | static_cast<uint32_t>(digit);
    }
    value.type = static_cast<RegType>(number);
    return ParseHexBytes(text, close + 2, value.data);
}

// One physical line without its line end.
std::string_view LineText(const std::string& raw) {
    // A line ends with LF or CR LF; a CR anywhere else (a last line ending in CR included) is text.
    std::string_view text = raw;
    if (text.empty() || text.back() != '\n') return text;
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

size_t SkipBlanks(std::string_view text, size_t pos = 0) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    return pos;
}

// One logical line (a value may continue over several physical lines) into the hive.
bool ParseLogical(Hive& hive, const std::string& line, LineRange lines, Key*& current, ParseError& error) {
    size_t first = SkipBlanks(line);
    if (first == line.size() || line[first] == ';') return true;
    auto fail = [&](const char* what) {
        error = {lines.first + 1, what};
        return false;
    };
    if (!hive.headerSeen) {
        if (line.compare(first, std::string::npos, kHeader) != 0)
            return fail("missing the header \"Windows Registry Editor Version 5.00\"");
        hive.headerSeen = true;
        return true;
    }
    if (line[first] == '[') {
        if (line.back() != ']') return fail("unterminated key name");
        std::string path = line.substr(first + 1, line.size() - first - 2);
        const std::string prefix = kRootPrefix;
        if (path.size() < prefix.size() || !SameText(path.substr(0, prefix.size()), prefix))
            return fail("key outside HKEY_LOCAL_MACHINE");
        path.erase(0, prefix.size());
        current = &hive.keys.try_emplace(Fold(path), Key{path, lines.last, {}}).first->second;
        current->lastLine = lines.last;
        return true;
    }
    if (!current) return fail("value outside a key");
    size_t pos = first;
    std::string name;
    if (line[pos] == '@') {
        ++pos;
    } else if (!ParseQuoted(line, pos, name)) {
        return fail("malformed value name");
    }
    if (pos >= line.size() || line[pos] != '=') return fail("expected '=' after the value name");
    RegValue value;
    if (!ParseData(line, pos + 1, value)) return fail("malformed value data");
    NamedValue& named = current->values[Fold(name)];
    if (named.lines.empty()) named.name = name;
    named.value = std::move(value);
    named.lines.push_back(lines);
    current->lastLine = lines.last;
    return true;
}

// Splits content into physical lines and parses them. Continuations are appended in place, so a
// value over many lines costs time in proportion to its length.
bool ParseHive(const std::string& content, Hive& hive, ParseError& error) {
    for (size_t pos = 0; pos < content.size();) {
        size_t end = content.find('\n', pos);
        end = end == std::string::npos ? content.size() : end + 1;
        hive.lines.emplace_back(content, pos, end - pos);
        pos = end;
    }
    if (!hive.lines.empty()) {
        const std::string& firstLine = hive.lines.front();
        if (firstLine.size() >= 2 && firstLine.compare(firstLine.size() - 2, 2, "\r\n") == 0)
            hive.lineEnd = "\r\n";
        else if (!firstLine.empty() && firstLine.back() == '\n')
            hive.lineEnd = "\n";
    }
    Key* current = nullptr;
    std::string logical;
    LineRange range;
    bool continuing = false;
    for (size_t index = 0; index < hive.lines.size(); ++index) {
        std::string_view text = LineText(hive.lines[index]);
        if (index == 0 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        if (continuing) {
            logical.append(text.substr(SkipBlanks(text)));
            range.last = index;
        } else {
            logical.assign(text);
            range = {index, index};
            // Only hex data continues, with a backslash at the end of the line.
            size_t first = SkipBlanks(text);
            continuing = first < text.size() && (text[first] == '"' || text[first] == '@') &&
                         text.find("=hex") != std::string_view::npos;
        }
        if (continuing && !logical.empty() && logical.back() == '\\') {
            logical.pop_back();
            continue;
        }
        continuing = false;
        if (!ParseLogical(hive, logical, range, current, error)) return false;
    }
    if (continuing) {
        error = {range.first + 1, "unterminated continuation"};
        return false;
    }
    if (!hive.headerSeen && !hive.lines.empty()) {
        error = {1, "missing the header"};
        return false;
    }
    return true;
}

// Reads the hive like every other data file: never blocking on a FIFO, regular files only, and no
// larger than the cap. A missing hive reads empty.
bool ReadHiveFile(const std::string& file, std::string& content, ParseError& error) {
    content.clear();
    std::vector<uint8_t> bytes;
    int systemError = 0;
    if (ReadWholeFile(file, kMaxHiveSize, bytes, &systemError)) {
        content.assign(bytes.begin(), bytes.end());
        return true;
    }
    if (systemError == ENOENT) return true;
    if (systemError == EINVAL)
        error = {0, "is not a regular file"};
    else if (systemError == EFBIG)
        error = {0, "is larger than " + std::to_string(kMaxHiveSize >> 20) + " MiB"};
    else
        error = {0, std::string("cannot be read: ") + std::strerror(systemError)};
    return false;
}

// Reads and parses the hive; false (one line on standard error, the hive empty) when it exists but
// cannot be read or parsed.
bool LoadHive(const std::string& file, Hive& hive) {
    hive = Hive{};
    std::string content;
    ParseError error{};
    if (ReadHiveFile(file, content, error) && ParseHive(content, hive, error)) return true;
    std::fprintf(stderr, "registry: %s:%zu: %s; the hive reads as empty\n", file.c_str(), error.line,
                 error.what.c_str());
    hive = Hive{};
    return false;
}

// ---- writing ----

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// A string the quoted form holds exactly: one terminator, valid text, and no control character
// (a line break would end the line; others are kept as bytes in the hex form).
bool IsPlainString(const RegValue& value, std::string& text) {
    if (value.type != RegType::Sz || value.data.size() % 2 != 0 || value.data.size() < 2) return false;
    std::u16string wide;
    for (size_t i = 0; i + 1 < value.data.size(); i += 2)
        wide.push_back(static_cast<char16_t>(value.data[i] | value.data[i + 1] << 8));
    if (wide.back() != u'\0') return false;
    wide.pop_back();
    for (char16_t c : wide)
        if (c < 0x20 || c == 0x7F) return false;
    text = Utf16ToUtf8(wide);
    return Utf8ToUtf16(text) == wide;
}

// The value's line without its line end.
std::string ValueLine(const std::string& name, const RegValue& value) {
    std::string out = (name.empty() ? "@" : Quote(name)) + "=";
    std::string text;
    if (IsPlainString(value, text)) return out + Quote(text);
    if (value.type == RegType::Dword && value.data.size() == 4) {
        char digits[9];
        uint32_t dword = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                         static_cast<uint32_t>(value.data[3]) << 24;
        std::snprintf(digits, sizeof digits, "%08x", dword);
        return out + "dword:" + digits;
    }
    if (value.type == RegType::Binary) {
        out += "hex:";
    } else {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(value.type));
        out += prefix;
    }
    static const char* kHex = "0123456789abcdef";
    for (size_t i = 0; i < value.data.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back(kHex[value.data[i] >> 4]);
        out.push_back(kHex[value.data[i] & 15]);
    }
    return out;
}

// The line end of a raw line ("" for a last line without one).
std::string LineEndOf(const std::string& raw) {
    if (raw.size() >= 2 && raw.compare(raw.size() - 2, 2, "\r\n") == 0) return "\r\n";
    return !raw.empty() && raw.back() == '\n' ? "\n" : "";
}

// Inserts text (whole lines with their ends) after line index, or at the end for lines.size().
void InsertLines(Hive& hive, size_t after, const std::string& text) {
    size_t at = after == hive.lines.size() ? after : after + 1;
    if (at > 0 && LineEndOf(hive.lines[at - 1]).empty()) hive.lines[at - 1] += hive.lineEnd;
    hive.lines.insert(hive.lines.begin() + static_cast<std::ptrdiff_t>(at), text);
}

void SetInHive(Hive& hive, const std::string& path, const std::string& name, const RegValue& value) {
    if (!hive.headerSeen) {
        hive.lines.insert(hive.lines.begin(), std::string(kHeader) + hive.lineEnd);
        hive.headerSeen = true;
    }
    Key* key = FindKey(hive, path);
    if (!key) {
        InsertLines(hive, hive.lines.size(),
                    hive.lineEnd + "[" + kRootPrefix + path + "]" + hive.lineEnd + ValueLine(name, value) +
                        hive.lineEnd);
        return;
    }
    if (NamedValue* named = FindValue(*key, name)) {
        // The effective definition is rewritten in place, keeping its name's spelling and line end.
        LineRange range = named->lines.back();
        std::string lineEnd = LineEndOf(hive.lines[range.last]);
        hive.lines[range.first] = ValueLine(named->name, value) + lineEnd;
        hive.lines.erase(hive.lines.begin() + static_cast<std::ptrdiff_t>(range.first + 1),
                         hive.lines.begin() + static_cast<std::ptrdiff_t>(range.last + 1));
        return;
    }
    InsertLines(hive, key->lastLine, ValueLine(name, value) + hive.lineEnd);
}

bool DeleteFromHive(Hive& hive, const std::string& path, const std::string& name) {
    Key* key = FindKey(hive, path);
    NamedValue* named = key ? FindValue(*key, name) : nullptr;
    if (!named) return false;
    for (auto range = named->lines.rbegin(); range != named->lines.rend(); ++range)
        hive.lines.erase(hive.lines.begin() + static_cast<std::ptrdiff_t>(range->first),
                         hive.lines.begin() + static_cast<std::ptrdiff_t>(range->last + 1));
    return true;
}

std::string Serialize(const Hive& hive) {
    size_t size = 0;
    for (const std::string& line : hive.lines) size += line.size();
    std::string out;
    out.reserve(size);
    for (const std::string& line : hive.lines) out += line;
    return out;
}

bool MakeParents(const std::string& file) {
    for (size_t pos = 1; (pos = file.find('/', pos)) != std::string::npos; ++pos) {
        std::string part = file.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The hive's writer lock: a separate file, since the hive itself is replaced by rename. Readable by
// its owner only, so no other user can take it; and never waited on without limit, so a holder that
// does not let go makes the write fail instead of hanging the launcher.
class HiveLock {
public:
    explicit HiveLock(const std::string& file) {
        std::string lockFile = file + ".lock";
        if (!MakeParents(lockFile)) {
            SetLastErrorFromErrno();
            return;
        }
        UniqueFd fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        struct stat info {};
        if (!fd || ::fstat(fd.Get(), &info) != 0) {
            SetLastErrorFromErrno();
            return;
        }
        if (!S_ISREG(info.st_mode)) {
            SetLastError(kErrAccessDenied);
            return;
        }
        // A lock file left open to others (by an older launcher) is closed to them from now on.
        if (info.st_uid == ::geteuid() && (info.st_mode & 077) && ::fchmod(fd.Get(), 0600) != 0) {
            SetLastErrorFromErrno();
            return;
        }
        for (int attempt = 1;; ++attempt) {
            if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
                fd_ = std::move(fd);
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                SetLastErrorFromErrno();
                return;
            }
            if (attempt == kLockAttempts) break;
            Sleep(kLockRetryMs);
        }
        std::fprintf(stderr, "registry: %s is held by another process; the write fails\n", lockFile.c_str());
        SetLastError(kErrSharingViolation);
    }
    bool Held() const { return fd_.Valid(); }

private:
    UniqueFd fd_;  // closing it releases the lock
};

template <typename Change>
bool ModifyHive(Change change) {
    std::string file = RegistryHivePath();
    HiveLock lock(file);
    if (!lock.Held()) return false;
    Hive hive;
    if (!LoadHive(file, hive)) {
        SetLastError(kErrInvalidData);  // never replace a hive that could not be parsed
        return false;
    }
    if (!change(hive)) return false;
    const std::string content = Serialize(hive);
    if (content.size() > kMaxHiveSize) {  // it could never be read back
        std::fprintf(stderr, "registry: %s would grow past %zu MiB; the write fails\n", file.c_str(),
                     kMaxHiveSize >> 20);
        SetLastError(kErrOutOfMemory);
        return false;
    }
    // Replaced whole or not at all; an existing hive keeps its mode and owner, a new one is 0644 (the
    // machine's settings are readable by every user, as on Windows).
    FileReplaceOptions options;
    options.mode = 0644;
    options.keepExistingModeAndOwner = true;
    if (!ReplaceFile(file, content.data(), content.size(), options)) return false;
    SetLastError(kErrSuccess);
    return true;
}

}  // namespace

bool RegQueryValue(const std::u16string& key, const std::u16string& name, RegValue& value, RegView view) {
    Hive hive;
    (void)LoadHive(RegistryHivePath(), hive);  // an unusable hive reads empty; LoadHive said why
    Key* found = FindKey(hive, ViewPath(key, view));
    NamedValue* named = found ? FindValue(*found, Utf16ToUtf8(name)) : nullptr;
    if (!named) {
        if (posix::QueryKernelVersionView(key, name, value)) {
            SetLastError(kErrSuccess);
            return true;
        }
        SetLastError(kErrFileNotFound);
        return false;
    }
    value = named->value;
    SetLastError(kErrSuccess);
    return true;
}

bool RegKeyExists(const std::u16string& key, RegView view) {
    if (posix::IsKernelVersionKey(key)) return true;
    Hive hive;
    (void)LoadHive(RegistryHivePath(), hive);  // an unusable hive reads empty; LoadHive said why
    // A key exists when it or any key below it is named.
    const std::string folded = Fold(ViewPath(key, view));
    if (hive.keys.count(folded)) return true;
    auto below = hive.keys.lower_bound(folded + "\\");
    if (below != hive.keys.end() && below->first.compare(0, folded.size() + 1, folded + "\\") == 0)
        return true;
    SetLastError(kErrFileNotFound);
    return false;
}

bool RegSetValue(const std::u16string& key, const std::u16string& name, const RegValue& value, RegView view) {
    std::string path = ViewPath(key, view);
    std::string valueName = Utf16ToUtf8(name);
    return ModifyHive([&](Hive& hive) {
        SetInHive(hive, path, valueName, value);
        return true;
    });
}

bool RegDeleteValue(const std::u16string& key, const std::u16string& name, RegView view) {
    std::string path = ViewPath(key, view);
    std::string valueName = Utf16ToUtf8(name);
    return ModifyHive([&](Hive& hive) {
        if (DeleteFromHive(hive, path, valueName)) return true;
        SetLastError(kErrFileNotFound);
        return false;
    });
}

}  // namespace platform
