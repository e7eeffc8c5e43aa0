// What one run did, gathered by its steps, and the one line a silent run leaves on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RunOutcome {
    enum class Filter { NotChecked, Current, Updated, Failed };
    enum class Tray { NotTouched, Restarted, NotRestarted };

    std::u16string installedBefore;  // "channel-1.2.3(lang)"; empty: nothing sound was installed
    std::u16string installedAfter;   // the package a new installation or a rollback left; empty: none
    bool rolledBack = false;
    std::vector<std::u16string> componentsUpdated;  // "name old -> new"
    Filter filter = Filter::NotChecked;
    Tray tray = Tray::NotTouched;
    bool scannerStarted = false;
    // Why the network test failed, when it did.
    std::string networkCause;
    // The recorded failure's cause in words, with the file or address it concerns.
    std::string failureCause;
    // Set while the failure just recorded (the first) may still be given its cause; any later
    // recording attempt closes it, so a cause never lands on another step's location.
    bool acceptsCause = false;

    // Called right after the failure's location was recorded.
    void NoteFailure(std::string cause) {
        if (acceptsCause) failureCause = std::move(cause);
        acceptsCause = false;
    }
};

// "channel-major.minor.build(language)", as the log names a package.
std::u16string PackageName(const std::u16string& channel, uint32_t major, uint32_t minor, uint32_t build,
                           const std::u16string& language);

// The run in one line: what changed and what was started, or the result, the failure's location and
// its cause (the noted one, else the recorded value as a system error in words).
std::string DescribeRun(const RunOutcome& outcome, uint32_t result, uint32_t errorLocation,
                        uint32_t errorValue);
