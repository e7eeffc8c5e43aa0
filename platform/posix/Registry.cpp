#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/LastError.h"
#include "platform/SystemPaths.h"
#include "platform/Text.h"
#include "platform/posix/KernelVersionView.h"

namespace platform {
namespace {

constexpr const char* kHeader = "Windows Registry Editor Version 5.00";
constexpr const char* kRootPrefix = "HKEY_LOCAL_MACHINE\\";

struct NamedValue {
    std::string name;  // UTF-8; "" is the key's default value
    RegValue value;
};
struct Key {
    std::string path;  // UTF-8, relative to HKEY_LOCAL_MACHINE
    std::vector<NamedValue> values;
};
using Hive = std::vector<Key>;

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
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
    for (Key& key : hive)
        if (SameText(key.path, path)) return &key;
    return nullptr;
}

NamedValue* FindValue(Key& key, const std::string& name) {
    for (NamedValue& value : key.values)
        if (SameText(value.name, name)) return &value;
    return nullptr;
}

// ---- parsing ----

struct ParseError {
    int line;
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

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        if (pos >= text.size()) break;
        size_t used = 0;
        unsigned long byte;
        try {
            byte = std::stoul(text.substr(pos, 2), &used, 16);
        } catch (...) {
            return false;
        }
        if (used != 2 || byte > 0xFF) return false;
        out.push_back(static_cast<uint8_t>(byte));
        pos += 2;
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        if (pos < text.size()) {
            if (text[pos] != ',') return false;
            ++pos;
        }
    }
    return true;
}

bool ParseData(const std::string& text, RegValue& value) {
    if (!text.empty() && text[0] == '"') {
        size_t pos = 0;
        std::string content;
        if (!ParseQuoted(text, pos, content) || pos != text.size()) return false;
        value = RegValueFromString(Utf8ToUtf16(content), RegType::Sz);
        return true;
    }
    if (text.rfind("dword:", 0) == 0) {
        std::string digits = text.substr(6);
        if (digits.size() != 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        value = RegValueFromDword(static_cast<uint32_t>(std::stoul(digits, nullptr, 16)));
        return true;
    }
    RegType type;
    std::string bytes;
    if (text.rfind("hex:", 0) == 0) {
        type = RegType::Binary;
        bytes = text.substr(4);
    } else if (text.rfind("hex(", 0) == 0) {
        size_t close = text.find("):");
        if (close == std::string::npos) return false;
        unsigned long number;
        try {
            number = std::stoul(text.substr(4, close - 4), nullptr, 16);
        } catch (...) {
            return false;
        }
        type = static_cast<RegType>(number);
        bytes = text.substr(close + 2);
    } else {
        return false;
    }
    value.type = type;
    return ParseHexBytes(bytes, value.data);
}

// Reads the hive; false when the file exists but cannot be read or parsed.
bool LoadHive(const std::string& file, Hive& hive, ParseError& error) {
    hive.clear();
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 && errno == ENOENT) return true;
    std::ifstream in(file, std::ios::binary);
    if (!in || !S_ISREG(info.st_mode)) {
        error = {0, "cannot be read"};
        return false;
    }
    std::string line;
    int number = 0;
    bool headerSeen = false;
    Key* current = nullptr;
    std::string pending;
    int pendingLine = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        if (!pending.empty()) {
            size_t first = line.find_first_not_of(" \t");
            line = pending + (first == std::string::npos ? "" : line.substr(first));
            pending.clear();
        } else {
            pendingLine = number;
        }
        if (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
            pending = line.substr(0, line.size() - 1);
            continue;
        }
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';') continue;
        line = line.substr(first);
        if (!headerSeen) {
            if (line != kHeader) {
                error = {pendingLine, "missing the header \"" + std::string(kHeader) + "\""};
                return false;
            }
            headerSeen = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') {
                error = {pendingLine, "unterminated key name"};
                return false;
            }
            std::string path = line.substr(1, line.size() - 2);
            std::string prefix = kRootPrefix;
            if (path.size() < prefix.size() || !SameText(path.substr(0, prefix.size()), prefix)) {
                error = {pendingLine, "key outside HKEY_LOCAL_MACHINE"};
                return false;
            }
            path.erase(0, prefix.size());
            current = FindKey(hive, path);
            if (!current) {
                hive.push_back(Key{path, {}});
                current = &hive.back();
            }
            continue;
        }
        if (!current) {
            error = {pendingLine, "value outside a key"};
            return false;
        }
        size_t pos = 0;
        std::string name;
        if (line[0] == '@') {
            pos = 1;
        } else if (!ParseQuoted(line, pos, name)) {
            error = {pendingLine, "malformed value name"};
            return false;
        }
        if (pos >= line.size() || line[pos] != '=') {
            error = {pendingLine, "expected '=' after the value name"};
            return false;
        }
        RegValue value;
        if (!ParseData(line.substr(pos + 1), value)) {
            error = {pendingLine, "malformed value data"};
            return false;
        }
        if (NamedValue* existing = FindValue(*current, name))
            existing->value = std::move(value);
        else
            current->values.push_back(NamedValue{name, std::move(value)});
    }
    if (!pending.empty()) {
        error = {pendingLine, "unterminated continuation"};
        return false;
    }
    if (!headerSeen && number > 0) {
        error = {1, "missing the header"};
        return false;
    }
    return true;
}

bool LoadHiveReporting(const std::string& file, Hive& hive) {
    ParseError error{};
    if (LoadHive(file, hive, error)) return true;
    std::fprintf(stderr, "registry: %s:%d: %s; the hive reads as empty\n", file.c_str(), error.line,
                 error.what.c_str());
    hive.clear();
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

bool IsPlainString(const RegValue& value, std::string& text) {
    if (value.type != RegType::Sz || value.data.size() % 2 != 0 || value.data.size() < 2) return false;
    std::u16string wide;
    for (size_t i = 0; i + 1 < value.data.size(); i += 2)
        wide.push_back(static_cast<char16_t>(value.data[i] | value.data[i + 1] << 8));
    if (wide.back() != u'\0') return false;
    wide.pop_back();
    if (wide.find(u'\0') != std::u16string::npos || wide.find(u'\n') != std::u16string::npos) return false;
    text = Utf16ToUtf8(wide);
    return Utf8ToUtf16(text) == wide;
}

std::string Serialize(const Hive& hive) {
    std::ostringstream out;
    out << kHeader << "\r\n";
    for (const Key& key : hive) {
        out << "\r\n[" << kRootPrefix << key.path << "]\r\n";
        for (const NamedValue& named : key.values) {
            out << (named.name.empty() ? "@" : Quote(named.name)) << "=";
            const RegValue& value = named.value;
            std::string text;
            if (IsPlainString(value, text)) {
                out << Quote(text);
            } else if (value.type == RegType::Dword && value.data.size() == 4) {
                char digits[9];
                uint32_t dword = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                                 static_cast<uint32_t>(value.data[3]) << 24;
                std::snprintf(digits, sizeof digits, "%08x", dword);
                out << "dword:" << digits;
            } else {
                if (value.type == RegType::Binary) {
                    out << "hex:";
                } else {
                    char prefix[16];
                    std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(value.type));
                    out << prefix;
                }
                for (size_t i = 0; i < value.data.size(); ++i) {
                    char byte[4];
                    std::snprintf(byte, sizeof byte, "%02x", value.data[i]);
                    out << (i ? "," : "") << byte;
                }
            }
            out << "\r\n";
        }
    }
    return out.str();
}

bool MakeParents(const std::string& file) {
    for (size_t pos = 1; (pos = file.find('/', pos)) != std::string::npos; ++pos) {
        std::string part = file.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool WriteAtomically(const std::string& file, const std::string& content) {
    std::string temp = file + ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok) {
        SetLastErrorFromErrno();
        ::unlink(temp.c_str());
    }
    return ok;
}

// Holds the hive's writer lock: a separate file, since the hive itself is replaced by rename.
class HiveLock {
public:
    explicit HiveLock(const std::string& file) {
        std::string lockFile = file + ".lock";
        if (!MakeParents(lockFile)) return;
        fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~HiveLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

template <typename Change>
bool ModifyHive(Change change) {
    std::string file = RegistryHivePath();
    HiveLock lock(file);
    if (!lock.Held()) {
        SetLastErrorFromErrno();
        return false;
    }
    Hive hive;
    if (!LoadHiveReporting(file, hive)) {
        SetLastError(kErrInvalidData);  // never replace a hive that could not be parsed
        return false;
    }
    if (!change(hive)) return false;
    if (!WriteAtomically(file, Serialize(hive))) return false;
    SetLastError(kErrSuccess);
    return true;
}

}  // namespace

RegValue RegValueFromString(const std::u16string& text, RegType type) {
    RegValue value;
    value.type = type;
    for (char16_t c : text) {
        value.data.push_back(static_cast<uint8_t>(c & 0xFF));
        value.data.push_back(static_cast<uint8_t>(c >> 8));
    }
    value.data.push_back(0);
    value.data.push_back(0);
    if (type == RegType::MultiSz) {
        value.data.push_back(0);
        value.data.push_back(0);
    }
    return value;
}

RegValue RegValueFromDword(uint32_t dword) {
    RegValue value;
    value.type = RegType::Dword;
    for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<uint8_t>(dword >> (8 * i)));
    return value;
}

bool RegQueryValue(const std::u16string& key, const std::u16string& name, RegValue& value, RegView view) {
    Hive hive;
    LoadHiveReporting(RegistryHivePath(), hive);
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
    LoadHiveReporting(RegistryHivePath(), hive);
    std::string path = ViewPath(key, view);
    for (const Key& k : hive) {
        // A key exists when it or any key below it is named.
        if (SameText(k.path, path) || (k.path.size() > path.size() && k.path[path.size()] == '\\' &&
                                       SameText(k.path.substr(0, path.size()), path)))
            return true;
    }
    SetLastError(kErrFileNotFound);
    return false;
}

bool RegSetValue(const std::u16string& key, const std::u16string& name, const RegValue& value, RegView view) {
    std::string path = ViewPath(key, view);
    std::string valueName = Utf16ToUtf8(name);
    return ModifyHive([&](Hive& hive) {
        Key* found = FindKey(hive, path);
        if (!found) {
            hive.push_back(Key{path, {}});
            found = &hive.back();
        }
        if (NamedValue* existing = FindValue(*found, valueName))
            existing->value = value;
        else
            found->values.push_back(NamedValue{valueName, value});
        return true;
    });
}

bool RegDeleteValue(const std::u16string& key, const std::u16string& name, RegView view) {
    std::string path = ViewPath(key, view);
    std::string valueName = Utf16ToUtf8(name);
    return ModifyHive([&](Hive& hive) {
        Key* found = FindKey(hive, path);
        if (found) {
            for (auto it = found->values.begin(); it != found->values.end(); ++it) {
                if (SameText(it->name, valueName)) {
                    found->values.erase(it);
                    return true;
                }
            }
        }
        SetLastError(kErrFileNotFound);
        return false;
    });
}

bool RegGetString(const std::u16string& key, const std::u16string& name, std::u16string& text, RegView view) {
    RegValue value;
    if (!RegQueryValue(key, name, value, view)) return false;
    if (value.type != RegType::Sz && value.type != RegType::ExpandSz && value.type != RegType::MultiSz) {
        SetLastError(kErrInvalidData);
        return false;
    }
    text.clear();
    for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(value.data[i] | value.data[i + 1] << 8);
        if (c == u'\0') break;
        text.push_back(c);
    }
    return true;
}

bool RegGetDword(const std::u16string& key, const std::u16string& name, uint32_t& out, RegView view) {
    RegValue value;
    if (!RegQueryValue(key, name, value, view)) return false;
    if (value.type != RegType::Dword || value.data.size() != 4) {
        SetLastError(kErrInvalidData);
        return false;
    }
    out =
        value.data[0] | value.data[1] << 8 | value.data[2] << 16 | static_cast<uint32_t>(value.data[3]) << 24;
    return true;
}

}  // namespace platform
