// Wine's Task Scheduler service does not start (its service request times out) and its action
// collection cannot be read (E_NOTIMPL), so no task can be registered or read there. Tests hand the
// query the task's program action in place of the service and the task definition.
#pragma once

#include <functional>
#include <string>

namespace platform::win32 {

// Asked with the task's path ("\Name") once COM and the scheduler's object are set up: true with the
// first action's program and arguments, false for a task that is not registered. An empty function
// removes the hook.
//
// A test that starts the launcher itself hands its task the same way through the launcher's
// environment: SKV_WINE_TASK_ACTION="\Name|program|arguments" answers for that task alone (any other
// is not registered). It is read only under Wine, and only while no hook is installed.
void SetTaskActionForTests(
    std::function<bool(const std::wstring& taskPath, std::wstring& path, std::wstring& arguments)> action);

}  // namespace platform::win32
