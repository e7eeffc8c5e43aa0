// HKEY_LOCAL_MACHINE as one text hive in the .reg format ($ROOT/etc/skyvane/registry.reg).
// Key paths are relative to HKEY_LOCAL_MACHINE and use backslashes, as on Windows; they compare
// without regard to case. The 32-bit view maps SOFTWARE\X to SOFTWARE\WOW6432Node\X.
//
// A hive that is missing, unreadable or malformed reads as empty (one line on standard error names
// the file and the line); a write never replaces a hive that could not be parsed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class RegType : uint32_t { None = 0, Sz = 1, ExpandSz = 2, Binary = 3, Dword = 4, MultiSz = 7 };
enum class RegView { Native, Wow32 };

struct RegValue {
    RegType type = RegType::None;
    // The value's bytes as Windows stores them: strings UTF-16LE with their terminators, DWORD 4 bytes LE.
    std::vector<uint8_t> data;
};

// False with last error 2 when the key or value is missing.
bool RegQueryValue(const std::u16string& key, const std::u16string& name, RegValue& value,
                   RegView view = RegView::Native);
bool RegKeyExists(const std::u16string& key, RegView view = RegView::Native);
// Creates the key (and its parents) when needed. False with the last error set on failure.
bool RegSetValue(const std::u16string& key, const std::u16string& name, const RegValue& value,
                 RegView view = RegView::Native);
bool RegDeleteValue(const std::u16string& key, const std::u16string& name, RegView view = RegView::Native);

// Conveniences over the raw form.
RegValue RegValueFromString(const std::u16string& text, RegType type = RegType::Sz);
RegValue RegValueFromDword(uint32_t value);
// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ read as text (a multi-string as its first string).
bool RegGetString(const std::u16string& key, const std::u16string& name, std::u16string& text,
                  RegView view = RegView::Native);
bool RegGetDword(const std::u16string& key, const std::u16string& name, uint32_t& value,
                 RegView view = RegView::Native);

}  // namespace platform
