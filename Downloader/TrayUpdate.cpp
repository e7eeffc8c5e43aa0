#include "Downloader/TrayUpdate.h"

#include <algorithm>
#include <vector>

#include "Downloader/Downloader.h"
#include "common/FileUtility.h"
#include "common/Logger.h"
#include "common/XmlParser.h"
#include "platform/Autostart.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/PinnedFile.h"
#include "platform/Process.h"
#include "platform/ProcessStatus.h"
#include "platform/Sleep.h"
#include "platform/SystemPaths.h"
#include "platform/Text.h"
#include "platform/WindowMessage.h"

namespace {

constexpr const char16_t* kTrayClass = u"SKYVANETRAY";
constexpr const char16_t* kTrayTitle = u"SkyvaneTray";
constexpr const char16_t* kTrayModule = u"SkyvaneTray.exe";
constexpr const char16_t* kTrayTask = u"Skyvane System Tray";
constexpr uint64_t kStopRequest = 2;
constexpr uint32_t kExitWaitMs = 60000;
constexpr uint32_t kExitPollMs = 100;
// SendMessageW would wait for ever; a tray that never answers is terminated below anyway.
constexpr uint32_t kStopAnswerWaitMs = 10000;

}  // namespace

std::u16string GetTrayFolder() {
    std::u16string folder = platform::Utf8ToUtf16(platform::ProgramFilesFolder());
    for (const char16_t* part : {u"Zorvik Labs", u"SkyvaneTray", u"tray"}) folder = JoinPath(folder, part);
    return folder;
}

std::u16string GetTrayExePath() {
    return JoinPath(GetTrayFolder(), kTrayModule);
}

bool FindProcessesByImage(const std::u16string& executablePath, std::vector<platform::ProcessHandle>& found,
                          uint32_t& error) {
    found.clear();
    std::vector<uint32_t> ids;
    if (!platform::EnumProcesses(ids)) {
        error = platform::GetLastError();
        return false;
    }
    // The kernel names a running program by its resolved path; a folder that does not exist runs
    // nothing.
    const size_t cut = executablePath.find_last_of(platform::kPathSeparator);
    std::u16string folder;
    error = 0;
    if (cut == std::u16string::npos ||
        !platform::GetFinalPathName(executablePath.substr(0, cut == 0 ? 1 : cut), folder))
        return true;
    const std::u16string wanted = JoinPath(folder, executablePath.substr(cut + 1));
    for (uint32_t id : ids) {
        if (id == 0) continue;
        platform::ProcessHandle process;
        if (!process.Open(id, true)) {
            uint32_t openError = platform::GetLastError();
            // Access denied, and a process that ended since the listing, are skipped.
            if (openError == platform::kErrAccessDenied || openError == platform::kErrInvalidParameter)
                continue;
            error = openError;
            found.clear();
            return false;
        }
        std::u16string image;
        if (!process.ImagePath(image)) {
            uint32_t imageError = platform::GetLastError();
            if (imageError == platform::kErrAccessDenied || imageError == platform::kErrInvalidParameter ||
                imageError == platform::kErrPartialCopy)
                continue;
            error = imageError;
            found.clear();
            return false;
        }
        if (image == wanted) found.push_back(std::move(process));
    }
    return true;
}

void RemoveFromArgument(std::u16string& arguments) {
    const std::u16string marker = u" --From ";
    const size_t at = arguments.find(marker);
    if (at == std::u16string::npos) return;
    const size_t blank = arguments.find(u' ', at + marker.size());
    if (blank == std::u16string::npos)
        arguments.erase(at);
    else
        arguments.erase(at, blank - at);
}

bool QueryTaskAction(const std::u16string& taskName, std::u16string& path, std::u16string& arguments) {
    std::u16string program, line;
    if (!platform::QueryAutostartProgram(taskName, program, line)) return false;
    path = program;
    arguments = line;
    RemoveFromArgument(arguments);
    return true;
}

void Downloader::UpdateTrayProgram() {
    // The result is not looked at: a tray that answers nothing is terminated next.
    (void)platform::SendCopyData(kTrayClass, kTrayTitle, kStopRequest, {}, kStopAnswerWaitMs);

    // Every process of the tray's program ends, not only the one listed last: a tray may run more than
    // one (a helper, or a sanitizer's leak-check tracer sharing its memory), and ending only the later
    // leaves the tray running, or hung on its helper. The descriptors from the search are the ones
    // signalled, so a process that took over a number meanwhile is never touched.
    std::vector<platform::ProcessHandle> trays;
    uint32_t error = 0;
    if (FindProcessesByImage(GetTrayExePath(), trays, error) && !trays.empty()) {
        LOG(LOG_NOTICE, "UpdateTray:: wait SkyvaneTray exit");
        // Ended already, killed now, or out of reach; the wait below tells.
        for (const platform::ProcessHandle& tray : trays) (void)tray.Terminate();
        auto allEnded = [&trays] {
            return std::all_of(trays.begin(), trays.end(),
                               [](const platform::ProcessHandle& tray) { return tray.WaitForExit(0); });
        };
        for (uint32_t waited = 0; waited < kExitWaitMs && !allEnded(); waited += kExitPollMs)
            platform::Sleep(kExitPollMs);
        LOG(LOG_NOTICE, "UpdateTray:: SkyvaneTray exit");
    }

    const std::u16string trayFolder = GetTrayFolder();
    const std::u16string source = JoinPath(config.SkyvanePath, u"tray");
    // Failures are logged by the file utilities; the next silent update repeats the whole procedure.
    (void)RemoveDirectoryRecursiveW(trayFolder, 1);
    (void)CreateDirectoryRecursiveW(trayFolder, 1, 0);
    (void)CopyDirectoryRecursiveW(source, trayFolder);
    LOG(LOG_NOTICE, "UpdateTray:: wstrSrc= %S, wstrTrayFolder= %S", source, trayFolder);

    for (const char16_t* name : {u"skyvane.xml", u"libexpatw.dll"}) {
        // Missing extras are normal for some packages.
        (void)platform::CopyFile(JoinPath(config.SkyvanePath, name), JoinPath(trayFolder, name));
    }

    std::u16string taskPath, arguments;
    (void)QueryTaskAction(kTrayTask, taskPath, arguments);  // without the task the arguments stay empty

    std::vector<std::string> split;
    if (!arguments.empty() && !platform::SplitExecLine(platform::Utf16ToUtf8(arguments), split))
        split.clear();
    std::vector<std::u16string> argv;
    for (const std::string& argument : split) argv.push_back(platform::Utf8ToUtf16(argument));
    platform::PinnedFile program;
    uint32_t started = 0;
    // ShellExecuteExW's result is not looked at either; only the run's summary tells.
    const bool restarted =
        program.Open(GetTrayExePath()) && platform::StartPinnedProgram(program, argv, started);
    outcome.tray = restarted ? RunOutcome::Tray::Restarted : RunOutcome::Tray::NotRestarted;
}
