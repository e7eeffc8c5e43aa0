// The registry hive through the public registry calls; the input is the hive file. It lives in a
// private system root on /dev/shm, so that a file per input costs microseconds, not a disk flush.
// Promises checked: a hive that cannot be parsed is never replaced; after a write, the written
// value reads back exactly, every value read before reads the same, and writing it again changes
// nothing; after its deletion the others still read the same.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "platform/Registry.h"
#include "platform/SystemPaths.h"
#include "platform/Text.h"

namespace {

constexpr char16_t kWritten[] = u"fuzz-written";

void WriteHive(const std::string& content) {
    const int fd =
        ::open(platform::RegistryHivePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

std::string ReadHive() {
    std::ifstream in(platform::RegistryHivePath(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool SameAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

// Key paths and value names as the input's lines seem to give them (a rough reading, not the
// parser's): what the checks read before and after a write.
struct Names {
    std::vector<std::u16string> keys;
    std::vector<std::u16string> values;
};

Names FindNames(std::string_view input) {
    Names names;
    constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE\\";
    size_t start = 0;
    while (start < input.size() && (names.keys.size() < 4 || names.values.size() < 4)) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        std::string_view line = input.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']' && names.keys.size() < 4) {
            std::string_view key = line.substr(1, line.size() - 2);
            if (key.size() >= kRoot.size() && SameAscii(key.substr(0, kRoot.size()), kRoot))
                key.remove_prefix(kRoot.size());
            names.keys.push_back(platform::Utf8ToUtf16(key));
        } else if (!line.empty() && (line.front() == '"' || line.front() == '@') && names.values.size() < 4) {
            std::string name;
            for (size_t at = 1; line.front() == '"' && at < line.size() && line[at] != '"'; ++at) {
                if (line[at] == '\\' && at + 1 < line.size()) ++at;
                name.push_back(line[at]);
            }
            if (!SameAscii(name, "fuzz-written")) names.values.push_back(platform::Utf8ToUtf16(name));
        }
    }
    if (names.keys.empty()) names.keys.push_back(u"SOFTWARE\\Fuzz");
    return names;
}

struct Reading {
    bool found;
    platform::RegType type;
    std::vector<uint8_t> data;
    bool operator==(const Reading&) const = default;
};

std::vector<Reading> ReadAll(const Names& names) {
    std::vector<Reading> readings;
    for (const std::u16string& key : names.keys) {
        for (const std::u16string& name : names.values) {
            platform::RegValue value;
            const bool found = platform::RegQueryValue(key, name, value);
            readings.push_back({found, value.type, value.data});
        }
    }
    return readings;
}

// The written value: any type with any bytes, or a text as the conveniences make it.
platform::RegValue ValueFrom(std::string_view input) {
    const uint8_t selector = input.empty() ? 0 : static_cast<uint8_t>(input[0]);
    const std::string_view bytes = input.substr(input.empty() ? 0 : 1, 64);
    const auto type = static_cast<platform::RegType>(selector % 12);
    if (selector & 0x80) return platform::RegValueFromString(platform::Utf8ToUtf16(bytes), type);
    return {type, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    char pattern[] = "/dev/shm/skvfuzz-hive-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    static const std::string root = pattern;
    std::filesystem::create_directories(root + "/etc/skyvane");
    ::setenv("SKYVANE_SYSTEM_ROOT", root.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    // Every read of a malformed hive writes one line to standard error: closed by default, or the
    // logs would grow by megabytes a second. An explicit -close_fd_mask later on the line wins.
    static std::vector<char*> arguments(*argv, *argv + *argc);
    static char closeStderr[] = "-close_fd_mask=2";
    arguments.insert(arguments.begin() + 1, closeStderr);
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size() - 1);
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(fuzz::Bytes(data, size));
    WriteHive(input);
    const Names names = FindNames(input);
    const std::vector<Reading> before = ReadAll(names);
    // The other calls once each, for coverage only: no promise to check here.
    const std::u16string& key = names.keys.front();
    (void)platform::RegKeyExists(key);  // coverage only
    if (!names.values.empty()) {
        uint32_t dword;
        std::u16string text;
        (void)platform::RegGetDword(key, names.values.front(), dword,
                                    platform::RegView::Wow32);  // coverage only
        (void)platform::RegGetString(key, names.values.front(), text,
                                     platform::RegView::Wow32);  // coverage only
    }

    const platform::RegValue value = ValueFrom(input);
    if (!platform::RegSetValue(key, kWritten, value)) {
        fuzz::Require(ReadHive() == input);
        return 0;
    }
    platform::RegValue back;
    fuzz::Require(platform::RegQueryValue(key, kWritten, back) && back.type == value.type &&
                  back.data == value.data);
    fuzz::Require(ReadAll(names) == before);
    const std::string written = ReadHive();
    fuzz::Require(platform::RegSetValue(key, kWritten, value) && ReadHive() == written);
    fuzz::Require(platform::RegDeleteValue(key, kWritten) && !platform::RegQueryValue(key, kWritten, back));
    fuzz::Require(ReadAll(names) == before);
    return 0;
}
