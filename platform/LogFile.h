// The log's outputs: its file and the debugger output (standard error here). None of them changes
// the thread's last error: logging between a failure and its report must not alter the report.
#pragma once

#include <cstddef>

namespace platform {

// Appends data in one write to the log file at path, creating it (0644) when missing. A link in
// its place is not followed and anything but a regular file with a single name is refused, so a
// planted link or hard link never redirects the log. False when nothing or not all was written.
[[nodiscard]] bool AppendToLogFile(const char* path, const char* data, size_t size);
// Removes the log file of an earlier run (a link there is removed, never followed). False when it
// stays; a missing file counts as removed.
[[nodiscard]] bool RemoveLogFile(const char* path);
// OutputDebugStringA: best effort, standard error here.
void WriteDebugOutput(const char* data, size_t size);

}  // namespace platform
