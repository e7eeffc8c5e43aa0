// The Task Scheduler's task with a program action: the XDG autostart entry of that name here, its
// "Exec=" line split into the program and its arguments by the desktop-entry rules (never a shell).
#pragma once

#include <string>
#include <vector>

namespace platform {

// The entry whose "Name=" in [Desktop Entry] equals taskName, looked for in name order in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), then $ROOT/etc/xdg/autostart. An entry with
// "Hidden=true" counts as deleted. arguments is the rest of the line after the program, each argument
// written back with the same quoting rules. False when there is no such entry or its line is invalid.
[[nodiscard]] bool QueryAutostartProgram(const std::u16string& taskName, std::u16string& path,
                                         std::u16string& arguments);

// An "Exec=" value (string escapes \s \n \t \r \\ already decoded by the caller or not, see
// UnescapeDesktopString) split into arguments: separated by blanks, double quotes group, inside them
// \" \` \$ \\ stand for the character; field codes (%f, %U, ...) are dropped, %% is %. False for an
// unterminated quote or a lone '%' code it does not know.
[[nodiscard]] bool SplitExecLine(const std::string& exec, std::vector<std::string>& argv);
// The general string escapes of a desktop-entry value.
std::string UnescapeDesktopString(const std::string& value);
// Arguments joined by blanks, quoted where SplitExecLine needs it to get them back.
std::string JoinExecArguments(const std::vector<std::string>& arguments);

}  // namespace platform
