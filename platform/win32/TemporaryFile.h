// Internal to the Windows backend: the temporary file beside a target that a whole-file write fills
// before it replaces the target.
#pragma once

#include <string>

#include "platform/UniqueFd.h"
#include "platform/win32/Handle.h"

namespace platform::win32 {

// Creates a new file "<target>.XXXXXX" (never an existing one) in the target's folder, open for
// writing and deleting and shared with no one. False with the last error set.
[[nodiscard]] bool CreateTemporaryBeside(const std::u16string& target, UniqueFd& file, std::u16string& path);

}  // namespace platform::win32
