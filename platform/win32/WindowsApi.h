// windows.h as every source of this backend includes it (lean, without min/max macros, wide names),
// with wide text in both directions and a last error kept across calls that must not change it.
#pragma once

// clang-format off
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
// clang-format on

// windows.h renames these to their A or W forms; the platform layer's functions keep their names.
#undef GetCurrentDirectory
#undef GetEnvironmentVariable
#undef GetFullPathName
#undef GetModuleFileName
#undef GetSystemDirectory
#undef LoadLibrary

#include <cwchar>
#include <string>

namespace platform::win32 {

// The launcher's UTF-16 text as the system's wide strings: both are 16-bit units.
inline const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}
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
