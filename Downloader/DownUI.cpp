#include "Downloader/DownUI.h"

#include <cstdio>
#include <memory>

#include "Downloader/Downloader.h"
#include "Downloader/MainDlg.h"
#include "common/Logger.h"
#include "platform/Process.h"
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
    downloader->PostUsageEvent(u"SilentUpdateResult", platform::Utf8ToUtf16(std::to_string(result)));
    // The exit status stays 0 whatever happened: this line is what a person or a timer's journal sees.
    const std::string summary =
        DescribeRun(downloader->outcome, result, downloader->errorLocation, downloader->errorValue);
    std::fprintf(stderr, "%s\n", summary.c_str());
    downloader.reset();
    return 0;
}

// The process-wide dialog; never destroyed while its worker may still use it.
CMainDlg& MainDialog() {
    static CMainDlg* dialog = new CMainDlg();  // outlives static destruction on purpose
    return *dialog;
}

int RunWindow() {
    CMainDlg& dialog = MainDialog();
    int result = RunProgressWindow(dialog);
    delete &dialog;
    return result;
}

}  // namespace

int RunProgressWindow(CMainDlg& dialog) {
    int result = dialog.DoModal();
    if (dialog.WorkerStillRunning()) {
        // The drawn Cancel ended the dialog inside a step that did not reach its next report in
        // time: end the process here, before any destructor can run under the worker.
        std::fflush(nullptr);
        platform::EndProcessNow(result);
    }
    return result;
}

int LauncherMain(const std::u16string& commandLine) {
    return IsSilentCommandLine(commandLine) ? RunSilent() : RunWindow();
}
