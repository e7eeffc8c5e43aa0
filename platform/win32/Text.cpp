#include "platform/Text.h"

#include "platform/win32/WindowsApi.h"

namespace platform {
namespace {

using win32::LastErrorKeeper;

// The code units of one character at text[i] (a valid surrogate pair is two, anything else one).
size_t CharacterUnits(std::u16string_view text, size_t i) {
    const char16_t first = text[i];
    if (first >= 0xD800 && first <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF)
        return 2;
    return 1;
}

}  // namespace

// Without MB_ERR_INVALID_CHARS the system replaces invalid sequences with U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8) {
    LastErrorKeeper keep;
    if (utf8.empty()) return {};
    const int inputLength = static_cast<int>(utf8.size());
    int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inputLength, nullptr, 0);
    if (needed <= 0) return {};
    std::u16string out(static_cast<size_t>(needed), u'\0');
    int written =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inputLength, win32::Wide(out.data()), needed);
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    LastErrorKeeper keep;
    if (utf16.empty()) return {};
    const auto* input = reinterpret_cast<const wchar_t*>(utf16.data());
    const int inputLength = static_cast<int>(utf16.size());
    int needed = ::WideCharToMultiByte(CP_UTF8, 0, input, inputLength, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string out(static_cast<size_t>(needed), '\0');
    int written = ::WideCharToMultiByte(CP_UTF8, 0, input, inputLength, out.data(), needed, nullptr, nullptr);
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

size_t Utf16ToUtf8(std::u16string_view utf16, char* out, size_t capacity) {
    if (capacity == 0) return 0;
    LastErrorKeeper keep;
    size_t used = 0;
    // One character at a time into a small buffer: a character that does not fit is left out whole.
    for (size_t i = 0; i < utf16.size();) {
        const size_t units = CharacterUnits(utf16, i);
        char encoded[8];
        const int n =
            ::WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(utf16.data() + i),
                                  static_cast<int>(units), encoded, sizeof encoded, nullptr, nullptr);
        i += units;
        if (n <= 0) continue;
        if (used + static_cast<size_t>(n) > capacity - 1) break;
        for (int k = 0; k < n; ++k) out[used++] = encoded[k];
    }
    out[used] = '\0';
    return used;
}

size_t WideLength(const char16_t* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

}  // namespace platform
