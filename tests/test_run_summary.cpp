// The line a silent run ends with: what changed, what was started, or which failure and why; and the
// rule that a cause only ever describes the failure whose location was recorded.
#include <gtest/gtest.h>

#include "Downloader/Downloader.h"
#include "Downloader/RunSummary.h"
#include "platform/LastError.h"

namespace {

// The outcome with the most to tell: two components that the line joins with a comma, an updated
// filter and a restarted tray program. scannerStarted is not set here, so the expected "scanner
// not started" rests on its default.
RunOutcome Installed() {
    RunOutcome outcome;
    outcome.installedAfter = u"demo-1.0.1(en)";
    outcome.installedBefore = u"demo-1.0.0(en)";
    outcome.componentsUpdated = {u"QuarraPattern 1795.0 -> 1796.0", u"DreskPattern 880.0 -> 881.0"};
    outcome.filter = RunOutcome::Filter::Updated;
    outcome.tray = RunOutcome::Tray::Restarted;
    return outcome;
}

TEST(RunSummary, OneLineForEveryKindOfRun) {
    // Only installedBefore is filled in, which the line words as "unchanged". With both names left
    // empty, as in the RunOutcome{} cases, it says "no package installed" instead.
    RunOutcome unchanged;
    unchanged.installedBefore = u"demo-1.0.0(en)";
    unchanged.filter = RunOutcome::Filter::Current;
    unchanged.scannerStarted = true;

    RunOutcome rolledBack;
    // The two names are equal, so only the rolledBack flag can tell that a new package was tried.
    // filter keeps its default, and that leaves the filter out of the line altogether.
    rolledBack.installedBefore = rolledBack.installedAfter = u"demo-1.0.0(en)";
    rolledBack.rolledBack = true;

    RunOutcome failedWithCause;
    // A noted cause takes the place of the recorded value: this case passes 13 as value, and 13
    // appears nowhere in the expected line.
    failedWithCause.failureCause = "DLConfig.xml is not a scrambled data file (see skv-scramble)";

    RunOutcome offline;
    offline.installedBefore = u"demo-1.0.0(en)";
    offline.networkCause = "HTTP 404 for https://h/skyvane.ini.xml";

    // The run still ends with LR_SUCCESS, so the line begins with "done" and introduces the cause
    // with "first problem at location" rather than "failed at location".
    RunOutcome filterFailed = unchanged;
    filterFailed.filter = RunOutcome::Filter::Failed;
    filterFailed.scannerStarted = false;
    filterFailed.failureCause = "the filter update failed (code 2, detail 503)";

    const struct {
        const char* name;
        RunOutcome outcome;
        // Without a noted cause the value explains the failure: 112 gives the number and its
        // words, 12345 the number alone, and 0 gives "no further detail". A location of 0, as in
        // the offline case, leaves the location out.
        uint32_t result, location, value;
        std::string line;
    } cases[] = {
        {"installed", Installed(), LR_SUCCESS, 0, 0,
         "SKVLauncher: done; package demo-1.0.1(en) installed (was demo-1.0.0(en)); components updated: "
         "QuarraPattern 1795.0 -> 1796.0, DreskPattern 880.0 -> 881.0; filter updated; tray program "
         "restarted; scanner not started"},
        {"unchanged", unchanged, LR_SUCCESS, 0, 0,
         "SKVLauncher: done; package demo-1.0.0(en) unchanged; no component updated; filter up to date; "
         "scanner started"},
        {"rolled back", rolledBack, LR_SUCCESS, 0, 0,
         "SKVLauncher: done; new package failed, rolled back to demo-1.0.0(en); no component updated; "
         "scanner not started"},
        {"noted cause", failedWithCause, LR_INTERNAL_ERROR, 1133034000, 13,
         "SKVLauncher: failed; no package installed; no component updated; scanner not started; failed at "
         "location 1133034000: DLConfig.xml is not a scrambled data file (see skv-scramble)"},
        {"system error in words", RunOutcome{}, LR_INTERNAL_ERROR, 1133035000, platform::kErrDiskFull,
         "SKVLauncher: failed; no package installed; no component updated; scanner not started; failed at "
         "location 1133035000: error 112 (no space left on device)"},
        {"number without words", RunOutcome{}, LR_INTERNAL_ERROR, 1133094500, 12345,
         "SKVLauncher: failed; no package installed; no component updated; scanner not started; failed at "
         "location 1133094500: error 12345"},
        {"no value", RunOutcome{}, LR_INTERNAL_ERROR, 1133107200, 0,
         "SKVLauncher: failed; no package installed; no component updated; scanner not started; failed at "
         "location 1133107200: no further detail"},
        {"offline", offline, LR_NETWORK_ERROR, 0, 0,
         "SKVLauncher: failed (network); package demo-1.0.0(en) unchanged; no component updated; scanner "
         "not started; product server not reached: HTTP 404 for https://h/skyvane.ini.xml"},
        {"a success with a failed filter", filterFailed, LR_SUCCESS, 1133094500, 503,
         "SKVLauncher: done; package demo-1.0.0(en) unchanged; no component updated; filter update failed; "
         "scanner not started; first problem at location 1133094500: the filter update failed (code 2, "
         "detail 503)"},
        {"already running", RunOutcome{}, LR_ALREADY_RUNNING, 0, 0,
         "SKVLauncher: not run: another launcher run holds the lock; no package installed; no component "
         "updated; scanner not started"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DescribeRun(c.outcome, c.result, c.location, c.value), c.line) << c.name;
}

TEST(RunSummary, ACauseOnlyDescribesTheFailureWhoseLocationWasRecorded) {
    {
        Downloader d;
        // The number given becomes part of a larger code: 586 is read back below as 1133058600,
        // which is 1133000000 + 586 * 100.
        d.SetErrorLocation(586, 13);
        d.outcome.NoteFailure("first");
        // The second location must not replace the first, and the cause noted after it must be
        // dropped with it, since it belongs to 1072 and not to 586.
        d.SetErrorLocation(1072, 0);
        d.outcome.NoteFailure("a consequence");
        EXPECT_EQ(d.outcome.failureCause, "first");
        EXPECT_EQ(d.errorLocation, 1133058600u);
    }
    {
        // A failure recorded without a cause: a later step's cause must not be shown as its cause.
        Downloader d;
        // Here failureCause is still empty when the later cause arrives, so a rule of "keep the
        // first text" would wrongly accept it. The cause has to be tied to the location that was
        // kept, 474.
        d.SetErrorLocation(474, 0);
        d.SetErrorLocation(1072, 0);
        d.outcome.NoteFailure("a later step's cause");
        EXPECT_EQ(d.outcome.failureCause, "");
    }
}

}  // namespace
