// printf formats with type-safe arguments, written into a caller's fixed buffer without touching
// the heap. "%S" takes UTF-16 text (written as UTF-8), "%s" narrow text; integer conversions take
// any integer whatever their length modifier says, so "%lu" with a uint32_t is fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace logfmt {

struct Arg {
    enum class Kind { Signed, Unsigned, Double, Narrow, Wide, Pointer };
    Kind kind;
    union {
        long long i;
        unsigned long long u;
        double d;
        const void* p;
    };
    size_t length;  // for Narrow and Wide text

    Arg(const Arg&) = default;
    template <typename T>
    requires std::is_integral_v<T> || std::is_enum_v<T> Arg(T value) : length(0) {
        if constexpr (std::is_enum_v<T>) {
            kind = Kind::Unsigned;
            u = static_cast<unsigned long long>(value);
        } else if constexpr (std::is_signed_v<T>) {
            kind = Kind::Signed;
            i = value;
        } else {
            kind = Kind::Unsigned;
            u = value;
        }
    }
    Arg(double value) : kind(Kind::Double), d(value), length(0) {}
    Arg(float value) : Arg(static_cast<double>(value)) {}
    Arg(const char* text)
        : kind(Kind::Narrow), p(text), length(text ? std::char_traits<char>::length(text) : 0) {}
    Arg(char* text) : Arg(static_cast<const char*>(text)) {}
    Arg(const std::string& text) : kind(Kind::Narrow), p(text.data()), length(text.size()) {}
    Arg(std::string_view text) : kind(Kind::Narrow), p(text.data()), length(text.size()) {}
    Arg(const char16_t* text)
        : kind(Kind::Wide), p(text), length(text ? std::char_traits<char16_t>::length(text) : 0) {}
    Arg(char16_t* text) : Arg(static_cast<const char16_t*>(text)) {}
    Arg(const std::u16string& text) : kind(Kind::Wide), p(text.data()), length(text.size()) {}
    Arg(std::u16string_view text) : kind(Kind::Wide), p(text.data()), length(text.size()) {}
    Arg(const void* pointer) : kind(Kind::Pointer), p(pointer), length(0) {}
};

// Formats into out (capacity bytes, always terminated when capacity > 0). Returns the length the
// whole text would have, or -1 when the format is malformed or asks for more arguments than given.
int FormatArgs(char* out, size_t capacity, const char* format, const Arg* args, size_t count);

template <typename... Args>
int Format(char* out, size_t capacity, const char* format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return FormatArgs(out, capacity, format, nullptr, 0);
    } else {
        const Arg list[] = {Arg(args)...};
        return FormatArgs(out, capacity, format, list, sizeof...(Args));
    }
}

}  // namespace logfmt
