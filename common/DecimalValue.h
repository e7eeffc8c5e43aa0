// The decimal value of a text, as the data files and settings read numbers.
#pragma once

#include <limits>
#include <string_view>
#include <type_traits>

// Leading white space, an optional sign, then digits up to the first other character; 0 without
// digits. Values beyond the target's range saturate.
template <typename T>
T DecimalValue(std::u16string_view text) {
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
    auto blank = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    size_t at = 0;
    while (at < text.size() && blank(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) negative = text[at++] == u'-';
    const unsigned long long limit =
        static_cast<unsigned long long>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
    unsigned long long value = 0;
    bool overflow = false;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
        const unsigned digit = text[at] - u'0';
        if (overflow || value > (limit - digit) / 10) {
            overflow = true;
            continue;
        }
        value = value * 10 + digit;
    }
    if (overflow) return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    if (negative) return static_cast<T>(static_cast<std::make_unsigned_t<T>>(0 - value));
    return static_cast<T>(value);
}
