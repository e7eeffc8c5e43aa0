// The launcher's entry point and its choice of mode.
#pragma once

#include <string>

class CMainDlg;

// True when the command line asks for silent mode: "SilentUpdate" anywhere, case-sensitive.
bool IsSilentCommandLine(const std::u16string& commandLine);

// Runs the launcher for a command line without the program name; returns the exit code.
int LauncherMain(const std::u16string& commandLine);

// Runs the progress dialog; returns its end value. A worker still inside the flow when the dialog
// ends (the drawn Cancel) makes this end the process at once with that value.
int RunProgressWindow(CMainDlg& dialog);
