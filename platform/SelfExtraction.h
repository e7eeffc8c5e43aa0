// What the package self-extractor needs from the system beyond std::filesystem: its own bytes, a
// private staging folder, the mode of what it writes, and a test's way to catch it mid-installation.
#pragma once

#include <filesystem>
#include <system_error>

namespace platform {

// A name under which the running program's own file can be read: "/proc/self/exe" here, which also
// reaches a program started from a descriptor; on Windows GetModuleFileNameW's path.
std::filesystem::path OwnExecutableForReading();

// Creates the folder (not its parents) for this user alone. On Windows it takes the access list it
// inherits: a private one would move with the files into place. False with error set when it cannot
// be made or exists already.
[[nodiscard]] bool CreatePrivateFolder(const std::filesystem::path& folder, std::error_code& error);

// Files and folders made from now on are writable by no one but their owner and group (the world
// bit goes through the file-creation mask). Windows has no mode: new files take their folder's
// access list, so nothing is done there.
void WithholdWorldWrite();

// Stops the process where it is until someone ends it (SIGSTOP; on Windows the calling thread is
// suspended), for tests that kill an installation halfway.
void StopHere();

}  // namespace platform
