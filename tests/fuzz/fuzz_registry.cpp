// The hive's text: a hive the reader accepts stays one after any write, the written value reads back
// exactly, writing it again changes nothing, every value the input names reads as before (after the
// write and after the delete), and a delete takes the written value away again.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

bool SameAscii(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
}

// Key paths and value names as the text's lines seem to give them (a rough reading, not the
// parser's): the values read before and after a write.
struct Names {
    std::vector<std::u16string> keys{u"SOFTWARE\\B"};
    std::vector<std::u16string> values{u"Other"};
};

Names FindNames(std::string_view text) {
    Names names;
    constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE\\";
    for (size_t start = 0; start < text.size() && (names.keys.size() < 4 || names.values.size() < 4);) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            std::string_view key = line.substr(1, line.size() - 2);
            if (SameAscii(key.substr(0, kRoot.size()), kRoot)) key.remove_prefix(kRoot.size());
            if (names.keys.size() < 4) names.keys.push_back(platform::Utf8ToUtf16(key));
        } else if (!line.empty() && (line.front() == '"' || line.front() == '@')) {
            std::string name;
            for (size_t at = 1; line.front() == '"' && at < line.size() && line[at] != '"'; ++at) {
                if (line[at] == '\\' && at + 1 < line.size()) ++at;
                name.push_back(line[at]);
            }
            if (!SameAscii(name, "fz") && names.values.size() < 4)
                names.values.push_back(platform::Utf8ToUtf16(name));
        }
    }
    return names;
}

struct Reading {
    bool found;
    platform::RegType type;
    std::vector<uint8_t> data;
    bool operator==(const Reading&) const = default;
};

std::vector<Reading> ReadAll(const std::string& text, const Names& names) {
    std::vector<Reading> readings;
    for (const std::u16string& key : names.keys) {
        for (const std::u16string& name : names.values) {
            platform::RegValue value;
            std::string error;
            const bool found = platform::HiveTextQuery(text, key, name, value, error);
            fuzz::Require(found || error.empty());  // called only on texts the reader accepted
            readings.push_back({found, value.type, value.data});
        }
    }
    return readings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // First byte: the written value's type; second: how many of the following bytes are its data.
    static const platform::RegType kTypes[] = {platform::RegType::Sz,       platform::RegType::Dword,
                                               platform::RegType::Binary,   platform::RegType::MultiSz,
                                               platform::RegType::ExpandSz, platform::RegType::None};
    platform::RegValue value;
    value.type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    size_t length = std::min<size_t>(data[1] % 32, size - 2);
    value.data.assign(data + 2, data + 2 + length);
    std::string text(fuzz::Bytes(data + 2 + length, size - 2 - length));

    const std::u16string key = u"SOFTWARE\\A";
    const Names names = FindNames(text);
    std::string error;
    if (!platform::HiveTextSet(text, key, u"Fz", value, error)) {
        fuzz::Require(!error.empty());  // refused only as a hive the reader refuses
        return 0;
    }
    // Accepted: the input, as it was, is a hive the reader accepts.
    const std::vector<Reading> before =
        ReadAll(std::string(fuzz::Bytes(data + 2 + length, size - 2 - length)), names);
    platform::RegValue read;
    fuzz::Require(platform::HiveTextQuery(text, key, u"fz", read, error));
    fuzz::Require(read.type == value.type && read.data == value.data);
    fuzz::Require(ReadAll(text, names) == before);

    const std::string written = text;
    fuzz::Require(platform::HiveTextSet(text, key, u"FZ", value, error) && text == written);

    fuzz::Require(platform::HiveTextDelete(text, key, u"FZ", error));
    fuzz::Require(!platform::HiveTextQuery(text, key, u"Fz", read, error) && error.empty());
    fuzz::Require(ReadAll(text, names) == before);
    return 0;
}
