// The launcher's entry point and its choice of mode.
#pragma once

#include <string>

// True when the command line asks for silent mode: "SilentUpdate" anywhere, case-sensitive.
bool IsSilentCommandLine(const std::u16string& commandLine);

// Runs the launcher for a command line without the program name; returns the exit code.
int LauncherMain(const std::u16string& commandLine);
