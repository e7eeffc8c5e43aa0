// The filter service's answers as the filter-library stand-in reads them. They come from the network:
// every number is checked whole, and nothing is taken that the service could make unbounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbra_answers {

// An info answer is two short lines; anything longer is not one.
inline constexpr size_t kInfoLimit = 4096;
// The largest filter pattern taken: the disk it lands on is the scanner's.
inline constexpr uint64_t kPatternLimit = 256ull << 20;

// Decimal digits only (no sign, no blanks), at most max.
inline std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = uint64_t(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A version the library can record: neither "none" (0) nor the all-ones value that a -1 becomes.
inline bool UsableVersion(uint64_t version) {
    return version > 0 && version < 0xFFFFFFFFu;
}

struct Info {
    uint32_t version = 0;
    uint64_t size = 0;
};

// "version=N\nsize=S\n": each once, in any order, nothing else.
inline std::optional<Info> ParseInfo(std::string_view body) {
    if (body.size() > kInfoLimit) return std::nullopt;
    std::optional<uint64_t> version, size;
    while (!body.empty()) {
        size_t end = body.find('\n');
        std::string_view line = body.substr(0, end);
        body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.rfind("version=", 0) == 0 && !version) {
            version = ParseDecimal(line.substr(8), 0xFFFFFFFFu);
            if (!version || !UsableVersion(*version)) return std::nullopt;
        } else if (line.rfind("size=", 0) == 0 && !size) {
            size = ParseDecimal(line.substr(5), kPatternLimit);
            if (!size) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (!version || !size) return std::nullopt;
    return Info{static_cast<uint32_t>(*version), *size};
}

// The size a pattern download must have: the info answer's for that version and the transfer's
// own length must agree where both are known, and one of them must be.
inline std::optional<uint64_t> ExpectedPatternSize(std::optional<uint64_t> fromInfo,
                                                   std::string_view contentLength) {
    std::optional<uint64_t> announced;
    if (!contentLength.empty()) {
        announced = ParseDecimal(contentLength, kPatternLimit);
        if (!announced) return std::nullopt;
    }
    if (fromInfo && announced && *fromInfo != *announced) return std::nullopt;
    if (fromInfo) return fromInfo;
    return announced;
}

}  // namespace nimbra_answers
