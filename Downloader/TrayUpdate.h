// The tray program's update after a silent installation: stop it, replace its files, start it again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ProcessStatus.h"

std::u16string GetTrayFolder();
std::u16string GetTrayExePath();

// True once the process list was searched: found holds every process that runs the program at
// executablePath (links resolved), in the order of the list, each open from the search on. A process
// of that name elsewhere is never taken for it. False with error set (and found empty) when the search
// failed.
[[nodiscard]] bool FindProcessesByImage(const std::u16string& executablePath,
                                        std::vector<platform::ProcessHandle>& found, uint32_t& error);

// The program and arguments of the task's first action, with " --From WORD" taken out of the
// arguments. False (outputs untouched) without such a task.
[[nodiscard]] bool QueryTaskAction(const std::u16string& taskName, std::u16string& path,
                                   std::u16string& arguments);

// Takes " --From " and the word after it out of arguments (up to the next blank, or to the end).
void RemoveFromArgument(std::u16string& arguments);
