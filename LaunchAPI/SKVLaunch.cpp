/*
 * Starts the scanner with a fresh launch ticket on its command line. The first attempt runs the
 * file that is already open; only when the system answers that elevation is required does a second
 * attempt go through the elevated start. One ticket serves both attempts.
 */
#include "LaunchAPI/SKVLaunch.h"

#include "Quenta.client.common/Ticket.h"
#include "common/Logger.h"
#include "platform/ChildProcess.h"
#include "platform/Elevation.h"
#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/Process.h"
#include "platform/Text.h"

void SplitPath(const std::u16string& path, std::u16string& folder, std::u16string& name) {
    size_t cut = path.find_last_of(platform::kPathSeparator);
    if (cut == std::u16string::npos) {
        folder = std::u16string(u".") + platform::kPathSeparator;
        name = path;
        return;
    }
    // With "/" as separator, "/opt/a/run" gives "/opt/a/" and "run"; a path that ends in a
    // separator gives an empty name.
    folder = path.substr(0, cut + 1);
    name = path.substr(cut + 1);
}

ProcessHandle LaunchProgram(const std::u16string& path, const platform::PinnedFile& verified) {
    std::u16string folder, name;
    SplitPath(path, folder, name);
    const uint64_t ticket = CreateLaunchTicket();
    const std::u16string numbers = FormatTicket(ticket);
    // The ticket's text is two numbers with a blank between them: "12 34" becomes "12" and "34".
    const size_t blank = numbers.find(u' ');
    const std::u16string high = numbers.substr(0, blank), low = numbers.substr(blank + 1);

    LOG(LOG_TRACE, "Create Quenta process");
    platform::ProcessStart start;
    // The program's own name comes first, as a command line expects; the elevated start below is
    // given only the two numbers.
    start.arguments = {platform::Utf16ToUtf8(name), platform::Utf16ToUtf8(high), platform::Utf16ToUtf8(low)};
    start.workingFolder = platform::Utf16ToUtf8(folder);
    platform::ChildProcess scanner;
    // The scanner outlives the launcher: it is not waited on.
    if (platform::StartPinnedProgram(verified, std::move(start), scanner)) return scanner.Detach();
    // Read at once, before another call can replace it.
    uint32_t error = platform::GetLastError();
    uint32_t processId = 0;
    if (error != platform::kErrElevationRequired) return 0;

    LOG(LOG_NOTICE, "CreateProcess failed %lu; Try ShellExecuteEx...", error);
    if (platform::StartElevated(path, {high, low}, processId)) return processId;
    LOG(LOG_ERROR, "ShellExecuteEx failed error = %lu", platform::GetLastError());
    return 0;
}
