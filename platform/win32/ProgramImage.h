// Which file a started program runs: a program is started by name (CreateProcessW and ShellExecuteExW
// take no file handle), so the start is checked to have reached the file the launcher holds.
#pragma once

#include <string>

#include "platform/win32/WindowsApi.h"

namespace platform::win32 {

// The name by which the system reaches an open file now (nobody can rename a file the launcher holds
// without delete sharing), without the "\\?\" prefix where the path is short enough to go without.
// False with the last error set.
bool PathOfHandle(HANDLE file, std::wstring& path);

// Whether the process runs the file behind image: the name of its image leads to that same file
// (volume and file index), not merely to one of the same name.
bool RunsImage(HANDLE process, HANDLE image);

}  // namespace platform::win32
