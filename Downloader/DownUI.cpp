#include "Downloader/DownUI.h"

#include <memory>

#include "Downloader/Downloader.h"
#include "common/Logger.h"
#include "platform/LastError.h"
#include "platform/Text.h"

bool IsSilentCommandLine(const std::u16string& commandLine) {
    return commandLine.find(u"SilentUpdate") != std::u16string::npos;
}

namespace {

int RunSilent() {
    CreateConfiguredLogger();
    LOG(LOG_NOTICE, "Meet SilentUpdate flow");
    auto downloader = std::make_unique<Downloader>();
    uint32_t result = downloader->Run(nullptr, true);
    PostUsageEvent(u"SilentUpdateResult", platform::Utf8ToUtf16(std::to_string(result)));
    downloader.reset();
    return 0;
}

// STUB: the progress window comes with the dialog work; until then window mode cannot start and
// ends as a dialog that could not be created would.
int RunWindow() {
    platform::SetLastError(platform::kErrOutOfMemory);
    return -1;
}

}  // namespace

int LauncherMain(const std::u16string& commandLine) {
    return IsSilentCommandLine(commandLine) ? RunSilent() : RunWindow();
}
