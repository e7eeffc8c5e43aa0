// UTF-16 text, the wide text of the launcher, and its conversions to UTF-8 (the narrow text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Invalid sequences become U+FFFD in either direction; conversions never fail.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Writes at most capacity-1 bytes plus a terminator; returns the bytes written without the terminator.
// Never splits a character. Allocates nothing.
size_t Utf16ToUtf8(std::u16string_view utf16, char* out, size_t capacity);

// Length of a zero-terminated UTF-16 string.
size_t WideLength(const char16_t* text);

}  // namespace platform
