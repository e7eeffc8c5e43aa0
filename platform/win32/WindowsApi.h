// What the sources of this backend add to Handle.h (windows.h as they all include it): wide text in
// both directions and a last error kept across calls that must not change it.
#pragma once

#include <cwchar>
#include <string>

#include "platform/win32/Handle.h"

namespace platform::win32 {

inline wchar_t* Wide(char16_t* text) {
    return reinterpret_cast<wchar_t*>(text);
}
inline std::u16string FromWide(const wchar_t* text, size_t length) {
    return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}
inline std::u16string FromWide(const wchar_t* text) {
    return FromWide(text, text ? std::wcslen(text) : 0);
}

// Logging and conversions run between a failure and its report: they leave the last error as it was.
class LastErrorKeeper {
public:
    LastErrorKeeper() : saved_(::GetLastError()) {}
    ~LastErrorKeeper() { ::SetLastError(saved_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    DWORD saved_;
};

}  // namespace platform::win32
