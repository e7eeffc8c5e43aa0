// A Windows command line is one text that every program splits for itself (the C runtime and
// CommandLineToArgvW by the same rules); arguments are quoted here so that they come back as given.
#pragma once

#include <string>
#include <vector>

// clang-format off
#include "platform/win32/WindowsApi.h"
#include <shellapi.h>
// clang-format on

namespace platform::win32 {

// One argument in the form CommandLineToArgvW reads back as the same text: quoted when it is empty or
// holds a blank or a quote; inside quotes, a quote and the backslashes before it, and the backslashes
// before the closing quote, are escaped.
inline std::wstring QuoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

inline std::wstring JoinCommandLine(const std::vector<std::wstring>& arguments) {
    std::wstring line;
    for (const auto& argument : arguments) {
        if (!line.empty()) line += L' ';
        line += QuoteArgument(argument);
    }
    return line;
}

// The arguments of a command line's tail (no program name in front) by the system's own rules.
inline bool SplitCommandLine(const std::wstring& line, std::vector<std::wstring>& arguments) {
    arguments.clear();
    // CommandLineToArgvW reads its first word by other rules (a program path): a placeholder takes it.
    std::wstring whole = L"x " + line;
    int count = 0;
    LPWSTR* split = ::CommandLineToArgvW(whole.c_str(), &count);
    if (!split) return false;
    for (int i = 1; i < count; ++i) arguments.emplace_back(split[i]);
    ::LocalFree(split);
    return true;
}

}  // namespace platform::win32
