/*
 * Converts between UTF-8 and UTF-16, putting U+FFFD where the input is malformed and carrying on
 * after it. Both Utf16ToUtf8 overloads pass one code point at a time from DecodeUtf16 to
 * EncodeUtf8; Utf8ToUtf16 does its decoding and surrogate splitting inline.
 */
#include "platform/Text.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i]; advances i.
char32_t DecodeUtf16(std::u16string_view text, size_t& i) {
    char16_t first = text[i++];
    if (first < 0xD800 || first > 0xDFFF) return first;
    // A high surrogate with no low one after it consumes only itself, so the next unit is still
    // decoded on its own.
    if (first <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
        char16_t second = text[i++];
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        return 0x10000 + ((char32_t(first) - 0xD800) << 10) + (second - 0xDC00);
    }
    return kReplacement;
}

// Needs room for 4 bytes in out and returns how many it wrote, with no terminator. U+20AC becomes
// E2 82 AC.
size_t EncodeUtf8(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        char32_t c;
        size_t extra;
        // The smallest value that needs this sequence length; C0 80 decodes to 0, below 0x80, and
        // is rejected as overlong.
        char32_t minimum;
        if (b < 0x80) {
            c = b, extra = 0, minimum = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F, extra = 1, minimum = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F, extra = 2, minimum = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07, extra = 3, minimum = 0x10000;
        } else {
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        // k ends as the number of bytes consumed. A byte that breaks the sequence is not counted,
        // so E2 82 41 yields one U+FFFD and then "A".
        size_t k = 1;
        for (; k <= extra && i + k < utf8.size(); ++k) {
            unsigned char cont = static_cast<unsigned char>(utf8[i + k]);
            if ((cont & 0xC0) != 0x80) break;
            c = (c << 6) | (cont & 0x3F);
        }
        if (k <= extra || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(static_cast<char16_t>(kReplacement));
            i += k;
            continue;
        }
        i += k;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    char buf[4];
    for (size_t i = 0; i < utf16.size();) out.append(buf, EncodeUtf8(DecodeUtf16(utf16, i), buf));
    return out;
}

// Writes whole characters only and keeps one byte for the terminator, which the returned length
// leaves out. With capacity 4, "a" followed by U+20AC stops after "a", since 1 + 3 exceeds 3.
// Capacity 0 writes nothing, not even the terminator.
size_t Utf16ToUtf8(std::u16string_view utf16, char* out, size_t capacity) {
    if (capacity == 0) return 0;
    size_t used = 0;
    char buf[4];
    for (size_t i = 0; i < utf16.size();) {
        size_t n = EncodeUtf8(DecodeUtf16(utf16, i), buf);
        if (used + n > capacity - 1) break;
        for (size_t k = 0; k < n; ++k) out[used++] = buf[k];
    }
    out[used] = '\0';
    return used;
}

// Counts 16-bit units, so a surrogate pair adds 2; text must be non-null and end in a zero unit.
size_t WideLength(const char16_t* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

}  // namespace platform
