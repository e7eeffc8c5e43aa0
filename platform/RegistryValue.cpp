/*
 * Turns strings and DWORDs into the little-endian bytes of a registry value and back. The readers
 * fetch through RegQueryValue, pass its failure on, and then check the stored type themselves.
 * Their output parameter is written only on success.
 */
#include "platform/LastError.h"
#include "platform/Registry.h"

// The value conversions, shared by both backends: only the store behind RegQueryValue differs.
namespace platform {

RegValue RegValueFromString(const std::u16string& text, RegType type) {
    RegValue value;
    value.type = type;
    for (char16_t c : text) {
        value.data.push_back(static_cast<uint8_t>(c & 0xFF));
        value.data.push_back(static_cast<uint8_t>(c >> 8));
    }
    value.data.push_back(0);
    value.data.push_back(0);
    // An empty string ends the list, so "A" becomes 41 00 00 00 00 00.
    if (type == RegType::MultiSz) {
        value.data.push_back(0);
        value.data.push_back(0);
    }
    return value;
}

RegValue RegValueFromDword(uint32_t dword) {
    RegValue value;
    value.type = RegType::Dword;
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<uint8_t>(dword >> (8 * i)));
    return value;
}

bool RegGetString(const std::u16string& key, const std::u16string& name, std::u16string& text, RegView view) {
    RegValue value;
    if (!RegQueryValue(key, name, value, view)) return false;
    if (value.type != RegType::Sz && value.type != RegType::ExpandSz && value.type != RegType::MultiSz) {
        SetLastError(kErrInvalidData);
        return false;
    }
    text.clear();
    // An odd last byte is ignored, a missing terminator is tolerated, and empty data gives empty
    // text.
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
    // The top byte is widened first because 0x80 << 24 would overflow a promoted int.
    out =
        value.data[0] | value.data[1] << 8 | value.data[2] << 16 | static_cast<uint32_t>(value.data[3]) << 24;
    return true;
}

}  // namespace platform
