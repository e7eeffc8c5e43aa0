/*
 * Turns the RunOutcome that a run's steps filled in, plus the result and error numbers passed
 * beside it, into one line of UTF-8 text. DescribeRun starts with the result and then appends
 * clauses in a fixed order, each bringing its own leading "; ", so a clause can be left out
 * without upsetting its neighbours. UTF-16 names go through Narrow before they join the line.
 * Nothing here changes the outcome or keeps state between calls.
 */
#include "Downloader/RunSummary.h"

#include "common/LauncherTypes.h"
#include "platform/LastError.h"
#include "platform/Text.h"

namespace {

std::string ResultName(uint32_t result) {
    switch (result) {
        case LR_SUCCESS:
            return "done";
        case LR_CANCELLED:
            return "cancelled";
        case LR_EXPIRED:
            return "this launcher is out of date (the server asks for a newer one)";
        case LR_NETWORK_ERROR:
            return "failed (network)";
        case LR_INTERNAL_ERROR:
            return "failed";
        case LR_ALREADY_RUNNING:
            return "not run: another launcher run holds the lock";
        // A result without wording of its own still shows its number, so the line stays useful
        // when a new code is added.
        default:
            return "failed (result " + std::to_string(result) + ")";
    }
}

std::string Narrow(const std::u16string& text) {
    return platform::Utf16ToUtf8(text);
}

}  // namespace

std::u16string PackageName(const std::u16string& channel, uint32_t major, uint32_t minor, uint32_t build,
                           const std::u16string& language) {
    // Channel "beta", version 1, 2, 3 and language "en" give "beta-1.2.3(en)"; the numbers are not
    // padded.
    return channel + u"-" +
           platform::Utf8ToUtf16(std::to_string(major) + "." + std::to_string(minor) + "." +
                                 std::to_string(build)) +
           u"(" + language + u")";
}

std::string DescribeRun(const RunOutcome& outcome, uint32_t result, uint32_t errorLocation,
                        uint32_t errorValue) {
    std::string line = "SKVLauncher: " + ResultName(result);

    std::string package;
    // The rollback is tested first because it also fills installedAfter; with the tests swapped,
    // the package rolled back to would be reported as a new installation.
    if (outcome.rolledBack)
        package = "new package failed, rolled back to " + Narrow(outcome.installedAfter);
    else if (!outcome.installedAfter.empty())
        package = "package " + Narrow(outcome.installedAfter) + " installed (was " +
                  (outcome.installedBefore.empty() ? "none" : Narrow(outcome.installedBefore)) + ")";
    else if (!outcome.installedBefore.empty())
        package = "package " + Narrow(outcome.installedBefore) + " unchanged";
    else
        package = "no package installed";
    line += "; " + package;

    if (!outcome.componentsUpdated.empty()) {
        line += "; components updated:";
        // The first name follows the colon after a blank and later ones follow a comma, so entries
        // A and B read "components updated: A, B".
        for (size_t i = 0; i < outcome.componentsUpdated.size(); ++i)
            line += (i ? ", " : " ") + Narrow(outcome.componentsUpdated[i]);
    } else {
        line += "; no component updated";
    }
    switch (outcome.filter) {
        case RunOutcome::Filter::Updated:
            line += "; filter updated";
            break;
        case RunOutcome::Filter::Current:
            line += "; filter up to date";
            break;
        case RunOutcome::Filter::Failed:
            line += "; filter update failed";
            break;
        // A filter that was disabled or whose update was cancelled stays NotChecked and adds no
        // clause.
        case RunOutcome::Filter::NotChecked:
            break;
    }
    if (outcome.tray == RunOutcome::Tray::Restarted) line += "; tray program restarted";
    if (outcome.tray == RunOutcome::Tray::NotRestarted) line += "; tray program not restarted";
    line += outcome.scannerStarted ? "; scanner started" : "; scanner not started";

    if (!outcome.networkCause.empty()) line += "; product server not reached: " + outcome.networkCause;
    // Location 0 stands for no recorded failure. A successful run can still carry a location, from
    // a problem it got past, and is then worded "first problem" rather than "failed".
    if (errorLocation != 0) {
        std::string cause = outcome.failureCause;
        if (cause.empty()) {
            const std::string number = "error " + std::to_string(errorValue);
            const std::string words = platform::ErrorText(errorValue);
            // ErrorText may answer with just the number, which is then printed once: value 5 gives
            // "error 5", or "error 5 (words)" when there is real text. Value 0 has no system error
            // to name.
            cause = errorValue == 0   ? std::string("no further detail")
                    : words == number ? number
                                      : number + " (" + words + ")";
        }
        line += (result == LR_SUCCESS ? "; first problem at location " : "; failed at location ") +
                std::to_string(errorLocation) + ": " + cause;
    }
    return line;
}
