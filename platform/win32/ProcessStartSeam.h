// A refusal the tested system never gives: Wine starts every program elevated, so its CreateProcessW
// never answers 740 (ERROR_ELEVATION_REQUIRED). Tests install a hook that answers for it.
#pragma once

#include <functional>
#include <string>

#include "platform/win32/WindowsApi.h"

namespace platform::win32 {

// Asked before each CreateProcessW with the program's path: a non-zero error fails the start with
// it instead. An empty function removes the hook.
void SetProcessStartRefusalForTests(std::function<DWORD(const std::wstring& program)> refusal);

}  // namespace platform::win32
