// A full disk of the test's own: a small tmpfs mounted over a folder in a private mount namespace of
// the calling process. Call it in a child (RunInChild): the mount ends with that process and is
// never seen by the machine or the test. Writes past its size fail with ENOSPC, the way a real
// full disk fails them (a file-size limit fails them differently: EFBIG, and ftruncate too).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace skvtest {

// Mounts a tmpfs of `bytes` over `folder` (which must exist) and copies into it what the folder
// held, so the folder looks as before with little room left. False with the reason in why (no
// right to mount: the test should skip).
bool MountSmallDisk(const std::filesystem::path& folder, size_t bytes, std::string& why);

// True when this process may mount a small disk at all (tried in a child).
bool CanMountSmallDisk();

}  // namespace skvtest
