// Starting the scanner with its launch ticket.
#pragma once

#include <cstdint>
#include <string>

namespace platform {
class PinnedFile;
}

// A started process; 0 stands for none.
using ProcessHandle = uint32_t;

// Splits path at its last separator: folder keeps the separator; without one the folder is the
// current one ("." and a separator) and the name is the whole path.
void SplitPath(const std::u16string& path, std::u16string& folder, std::u16string& name);

// Starts the program at path, whose signature check opened `verified`, in its own folder with its
// name and the launch ticket's two numbers as arguments; when it needs elevation, through the
// elevated start. Returns the process, or 0 with the last error set.
ProcessHandle LaunchProgram(const std::u16string& path, const platform::PinnedFile& verified);
